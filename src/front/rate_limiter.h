// The per-client token buckets behind the rate-limit stage; the node holds
// one when a limit is set.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brindlow::front {

// Per-key token buckets: limit tokens per window, burst at most. A new key
// may send burst requests at once. A request may be charged to several
// keys at once (AllowAll): it passes only when each of their buckets
// admits it, and only then takes a token from each.
//
// Keys are partly chosen by clients, so the map is bounded: buckets idle
// long enough to have refilled (which behave exactly like missing ones) are
// removed a few per call, and at max_buckets a key without a bucket is
// charged to its address-only bucket (the part before a zero byte) when one
// exists, else to one shared overflow bucket.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Now = std::function<TimePoint()>;
  static constexpr size_t kDefaultMaxBuckets = 100000;

  struct Options {
    double limit = 0;
    Clock::duration window = std::chrono::seconds(1);
    size_t max_buckets = kDefaultMaxBuckets;
    Now now = {};  // the monotonic clock when empty
  };
  // None when the limit is 0 or less.
  static std::unique_ptr<RateLimiter> New(Options o);

  bool Allow(std::string_view key);
  bool AllowAll(std::span<const std::string_view> keys);
  size_t BucketCount() const;

 private:
  explicit RateLimiter(Options o);

  struct Bucket {
    double tokens = 0;
    TimePoint last;
  };
  struct Entry {
    std::string key;
    Bucket bucket;
  };
  using Order = std::list<Entry>;  // least recently used first

  void Refill(Bucket& b, TimePoint now) const;
  bool Idle(const Bucket& b, TimePoint now) const;
  void EvictIdle(TimePoint now, size_t most);

  Options o_;
  double window_seconds_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> buckets_;  // views into order_'s keys
  std::optional<Bucket> overflow_;
};

}  // namespace brindlow::front
