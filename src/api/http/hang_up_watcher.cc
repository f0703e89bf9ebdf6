/*
 * Watches a socket on its own thread for a peer hang-up and then requests a stop on the given
 * stop_source. An eventfd lets the destructor wake that thread and join it.
 */
#include "api/http/internal/hang_up_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace brindlow::api {

std::unique_ptr<HangUpWatcher> HangUpWatcher::Start(int fd, std::stop_source cancel) {
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return nullptr;
  std::unique_ptr<HangUpWatcher> w(new HangUpWatcher(wake));
  try {
    w->thread_ = std::thread(&HangUpWatcher::Watch, fd, wake, std::move(cancel));
  } catch (const std::system_error&) {
    return nullptr;  // the destructor closes the wake descriptor
  }
  return w;
}

HangUpWatcher::~HangUpWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    ssize_t n;
    // The write makes the watcher's poll return through the eventfd entry, so the join below
    // cannot block forever; EINTR retries the write.
    do {
      n = ::write(wake_fd_, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    thread_.join();
  }
  ::close(wake_fd_);
}

void HangUpWatcher::Watch(int fd, int wake_fd, std::stop_source cancel) {
  pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is checked first, so destruction ends the watch without requesting a stop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      cancel.request_stop();
      return;
    }
  }
}

}  // namespace brindlow::api
