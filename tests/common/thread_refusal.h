// Makes the system refuse new threads on demand, as a process at its thread
// limit does: pthread_create fails with EAGAIN, so std::thread throws
// std::system_error.
//
// It replaces pthread_create for the whole test program (a definition in the
// program wins over the C library's, also for calls made inside the C++
// library) and forwards to the next one (the C library's, or a sanitizer's)
// unless a refusal is armed. Include it in exactly one file of a program.
//
//   ThreadRefusal refuse(/*allow=*/1);  // one more thread starts, then none
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace brindlow::testing {

// Threads still allowed to start; below 0: no refusal armed.
inline std::atomic<int> thread_allowance{-1};
inline std::atomic<int> threads_refused{0};

class ThreadRefusal {
 public:
  explicit ThreadRefusal(int allow = 0) {
    threads_refused = 0;
    thread_allowance = allow;
  }
  ~ThreadRefusal() { thread_allowance = -1; }
  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;

  // Thread starts refused so far.
  int refused() const { return threads_refused.load(); }
};

}  // namespace brindlow::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create kNext = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int allowance = brindlow::testing::thread_allowance.load();
  while (allowance >= 0) {
    if (allowance == 0) {
      brindlow::testing::threads_refused++;
      return EAGAIN;
    }
    if (brindlow::testing::thread_allowance.compare_exchange_weak(allowance, allowance - 1)) break;
  }
  return kNext(thread, attr, start, arg);
}
