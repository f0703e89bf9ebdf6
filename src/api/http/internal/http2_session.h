// An HTTP/2 connection: a peer of the HTTP/1.1 connection, taken over after
// a TLS handshake that chose "h2" through ALPN.
//
// The connection's I/O thread (its strand) drives an nghttp2 server
// session; each stream becomes one Request to the server's handler, run on
// the transport's WorkerPool, and its answer goes back through the strand.
// Per stream, as on HTTP/1.1: the header limit (431; at most the 64 KiB the
// library decodes), the read timeout for the header and the body, the write
// timeout for the answer, the handler's body limit. Per connection: at most
// kMaxConcurrentStreams streams, of which Transport::HandlersPerConnection
// run at once, each only once its body has begun; the body bytes buffered
// for all of them at most the connection's flow-control window, which
// reopens only as handlers read; its answers at most its share of the
// answer budget, past which no further stream starts.
#pragma once

#include <memory>
#include <string>

#include "api/http/internal/transport.h"

namespace brindlow::api::http_internal {

inline constexpr unsigned kMaxConcurrentStreams = 250;

// The ALPN protocol name the session serves.
inline constexpr char kH2Protocol[] = "h2";

// A session over a TLS stream whose handshake is done. Not yet registered
// with the transport nor started; nullptr when the library cannot make one.
std::shared_ptr<ConnBase> NewHTTP2Session(Transport& t, ssl::stream<PollSocket> stream, std::string peer);
// The same over a plain socket whose client speaks HTTP/2 from its first
// byte (prior knowledge).
std::shared_ptr<ConnBase> NewHTTP2Session(Transport& t, PollSocket socket, std::string peer);

}  // namespace brindlow::api::http_internal
