#include "front/rate_limiter.h"

#include <algorithm>
#include <chrono>

#include "absl/container/inlined_vector.h"

namespace brindlow::front {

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

void RateLimiter::Refill(Bucket& b, TimePoint now) const {
  if (now > b.last) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(o_.limit, b.tokens + elapsed * o_.limit / window_seconds_);
    b.last = now;
  }
}

// Idle long enough to refill to the burst from empty, by the same arithmetic
// as Take: such a bucket and a missing one decide the next call alike.
bool RateLimiter::Idle(const Bucket& b, TimePoint now) const {
  if (!(now > b.last)) return false;
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  return elapsed * o_.limit / window_seconds_ >= o_.limit;
}

void RateLimiter::EvictIdle(TimePoint now, size_t most) {
  for (size_t i = 0; i < most && !order_.empty(); i++) {
    Entry& oldest = order_.front();
    if (!Idle(oldest.bucket, now)) return;
    buckets_.erase(oldest.key);
    order_.pop_front();
  }
}

bool RateLimiter::Allow(std::string_view key) { return AllowAll({&key, 1}); }

bool RateLimiter::AllowAll(std::span<const std::string_view> keys) {
  const TimePoint now = o_.now();
  std::lock_guard lock(mu_);
  // More than a call can add, so idle buckets drain while each call stays
  // constant-time.
  EvictIdle(now, keys.size() + 1);
  // The buckets the request is charged to, each once, and the keys that get
  // a new bucket (which admits). A key without room in the map is charged
  // to its address-only bucket (the part before a zero byte) when there is
  // one, else to the shared overflow bucket.
  absl::InlinedVector<Bucket*, 2> charged;
  absl::InlinedVector<std::string_view, 2> created;
  bool new_overflow = false;
  bool allowed = true;
  auto contains = [](const auto& list, const auto& v) { return std::find(list.begin(), list.end(), v) != list.end(); };
  auto charge = [&](Order::iterator entry) {
    order_.splice(order_.end(), order_, entry);
    Bucket* b = &entry->bucket;
    if (contains(charged, b)) return;
    charged.push_back(b);
    Refill(*b, now);
    if (b->tokens < 1) allowed = false;
  };
  for (std::string_view key : keys) {
    if (auto it = buckets_.find(key); it != buckets_.end()) {
      charge(it->second);
      continue;
    }
    if (contains(created, key)) continue;
    if (buckets_.size() + created.size() < o_.max_buckets) {
      created.push_back(key);
      continue;
    }
    if (size_t zero = key.find('\0'); zero != std::string_view::npos) {
      std::string_view address = key.substr(0, zero);
      if (auto it = buckets_.find(address); it != buckets_.end()) {
        charge(it->second);
        continue;
      }
      if (contains(created, address)) continue;
    }
    if (!overflow_) {
      new_overflow = true;
    } else if (!contains(charged, &*overflow_)) {
      charged.push_back(&*overflow_);
      Refill(*overflow_, now);
      if (overflow_->tokens < 1) allowed = false;
    }
  }
  if (!allowed) return false;
  for (Bucket* b : charged) b->tokens -= 1;
  for (std::string_view key : created) {
    order_.push_back(Entry{std::string(key), Bucket{o_.limit - 1, now}});
    buckets_.emplace(order_.back().key, std::prev(order_.end()));
  }
  if (new_overflow) overflow_ = Bucket{o_.limit - 1, now};
  return true;
}

}  // namespace brindlow::front
