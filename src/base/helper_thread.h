// HelperThread: one kept thread that runs a job beside the caller's own
// work, for a call that waits on the kernel (an fsync) and has CPU work
// that need not wait for it. Starting a thread per call would cost about as
// much as the work it hides.
//
// RunAlongside(there, here) runs `there` on the helper thread and `here` on
// the calling thread and returns once both have ended. The thread starts on
// first use and is joined by Stop or the destructor; a call after Stop
// starts it again. When no thread can be started, both jobs run on the
// caller, `there` first. Calls are serialized: one job at a time.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

namespace brindlow {

class HelperThread {
 public:
  HelperThread() = default;
  ~HelperThread() { Stop(); }
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  template <typename There, typename Here>
  void RunAlongside(There&& there, Here&& here) {
    using Fn = std::remove_reference_t<There>;
    RunWith(&there, [](void* fn) { (*static_cast<Fn*>(fn))(); }, here);
  }

  // Joins the thread (after the running call, if any). Idempotent.
  void Stop();

  // Whether the thread is running now (for tests).
  bool Running() const;

 private:
  using Thunk = void (*)(void*);

  template <typename Here>
  void RunWith(void* fn, Thunk thunk, Here& here) {
    std::lock_guard call(call_mu_);
    if (!Offer(fn, thunk)) {
      thunk(fn);
      here();
      return;
    }
    here();
    AwaitDone();
  }

  // Hands the job to the thread (started when absent); false when no thread
  // could be started. Requires call_mu_.
  bool Offer(void* fn, Thunk thunk);
  void AwaitDone();
  void Loop();

  std::mutex call_mu_;  // one call at a time; taken before mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  void* fn_ = nullptr;  // the offered job, until the thread has run it
  Thunk thunk_ = nullptr;
  bool done_ = true;
  bool stop_ = false;
};

}  // namespace brindlow
