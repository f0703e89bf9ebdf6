// The Protobuf library logs one line for each bad input (a string that is
// not UTF-8), so any client could fill the log. LogFolder writes the first
// line of a kind at once and counts the rest of its interval; the next
// line of that kind written says how many were folded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace brindlow::api {

class LogFolder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  LogFolder(std::function<void(std::string_view)> write, std::chrono::steady_clock::duration interval,
            Clock now = [] { return std::chrono::steady_clock::now(); });

  // kind names where the line comes from (a file and line of the library).
  void Add(std::string_view kind, std::string_view line);

 private:
  struct Seen {
    TimePoint written;
    uint64_t folded = 0;
  };
  // Kinds remembered at most; past it the oldest memory is dropped whole.
  static constexpr size_t kMaxKinds = 1024;

  const std::function<void(std::string_view)> write_;
  const std::chrono::steady_clock::duration interval_;
  const Clock now_;
  std::mutex mu_;
  std::map<std::string, Seen, std::less<>> kinds_;
};

// Routes the Protobuf library's log lines through a LogFolder onto the
// process log (10 s per kind); once per process.
void InstallLibraryLogFolding();

}  // namespace brindlow::api
