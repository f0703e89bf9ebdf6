// Apart from the other sources (and their unity group): <linux/tcp.h>,
// which has the acknowledged byte count, cannot share a translation unit
// with <netinet/tcp.h>, which Asio includes.
#include "api/http/internal/client_pace.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace brindlow::api::http_internal {

int64_t MinTake(Clock::duration window) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  return std::max<int64_t>(ms * kMinTakeBytesPerSecond / 1000, 1);
}

int64_t BytesAcknowledged(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // Older kernels fill a shorter structure.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return -1;
  return static_cast<int64_t>(info.tcpi_bytes_acked);
}

bool BoundUnsent(int fd) {
  const int n = kUnsentBytes;
  return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &n, sizeof(n)) == 0;
}

void ClientPace::Begin(int fd, Clock::time_point now) {
  if (window_ <= Clock::duration::zero()) return;
  running_ = true;
  begun_ = now;
  acknowledged_ = BytesAcknowledged(fd);
}

Clock::time_point ClientPace::Due() const {
  return running_ && window_ > Clock::duration::zero() ? begun_ + window_ : Clock::time_point::max();
}

bool ClientPace::Kept(int fd, Clock::time_point now) {
  const int64_t acknowledged = BytesAcknowledged(fd);
  bool kept;
  if (acknowledged < 0 || acknowledged_ < 0) {
    pollfd p{fd, POLLOUT, 0};
    kept = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) == 0 && (p.revents & POLLOUT) != 0;
  } else {
    kept = acknowledged - acknowledged_ >= MinTake(window_);
  }
  if (kept) {
    begun_ = now;
    acknowledged_ = acknowledged;
  }
  return kept;
}

}  // namespace brindlow::api::http_internal
