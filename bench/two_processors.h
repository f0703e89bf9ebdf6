// The two processors a figure "on two processors" runs its server on.
#pragma once

#include <sched.h>

namespace brindlow::bench {

// The first two processors of set (fewer when it has fewer).
inline cpu_set_t FirstTwoOf(const cpu_set_t& set) {
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; cpu++) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &two);
      n++;
    }
  }
  return two;
}

}  // namespace brindlow::bench
