// The start's check of the TLS files: each problem names the setting, its
// variable and the path.
#include "bootstrap/tls_files.h"

#include <gtest/gtest.h>

#include <string>

#include "common/temp_dir.h"
#include "common/test_pki.h"

namespace brindlow::bootstrap {
namespace {

TEST(CheckTLSFilesTest, NamesTheSettingAndPathOfTheFirstFileThatCannotServe) {
  brindlow::testing::TempDir dir;
  if (!brindlow::testing::MakeTestPKI(dir.path(), /*with_rsa_server=*/false)) {
    GTEST_SKIP() << "the openssl command is not available";
  }
  const std::string cert = dir.File("server.pem");
  const std::string key = dir.File("server.key");
  const std::string ca = dir.File("ca.pem");
  const std::string missing = dir.File("missing.pem");
  const std::string no_pem = dir.File("empty.pem");
  const std::string kCert = "security.transport.cert_file (VECTOR_DB_TLS_CERT_FILE) ";
  const std::string kKey = "security.transport.key_file (VECTOR_DB_TLS_KEY_FILE) ";
  const std::string kCA = "security.transport.client_ca_file (VECTOR_DB_TLS_CLIENT_CA_FILE) ";
  struct Case {
    std::string cert, key, ca, want;  // want: "" for no error
  };
  const Case cases[] = {
      {cert, key, "", ""},
      {cert, key, ca, ""},
      {"", "", "", "TLS is on but " + kCert + "is not set"},
      {cert, "", "", "TLS is on but " + kKey + "is not set"},
      {missing, key, "", kCert + "\"" + missing + "\" cannot be read: no such file or directory"},
      {no_pem, key, "", kCert + "\"" + no_pem + "\" holds no PEM certificate"},
      {cert, missing, "", kKey + "\"" + missing + "\" cannot be read: no such file or directory"},
      // A certificate where the key belongs, and the key of another certificate.
      {cert, cert, "", kKey + "\"" + cert + "\" holds no PEM private key"},
      {cert, dir.File("client.key"), "", kKey + "\"" + dir.File("client.key") + "\" is not the key of the certificate"},
      {cert, key, missing, kCA + "\"" + missing + "\" cannot be read: no such file or directory"},
      {cert, key, no_pem, kCA + "\"" + no_pem + "\" holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    front::ServerOptions o;
    o.tls_enabled = true;
    o.tls_cert_file = c.cert;
    o.tls_key_file = c.key;
    o.tls_client_ca_file = c.ca;
    EXPECT_EQ(CheckTLSFiles(o).message(), c.want) << c.cert << " " << c.key << " " << c.ca;
    // Without TLS the files are not looked at.
    o.tls_enabled = false;
    EXPECT_TRUE(CheckTLSFiles(o).ok());
  }
}

}  // namespace
}  // namespace brindlow::bootstrap
