#include "api/http/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace brindlow::api {

namespace {

Result<std::string> ReadFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno != 0 ? errno : ENOENT;
    std::string reason = std::strerror(e);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Error::New(e == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIOError, "open " + path + ": " + reason);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The first certificate in cert_pem and the first private key in key_pem
// must both be there and must belong together.
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto cert_bio = MemoryBio(cert_pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  auto key_bio = MemoryBio(key_pem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return Error::New(ErrorCode::kInvalidArgument, "tls: failed to find any PEM data in certificate input");
  if (!key) return Error::New(ErrorCode::kInvalidArgument, "tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New(ErrorCode::kInvalidArgument, "tls: private key does not match public key");
  }
  return Error();
}

Result<TLSConfig> LoadIdentity(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(key_file);
  if (!key.ok()) return key.error();
  if (Error err = CheckKeyPair(*cert, *key); !err.ok()) return err;
  TLSConfig config;
  config.cert_pem = std::move(*cert);
  config.key_pem = std::move(*key);
  return config;
}

int CountCertificates(const std::string& pem) {
  auto bio = MemoryBio(pem);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (infos == nullptr) return 0;
  int count = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) count++;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return count;
}

}  // namespace

Result<TLSConfig> ServerTLSConfig(const std::string& cert_file, const std::string& key_file,
                                  const std::string& client_ca_file) {
  auto config = LoadIdentity(cert_file, key_file);
  if (!config.ok()) return Wrap(config.error(), "load server TLS identity");
  config->min_version = TLSVersion::kTLS13;
  if (client_ca_file.empty()) return config;
  auto ca = ReadFile(client_ca_file);
  if (!ca.ok()) return Wrap(ca.error(), "read client CA");
  if (CountCertificates(*ca) == 0) return Error::New(ErrorCode::kInvalidArgument, "client CA contains no certificates");
  config->client_ca_pem = std::move(*ca);
  config->require_client_cert = true;
  return config;
}

Result<TLSConfig> HTTPTLSConfig(const std::string& cert_file, const std::string& key_file,
                                const std::string& client_ca_file) {
  if (!client_ca_file.empty()) return ServerTLSConfig(cert_file, key_file, client_ca_file);
  auto config = LoadIdentity(cert_file, key_file);
  if (!config.ok()) return config;
  config->min_version = TLSVersion::kTLS12;
  return config;
}

}  // namespace brindlow::api
