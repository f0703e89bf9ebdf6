#include "api/rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace brindlow::api {

namespace {

// Idle buckets removed per call at most: more than the one a call can add,
// so idle buckets drain while each call stays constant-time.
constexpr int kEvictPerCall = 2;

}  // namespace

std::unique_ptr<RateLimiter> RateLimiter::New(Options o) {
  if (!(o.limit > 0)) return nullptr;
  return std::unique_ptr<RateLimiter>(new RateLimiter(std::move(o)));
}

RateLimiter::RateLimiter(Options o)
    : o_(std::move(o)), window_seconds_(std::chrono::duration<double>(o_.window).count()) {
  if (!o_.now) o_.now = [] { return Clock::now(); };
}

size_t RateLimiter::BucketCount() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

bool RateLimiter::Take(Bucket& b, TimePoint now) const {
  const double burst = o_.limit;
  if (now > b.last) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(burst, b.tokens + elapsed * o_.limit / window_seconds_);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Idle long enough to refill to the burst from empty, by the same arithmetic
// as Take: such a bucket and a missing one decide the next call alike.
bool RateLimiter::Idle(const Bucket& b, TimePoint now) const {
  if (!(now > b.last)) return false;
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  return elapsed * o_.limit / window_seconds_ >= o_.limit;
}

void RateLimiter::EvictIdle(TimePoint now) {
  for (int i = 0; i < kEvictPerCall && !order_.empty(); i++) {
    Entry& oldest = order_.front();
    if (!Idle(oldest.bucket, now)) return;
    buckets_.erase(oldest.key);
    order_.pop_front();
  }
}

bool RateLimiter::Allow(std::string_view key) {
  const TimePoint now = o_.now();
  std::lock_guard lock(mu_);
  EvictIdle(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end() && buckets_.size() >= o_.max_buckets) {
    size_t zero = key.find('\0');
    if (zero != std::string_view::npos) it = buckets_.find(key.substr(0, zero));
    if (it == buckets_.end()) {
      if (!overflow_) {
        overflow_ = Bucket{o_.limit - 1, now};
        return true;
      }
      return Take(*overflow_, now);
    }
  }
  if (it != buckets_.end()) {
    order_.splice(order_.end(), order_, it->second);
    return Take(it->second->bucket, now);
  }
  order_.push_back(Entry{std::string(key), Bucket{o_.limit - 1, now}});
  buckets_.emplace(order_.back().key, std::prev(order_.end()));
  return true;
}

}  // namespace brindlow::api
