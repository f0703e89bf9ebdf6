// RequestRoom: the bytes that the requests of running gRPC calls hold.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace brindlow::api {

// How long one wait for room lasts before the waiter looks again at
// whether to stop.
inline constexpr auto kRoomWaitSlice = std::chrono::milliseconds(100);

// The bytes that the requests of running calls hold (the message as read,
// then as decoded), within a limit. A connection that holds none always
// takes room, so a client never waits for what other clients hold and the
// limit may be passed by one message a connection; a connection that
// holds some waits while the limit is used up, for its own calls and the
// others to give room back. What a stalled request holds thus delays only
// the later calls of its own connection.
class RequestRoom {
 public:
  explicit RequestRoom(int64_t limit) : limit_(std::max<int64_t>(limit, 1)) {}

  // Takes n bytes for connection; false when stop() turned true first,
  // which is asked between waits of a slice.
  // mine: what the asking call holds already, which does not count as its
  // connection's: a call alone always takes room.
  template <typename Stop>
  bool Take(const std::string& connection, int64_t n, int64_t mine, Stop stop) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      auto it = held_by_.find(connection);
      if (it == held_by_.end() || it->second <= mine || held_ + n <= limit_) break;
      if (stop()) return false;
      cv_.wait_for(lock, kRoomWaitSlice);
    }
    held_ += n;
    held_by_[connection] += n;
    peak_ = std::max(peak_, held_);
    return true;
  }

  // Gives back n bytes of connection; true when the freed requests should
  // go back to the system: the bytes held fell to an eighth of a high mark
  // of at least kTrimFrom, or a limit's worth was given back since the
  // last time. Each handler thread frees into a heap of its own, which
  // keeps what it freed for its next request: under a steady flood the
  // heaps of many threads would each keep their high mark, tens of MiB
  // apiece, so the freed bytes go back as the limit's worth passes.
  bool Give(const std::string& connection, int64_t n) {
    if (n == 0) return false;
    bool trim = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ -= n;
      given_ += n;
      auto it = held_by_.find(connection);
      if (it != held_by_.end() && (it->second -= n) <= 0) held_by_.erase(it);
      if ((peak_ >= kTrimFrom && held_ <= peak_ / 8) || given_ >= limit_) {
        trim = true;
        peak_ = held_;
        given_ = 0;
      }
    }
    cv_.notify_all();
    return trim;
  }

 private:
  static constexpr int64_t kTrimFrom = int64_t{8} << 20;
  const int64_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t held_ = 0;
  int64_t peak_ = 0;
  int64_t given_ = 0;  // since the freed requests last went back
  std::map<std::string, int64_t, std::less<>> held_by_;
};

}  // namespace brindlow::api
