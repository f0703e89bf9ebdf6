// A small blocking HTTP/1.1 client for tests: raw bytes out, parsed answers
// in, over plain TCP or TLS, with a receive timeout so a broken server fails
// the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace brindlow::api::testing {

struct Answer {
  bool ok = false;  // a whole answer was read
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A whole parsed answer, its header names in lower case.
inline Answer AnswerOf(const boost::beast::http::response<boost::beast::http::string_body>& msg) {
  Answer out;
  out.ok = true;
  out.status = static_cast<int>(msg.result_int());
  out.reason = std::string(msg.reason());
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = msg.body();
  return out;
}

// The answer in raw, whole bytes as a server sent them; not ok when they
// end before the answer does.
inline Answer ParseAnswer(const std::string& raw) {
  namespace http = boost::beast::http;
  Answer out;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  size_t at = 0;
  while (at < raw.size() && !parser.is_done()) {
    const size_t used = parser.put(boost::asio::buffer(raw.data() + at, raw.size() - at), ec);
    at += used;
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return out;
  return AnswerOf(parser.get());
}

class TestClient {
 public:
  // Connects to host:port (IPv4 or IPv6 literal); with ssl_ctx, over TLS.
  // receive_buffer, when above 0, is the socket's receive buffer: small,
  // so that what the client does not read stays with the server.
  TestClient(const std::string& host, int port, SSL_CTX* ssl_ctx = nullptr,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000), int receive_buffer = 0) {
    sockaddr_storage addr{};
    socklen_t len;
    bool v6 = host.find(':') != std::string::npos;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof(sockaddr_in);
    }
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    SetTimeout(timeout);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (connected_ && ssl_ctx != nullptr) {
      ssl_ = SSL_new(ssl_ctx);
      SSL_set_fd(ssl_, fd_);
      SSL_set_tlsext_host_name(ssl_, "localhost");
      handshake_ok_ = SSL_connect(ssl_) == 1;
      if (!handshake_ok_) ERR_clear_error();
    }
  }
  ~TestClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool Connected() const { return connected_; }
  int fd() const { return fd_; }
  bool HandshakeOK() const { return handshake_ok_; }
  SSL* ssl() const { return ssl_; }

  void SetTimeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                               : ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Plain TCP: ends the sending side; answers still come.
  bool CloseWrite() { return ::shutdown(fd_, SHUT_WR) == 0; }

  // Reads one answer (an interim "100 Continue" counts as one).
  Answer Read(bool head_request = false) {
    namespace http = boost::beast::http;
    Answer out;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(head_request);
    boost::beast::error_code ec;
    for (;;) {
      if (!pending_.empty()) {
        size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          return out;
        }
        if (parser.is_done()) break;
        if (used > 0) continue;
      }
      char buf[65536];
      long n = Recv(buf, sizeof(buf));
      if (n <= 0) {
        if (!parser.got_some()) return out;
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return out;
        break;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
    return AnswerOf(parser.get());
  }

  // Every byte until the server closes the connection, read at most chunk
  // at a time with a pause after each read: a slow but steady reader.
  std::string ReadToEnd(size_t chunk, std::chrono::milliseconds pause) {
    std::string out = std::move(pending_);
    pending_.clear();
    std::string buf(chunk, '\0');
    for (long n; (n = Recv(buf.data(), chunk)) > 0;) {
      out.append(buf.data(), static_cast<size_t>(n));
      if (pause.count() > 0) usleep(static_cast<useconds_t>(pause.count() * 1000));
    }
    return out;
  }

  // Reads n bytes at most, as they come; what a read gave (0: end of
  // stream or the receive timeout).
  std::string ReadSome(size_t n) {
    if (!pending_.empty()) {
      std::string out = pending_.substr(0, n);
      pending_.erase(0, out.size());
      return out;
    }
    std::string buf(n, '\0');
    long got = Recv(buf.data(), n);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  }

  // True when the server closed the connection: a read gives end of stream
  // (or a reset) instead of data or a timeout.
  bool ServerClosed() {
    if (!pending_.empty()) return false;
    char c;
    errno = 0;
    long n = Recv(&c, 1);
    if (n > 0) {
      pending_.push_back(c);
      return false;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  long Recv(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r <= 0) ERR_clear_error();
      return r;
    }
    return ::recv(fd_, buf, n, 0);
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool handshake_ok_ = false;
  std::string pending_;
};

// For a server in this process: its end of the TCP connection whose client
// end is client_fd, or -1 once it has closed it.
inline int ServerEndOf(int client_fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_len = sizeof(mine), theirs_len = sizeof(theirs);
  if (getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      getpeername(client_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return -1;
  }
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    if (fd == client_fd || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (local_len == theirs_len && peer_len == mine_len && std::memcmp(&local, &theirs, local_len) == 0 &&
        std::memcmp(&peer, &mine, peer_len) == 0) {
      found = fd;
      break;
    }
  }
  closedir(d);
  return found;
}

// The bytes the server's end of a connection (see ServerEndOf) holds in its
// kernel send queue, sent or not, that the client has not acknowledged.
inline std::optional<int> ServerQueued(int server_fd) {
  int n = 0;
  if (server_fd < 0 || ioctl(server_fd, TIOCOUTQ, &n) != 0) return std::nullopt;
  return n;
}

}  // namespace brindlow::api::testing
