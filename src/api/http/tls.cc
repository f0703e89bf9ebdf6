/*
 * Reads the PEM files of a TLS identity and an optional client CA, checks them with OpenSSL and
 * fills a TLSConfig. The PEM helpers parse in-memory text and clear OpenSSL's error queue after
 * each parse, so a failed parse leaves nothing queued for later calls on the thread. LoadIdentity
 * reads and pairs certificate and key; ServerTLSConfig and HTTPTLSConfig add the minimum version
 * and client certificate policy. CheckTLSFiles repeats the same checks in the same order, but
 * names the first failing file instead of returning an error.
 */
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

// The file's bytes; nullopt with *error_number set when it cannot be opened.
std::optional<std::string> ReadWhole(const std::string& path, int* error_number) {
  // errno is reset so a value left by an earlier call is not taken as this open's cause; when the
  // open fails without setting errno, ENOENT is reported.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error_number = errno != 0 ? errno : ENOENT;
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// strerror's text, in lower case like the errors around it.
std::string Reason(int error_number) {
  std::string reason = std::strerror(error_number);
  // Only the first character is lowered, e.g. "No such file or directory" becomes "no such file or
  // directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Result<std::string> ReadFile(const std::string& path) {
  int e = 0;
  std::optional<std::string> text = ReadWhole(path, &e);
  if (!text) {
    // ENOENT maps to kNotFound and any other errno to kIOError, e.g. "open cert.pem: no such file
    // or directory".
    return Error::New(e == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIOError, "open " + path + ": " + Reason(e));
  }
  return std::move(*text);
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
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

BioPtr MemoryBio(const std::string& data) {
  // The memory BIO reads the string in place, so each caller keeps data alive for as long as the
  // BIO is used.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The first certificate or private key of a PEM text; null without one.
CertPtr FirstCertificate(const std::string& pem) {
  auto bio = MemoryBio(pem);
  // Only the first certificate block is parsed; further certificates of a chain are not looked at
  // here.
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert;
}
KeyPtr FirstPrivateKey(const std::string& pem) {
  auto bio = MemoryBio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

bool KeyBelongs(X509* cert, EVP_PKEY* key) {
  // X509_check_private_key returns 1 only when the key matches the certificate's public key.
  const bool ok = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  return ok;
}

// The first certificate in cert_pem and the first private key in key_pem
// must both be there and must belong together.
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // Both are parsed before either is checked, so a missing certificate is reported first even when
  // the key is missing too.
  CertPtr cert = FirstCertificate(cert_pem);
  KeyPtr key = FirstPrivateKey(key_pem);
  if (!cert) return Error::New(ErrorCode::kInvalidArgument, "tls: failed to find any PEM data in certificate input");
  if (!key) return Error::New(ErrorCode::kInvalidArgument, "tls: failed to find any PEM data in key input");
  if (!KeyBelongs(cert.get(), key.get())) {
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
  // X509_INFO entries may hold keys or CRLs instead of certificates, so only entries with a
  // certificate are counted; a text with nothing parseable counts 0.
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
  // A CA file holding only keys or other blocks counts zero and is rejected rather than kept as an
  // empty trust list.
  if (CountCertificates(*ca) == 0) return Error::New(ErrorCode::kInvalidArgument, "client CA contains no certificates");
  config->client_ca_pem = std::move(*ca);
  config->require_client_cert = true;
  return config;
}

std::optional<TLSFileProblem> CheckTLSFiles(const std::string& cert_file, const std::string& key_file,
                                            const std::string& client_ca_file) {
  // The file's text, or the problem that it has none.
  auto read = [](TLSFile which, const std::string& path, std::optional<TLSFileProblem>* problem) {
    if (path.empty()) {
      *problem = TLSFileProblem{which, "is not set"};
      return std::string();
    }
    int e = 0;
    std::optional<std::string> text = ReadWhole(path, &e);
    if (!text) *problem = TLSFileProblem{which, "cannot be read: " + Reason(e)};
    return text.value_or(std::string());
  };
  std::optional<TLSFileProblem> problem;
  const std::string cert_pem = read(TLSFile::kCert, cert_file, &problem);
  // The first failure wins: a bad certificate hides any problem of the key or CA file.
  if (problem) return problem;
  CertPtr cert = FirstCertificate(cert_pem);
  if (!cert) return TLSFileProblem{TLSFile::kCert, "holds no PEM certificate"};
  const std::string key_pem = read(TLSFile::kKey, key_file, &problem);
  if (problem) return problem;
  KeyPtr key = FirstPrivateKey(key_pem);
  if (!key) return TLSFileProblem{TLSFile::kKey, "holds no PEM private key"};
  if (!KeyBelongs(cert.get(), key.get())) return TLSFileProblem{TLSFile::kKey, "is not the key of the certificate"};
  // An empty CA path means no client certificates, so nothing more is checked.
  if (client_ca_file.empty()) return std::nullopt;
  const std::string ca_pem = read(TLSFile::kClientCA, client_ca_file, &problem);
  if (problem) return problem;
  if (CountCertificates(ca_pem) == 0) return TLSFileProblem{TLSFile::kClientCA, "holds no PEM certificate"};
  return std::nullopt;
}

Result<TLSConfig> HTTPTLSConfig(const std::string& cert_file, const std::string& key_file,
                                const std::string& client_ca_file) {
  // With a CA file everything is delegated, so TLS 1.3 and ServerTLSConfig's error prefixes apply.
  if (!client_ca_file.empty()) return ServerTLSConfig(cert_file, key_file, client_ca_file);
  auto config = LoadIdentity(cert_file, key_file);
  // Without a CA file LoadIdentity's error is returned unprefixed.
  if (!config.ok()) return config;
  config->min_version = TLSVersion::kTLS12;
  return config;
}

}  // namespace brindlow::api
