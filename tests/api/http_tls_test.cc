#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/http/message.h"
#include "api/http/server.h"
#include "api/http/tls.h"
#include "api/http_test_client.h"
#include "common/temp_dir.h"
#include "common/test_pki.h"

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::TestClient;

// A CA, server certificates for localhost/127.0.0.1 (EC and RSA) and a
// client certificate, made once per run with the openssl command.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<brindlow::testing::TempDir>();
    ready_ = brindlow::testing::MakeTestPKI(dir_->path(), /*with_rsa_server=*/true);
  }
  static void TearDownTestSuite() {
    dir_.reset();
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the openssl command is not available";
  }

  static std::string Path(const std::string& name) { return dir_->File(name); }

  // A client context trusting the test CA, offering the ALPN protocols
  // given in wire form (by default http/1.1 alone, which Fetch speaks).
  static SSL_CTX* ClientContext(bool with_cert, int max_version = 0, std::string_view alpn = "\x08http/1.1") {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, Path("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (max_version != 0) {
      SSL_CTX_set_min_proto_version(ctx, 0);
      SSL_CTX_set_max_proto_version(ctx, max_version);
      SSL_CTX_set_security_level(ctx, 0);
    }
    if (with_cert) {
      SSL_CTX_use_certificate_chain_file(ctx, Path("client.pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx, Path("client.key").c_str(), SSL_FILETYPE_PEM);
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    return ctx;
  }

  // GET /ok over a new connection; true when "ok" comes back.
  static bool Fetch(int port, SSL_CTX* ctx, std::string* alpn = nullptr) {
    TestClient c("127.0.0.1", port, ctx, 2000ms);
    if (!c.HandshakeOK()) return false;
    if (alpn != nullptr) {
      const unsigned char* p = nullptr;
      unsigned int n = 0;
      SSL_get0_alpn_selected(c.ssl(), &p, &n);
      *alpn = std::string(reinterpret_cast<const char*>(p), n);
    }
    if (!c.Send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n")) return false;
    Answer a = c.Read();
    return a.ok && a.status == 200 && a.body == "ok";
  }

  static inline std::unique_ptr<brindlow::testing::TempDir> dir_;
  static inline bool ready_ = false;
};

// A TLS server answering "ok" on its own thread.
class TLSServer {
 public:
  explicit TLSServer(TLSConfig config) {
    HTTPServerOptions options;
    options.addr = "127.0.0.1:0";
    options.tls = std::move(config);
    options.handler = MakeHandler([](ResponseWriter& w, Request&) { w.Write("ok"); });
    options.error_log = [](std::string_view) {};
    server_ = std::make_unique<HTTPServer>(std::move(options));
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
  }
  ~TLSServer() {
    (void)server_->Shutdown(5s);  // a request still running only delays the join
    thread_.join();
  }
  int port() const { return server_->Port(); }

 private:
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
};

TEST_F(TLSTest, ConfigRules) {
  auto plain = HTTPTLSConfig(Path("server.pem"), Path("server.key"), "");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->min_version, TLSVersion::kTLS12);
  EXPECT_FALSE(plain->require_client_cert);

  auto shared = ServerTLSConfig(Path("server.pem"), Path("server.key"), "");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->min_version, TLSVersion::kTLS13);

  auto mutual = HTTPTLSConfig(Path("server.pem"), Path("server.key"), Path("ca.pem"));
  ASSERT_TRUE(mutual.ok());
  EXPECT_EQ(mutual->min_version, TLSVersion::kTLS13);
  EXPECT_TRUE(mutual->require_client_cert);

  struct Case {
    std::string cert, key, ca, message;
  } cases[] = {
      {Path("missing.pem"), Path("server.key"), Path("ca.pem"),
       "load server TLS identity: open " + Path("missing.pem") + ": no such file or directory"},
      {Path("server.pem"), Path("client.key"), Path("ca.pem"),
       "load server TLS identity: tls: private key does not match public key"},
      {Path("empty.pem"), Path("server.key"), Path("ca.pem"),
       "load server TLS identity: tls: failed to find any PEM data in certificate input"},
      {Path("server.pem"), Path("server.key"), Path("empty.pem"), "client CA contains no certificates"},
      {Path("server.pem"), Path("server.key"), Path("nope.pem"),
       "read client CA: open " + Path("nope.pem") + ": no such file or directory"},
      // Without a client CA the listener reports key pair errors itself.
      {Path("missing.pem"), Path("server.key"), "", "open " + Path("missing.pem") + ": no such file or directory"},
      {Path("server.pem"), Path("client.key"), "", "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto r = HTTPTLSConfig(c.cert, c.key, c.ca);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto shared_missing = ServerTLSConfig(Path("missing.pem"), Path("server.key"), "");
  ASSERT_FALSE(shared_missing.ok());
  EXPECT_EQ(shared_missing.error().message(),
            "load server TLS identity: open " + Path("missing.pem") + ": no such file or directory");
}

TEST_F(TLSTest, WithoutClientCA) {
  auto config = HTTPTLSConfig(Path("server.pem"), Path("server.key"), "");
  ASSERT_TRUE(config.ok());
  TLSServer server(*config);

  SSL_CTX* modern = ClientContext(false);
  std::string alpn;
  EXPECT_TRUE(Fetch(server.port(), modern, &alpn));
  EXPECT_EQ(alpn, "http/1.1");

  // HTTP/2 is preferred whatever order the client lists the protocols in;
  // a client offering neither goes on without ALPN.
  struct AlpnCase {
    std::string_view offered;
    std::string chosen;
  } alpn_cases[] = {
      {"\x02h2\x08http/1.1", "h2"},
      {"\x08http/1.1\x02h2", "h2"},
      {"\x08spdy/3.1", ""},
  };
  for (const auto& c : alpn_cases) {
    SSL_CTX* ctx = ClientContext(false, TLS1_2_VERSION, c.offered);
    TestClient client("127.0.0.1", server.port(), ctx, 2000ms);
    ASSERT_TRUE(client.HandshakeOK()) << c.chosen;
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(client.ssl(), &p, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), c.chosen);
    SSL_CTX_free(ctx);
  }

  SSL_CTX* tls12 = ClientContext(false, TLS1_2_VERSION);
  EXPECT_TRUE(Fetch(server.port(), tls12));
  SSL_CTX* tls11 = ClientContext(false, TLS1_1_VERSION);
  EXPECT_FALSE(Fetch(server.port(), tls11));

  // Plain HTTP on the TLS port is refused without an answer.
  TestClient plain("127.0.0.1", server.port(), nullptr, 2000ms);
  ASSERT_TRUE(plain.Send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_FALSE(plain.Read().ok);

  SSL_CTX_free(modern);
  SSL_CTX_free(tls12);
  SSL_CTX_free(tls11);
}

// TLS 1.2 is offered only with an ephemeral key exchange and an AEAD
// cipher; a client that offers nothing else fails its handshake. The RSA
// certificate lets the RSA key exchange suites be tried at all.
TEST_F(TLSTest, TLS12SuitesAreForwardSecretAndAEAD) {
  auto config = HTTPTLSConfig(Path("rsa.pem"), Path("rsa.key"), "");
  ASSERT_TRUE(config.ok()) << config.error().message();
  TLSServer server(*config);
  struct Case {
    const char* suite;
    bool accepted;
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"AES128-SHA", false},            // RSA key exchange, CBC
      {"AES256-GCM-SHA384", false},     // RSA key exchange
      {"AES128-GCM-SHA256", false},     // RSA key exchange
      {"ECDHE-RSA-AES128-SHA", false},  // CBC
      {"ECDHE-RSA-AES256-SHA384", false},
  };
  for (const Case& c : cases) {
    SSL_CTX* ctx = ClientContext(false, TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, c.suite), 1) << c.suite;
    EXPECT_EQ(Fetch(server.port(), ctx), c.accepted) << c.suite;
    SSL_CTX_free(ctx);
  }
  // TLS 1.3 is unchanged.
  SSL_CTX* modern = ClientContext(false);
  EXPECT_TRUE(Fetch(server.port(), modern));
  SSL_CTX_free(modern);
}

TEST_F(TLSTest, ClientCertificatesRequiredWithAClientCA) {
  auto config = HTTPTLSConfig(Path("server.pem"), Path("server.key"), Path("ca.pem"));
  ASSERT_TRUE(config.ok());
  TLSServer server(*config);

  SSL_CTX* with_cert = ClientContext(true);
  SSL_CTX* without_cert = ClientContext(false);
  SSL_CTX* tls12_with_cert = ClientContext(true, TLS1_2_VERSION);
  EXPECT_TRUE(Fetch(server.port(), with_cert));
  EXPECT_FALSE(Fetch(server.port(), without_cert));
  EXPECT_FALSE(Fetch(server.port(), tls12_with_cert));  // TLS 1.3 minimum
  SSL_CTX_free(with_cert);
  SSL_CTX_free(without_cert);
  SSL_CTX_free(tls12_with_cert);
}

}  // namespace
}  // namespace brindlow::api
