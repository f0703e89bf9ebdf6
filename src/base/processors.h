// The number of processors this process may run on, for sizing worker pools.
#pragma once

namespace brindlow {

// The processors in the process's CPU affinity mask (at least 1), so that a
// process pinned to a few cores does not start a worker per core of the
// machine. A count set by ScopedUsableProcessors takes its place.
int UsableProcessors();

// Fixes the answer of UsableProcessors for the object's lifetime, so tests
// can size worker pools as on another machine. Not for concurrent use with
// another override; values below 1 count as 1.
class ScopedUsableProcessors {
 public:
  explicit ScopedUsableProcessors(int n);
  ~ScopedUsableProcessors();
  ScopedUsableProcessors(const ScopedUsableProcessors&) = delete;
  ScopedUsableProcessors& operator=(const ScopedUsableProcessors&) = delete;

 private:
  int previous_;
};

}  // namespace brindlow
