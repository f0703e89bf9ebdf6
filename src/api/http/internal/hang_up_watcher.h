// HangUpWatcher: tells a running request that its client went away.
//
// A thread of its own polls the connection's socket for a hang-up
// (POLLRDHUP, POLLHUP) or an error without reading from it, so bytes the
// client pipelined after the request stay for the next one, and requests
// the stop of the request's context when one comes.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

namespace brindlow::api {

class HangUpWatcher {
 public:
  // Watches fd, which must stay open until the watcher is gone. nullptr
  // when no thread can be had: the request then just never learns of it.
  static std::unique_ptr<HangUpWatcher> Start(int fd, std::stop_source cancel);
  // Stops watching and joins the thread.
  ~HangUpWatcher();

  HangUpWatcher(const HangUpWatcher&) = delete;
  HangUpWatcher& operator=(const HangUpWatcher&) = delete;

 private:
  explicit HangUpWatcher(int wake_fd) : wake_fd_(wake_fd) {}
  static void Watch(int fd, int wake_fd, std::stop_source cancel);

  int wake_fd_;
  std::thread thread_;
};

}  // namespace brindlow::api
