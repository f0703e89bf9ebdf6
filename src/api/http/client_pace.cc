// Apart from the other sources (and their unity group): <linux/tcp.h>,
// which has the acknowledged byte count, cannot share a translation unit
// with <netinet/tcp.h>, which Asio includes.
#include "api/http/internal/client_pace.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace brindlow::api::http_internal {

int64_t MinTake(Clock::duration window) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  return std::max<int64_t>(ms * kMinTakeBytesPerSecond / 1000, 1);
}

SentBytes BytesSent(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  // Older kernels fill a shorter structure; the unsent count comes after
  // the acknowledged one.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof(info.tcpi_notsent_bytes)) {
    return {};
  }
  int queued = 0;  // not acknowledged yet, sent or not
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return {};
  const auto acknowledged = static_cast<int64_t>(info.tcpi_bytes_acked);
  const int64_t on_the_way = std::max<int64_t>(int64_t{queued} - info.tcpi_notsent_bytes, 0);
  return {acknowledged + on_the_way, acknowledged};
}

bool BoundUnsent(int fd) {
  const int n = kUnsentBytes;
  return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &n, sizeof(n)) == 0;
}

void ClientPace::Begin(int fd, Clock::time_point now) {
  if (window_ <= Clock::duration::zero()) return;
  running_ = true;
  begun_ = now;
  sent_ = BytesSent(fd).sent;
}

Clock::time_point ClientPace::Due() const {
  return running_ && window_ > Clock::duration::zero() ? begun_ + window_ : Clock::time_point::max();
}

bool ClientPace::Kept(int fd, Clock::time_point now) {
  const SentBytes bytes = BytesSent(fd);
  bool kept;
  if (bytes.acknowledged < 0 || sent_ < 0) {
    pollfd p{fd, POLLOUT, 0};
    kept = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) == 0 && (p.revents & POLLOUT) != 0;
  } else {
    kept = bytes.acknowledged - sent_ >= MinTake(window_);
  }
  if (kept) {
    begun_ = now;
    sent_ = bytes.sent;
  }
  return kept;
}

}  // namespace brindlow::api::http_internal
