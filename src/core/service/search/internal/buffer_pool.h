// BufferPool: a free list of reusable lists, so steady-state searches do not
// allocate. Get hands one list to one caller; Put takes it back with its
// grown storage kept and its length set to 0.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace brindlow::core {

template <typename T>
class BufferPool {
 public:
  // New lists (made when the pool is empty) get this capacity.
  explicit BufferPool(size_t initial_capacity) : initial_capacity_(initial_capacity) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty list, pooled or new.
  std::vector<T> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::vector<T> v = std::move(free_.back());
        free_.pop_back();
        return v;
      }
    }
    std::vector<T> v;
    v.reserve(initial_capacity_);
    return v;
  }

  // Keeps at most kMaxFree lists; the rest are freed.
  void Put(std::vector<T> v) {
    v.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(v));
  }

  size_t initial_capacity() const { return initial_capacity_; }

 private:
  static constexpr size_t kMaxFree = 64;

  const size_t initial_capacity_;
  std::mutex mu_;
  std::vector<std::vector<T>> free_;
};

// Returns a pooled list to its pool when it goes out of scope.
template <typename T>
class PooledBuffer {
 public:
  explicit PooledBuffer(BufferPool<T>& pool) : pool_(pool), buf_(pool.Get()) {}
  ~PooledBuffer() { pool_.Put(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::vector<T>& get() { return buf_; }
  std::vector<T>* operator->() { return &buf_; }
  std::vector<T>& operator*() { return buf_; }

 private:
  BufferPool<T>& pool_;
  std::vector<T> buf_;
};

}  // namespace brindlow::core
