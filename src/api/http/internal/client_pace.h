// ClientPace: whether a client keeps taking what the server sends it.
//
// A stall is told from a slow reader by what the client took, in bytes its
// TCP acknowledged, over windows of the write timeout while bytes wait for
// it: at least kMinTakeBytesPerSecond over each window keeps the
// connection, however long the answer takes, while a client that takes
// nothing, or trickles a byte now and then, loses it. A window counts what
// was acknowledged past what had been sent when it began: bytes on their
// way then, which a client that reads nothing still acknowledges, buy no
// second window. Whether the socket has room says little: Linux reports it
// only once about a third of the send buffer is free, which for a large
// answer is a megabyte or more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/http/message.h"

namespace brindlow::api::http_internal {

// The least rate a client must take its answer at, as for peer streams.
constexpr int64_t kMinTakeBytesPerSecond = 1024;

// The least a client must take over a window at that rate (at least 1).
int64_t MinTake(Clock::duration window);

// What was sent on the TCP connection on fd so far, in bytes: all of it
// (acknowledged or on its way), and what its peer acknowledged; -1 each
// when the system does not say.
struct SentBytes {
  int64_t sent = -1;
  int64_t acknowledged = -1;
};
SentBytes BytesSent(int fd);

// The unsent bytes the kernel keeps for one connection (TCP_NOTSENT_LOWAT):
// a client that reads slowly, or not at all, holds that much of the
// server's kernel memory rather than a send buffer the kernel grew to 4 MB
// for it, while what is in flight to a fast client stays unbounded.
constexpr int kUnsentBytes = 128 << 10;
// Sets it on the socket; false when the system refuses.
bool BoundUnsent(int fd);

// One connection's windows. Not thread-safe: kept by whoever writes to the
// connection (its strand).
class ClientPace {
 public:
  // window: the write timeout; none (zero) checks nothing.
  explicit ClientPace(Clock::duration window) : window_(window) {}

  // A window begins at now, counting from what the client took so far.
  void Begin(int fd, Clock::time_point now);
  // No bytes wait for the client: no window runs.
  void End() { running_ = false; }
  bool Running() const { return running_; }
  // The end of the running window; max when none runs or there is no
  // write timeout.
  Clock::time_point Due() const;
  // At the end of the window: true when the client acknowledged at least
  // MinTake(window) past what had been sent when it began, and the next
  // window begins at now; false when it took less. Where the system does
  // not say, whether the socket has room.
  bool Kept(int fd, Clock::time_point now);

 private:
  const Clock::duration window_;
  bool running_ = false;
  Clock::time_point begun_;
  int64_t sent_ = 0;  // when the window began
};

}  // namespace brindlow::api::http_internal
