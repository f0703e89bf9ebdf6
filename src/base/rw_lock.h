// WriterPreferringMutex: a reader-writer lock that admits no new reader while
// a writer waits.
//
// std::shared_mutex is glibc's reader-preferring rwlock: as long as one
// reader holds it, every newly arriving reader gets in too, so readers that
// overlap (scans of a large store by several clients) can keep a writer out
// indefinitely. Here a waiting writer holds back new readers; it gets the
// lock once the readers already inside have left, so it waits at most for
// the longest of them.
//
// Not recursive for readers: a thread holding it shared must not take it
// shared again (a writer waiting in between would block both forever).
// Meets the SharedMutex requirements, for std::shared_lock and
// std::unique_lock.
#pragma once

#include <pthread.h>

namespace brindlow {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringMutex() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace brindlow
