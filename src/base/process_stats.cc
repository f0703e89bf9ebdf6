/*
 * Reads process figures from glibc's mallinfo2 and from /proc/self/status. ReadStatus reads the
 * status text afresh on each call, and ProcStatusValue picks one named line out of it. A status
 * that cannot be read becomes empty text, so the lookup fails and that figure stays 0.
 */
#include "base/process_stats.h"

#include <malloc.h>

#include <string>

#include "base/file_util.h"

namespace brindlow {
namespace {

std::string ReadStatus() {
  std::string text;
  if (!ReadFile("/proc/self/status", &text).ok()) text.clear();
  return text;
}

}  // namespace

bool ProcStatusValue(std::string_view status, std::string_view name, uint64_t* out) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    // The name must be followed directly by ':', so the name "Vm" does not match a "VmRSS:" line.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    size_t i = line.find_first_not_of(" \t");
    // A value that does not start with a digit fails the lookup instead of moving on to a later
    // line.
    if (i == std::string_view::npos || line[i] < '0' || line[i] > '9') return false;
    uint64_t v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++) {
      // Stops before v * 10 + 9 could wrap.
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    std::string_view unit = line.substr(i);
    size_t u = unit.find_first_not_of(" \t");
    unit = u == std::string_view::npos ? std::string_view() : unit.substr(u);
    // "VmRSS:\t 2048 kB" gives 2097152; a line with no unit, such as Threads, keeps its number.
    if (unit == "kB") {
      if (v > UINT64_MAX / 1024) return false;
      v *= 1024;
    }
    *out = v;
    return true;
  }
  return false;
}

ProcessMemory ReadProcessMemory() {
  ProcessMemory m;
  struct mallinfo2 mi = mallinfo2();
  // Mapped chunks (hblkhd) lie outside arena, so they are added to both heap figures.
  m.heap_bytes = mi.arena + mi.hblkhd;
  m.alloc_bytes = mi.uordblks + mi.hblkhd;
  uint64_t rss = 0;
  if (ProcStatusValue(ReadStatus(), "VmRSS", &rss)) m.sys_bytes = rss;
  return m;
}

int64_t ProcessThreadCount() {
  uint64_t n = 0;
  if (!ProcStatusValue(ReadStatus(), "Threads", &n)) return 0;
  return static_cast<int64_t>(n);
}

}  // namespace brindlow
