// TLS settings of the server: the identity, the minimum protocol version and
// the client certificate policy, loaded and checked from PEM files.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace brindlow::api {

enum class TLSVersion { kTLS12, kTLS13 };

// Loaded TLS settings. The PEM texts are kept so any front end (HTTP here,
// gRPC later) can build its own context from them.
struct TLSConfig {
  std::string cert_pem;  // the certificate chain
  std::string key_pem;
  TLSVersion min_version = TLSVersion::kTLS13;
  // When set, client certificates are required and verified against it.
  std::string client_ca_pem;
  bool require_client_cert = false;
};

// The settings for both front ends: the key pair of cert_file and key_file
// ("load server TLS identity: %w"), TLS 1.3 minimum; with a client CA file
// ("read client CA: %w"; "client CA contains no certificates" when it holds
// no PEM certificate) client certificates are required and verified.
Result<TLSConfig> ServerTLSConfig(const std::string& cert_file, const std::string& key_file,
                                  const std::string& client_ca_file);

// The settings of the HTTP listener: ServerTLSConfig when a client CA file
// is given; otherwise the key pair alone with TLS 1.2 as the minimum (the
// library defaults, made explicit). Without a client CA file a key pair
// error comes unprefixed ("open x: no such file or directory"), as the
// listener itself reports it under "serve HTTP: ".
Result<TLSConfig> HTTPTLSConfig(const std::string& cert_file, const std::string& key_file,
                                const std::string& client_ca_file);

// The files a TLS identity is read from.
enum class TLSFile { kCert, kKey, kClientCA };

// A file that cannot serve, and why, in words that follow its path: "is
// not set", "cannot be read: no such file or directory", "holds no PEM
// certificate", "holds no PEM private key", "is not the key of the
// certificate".
struct TLSFileProblem {
  TLSFile file;
  std::string reason;
};

// Reads the files the two functions above will read and checks what they
// will: a certificate in cert_file, a private key in key_file that belongs
// to it and, when client_ca_file is not empty, a certificate in that. The
// first problem in that order; nullopt when there is none. A start checks
// the files with it before it announces anything, so a missing file is
// named with its setting instead of failing the listener later.
std::optional<TLSFileProblem> CheckTLSFiles(const std::string& cert_file, const std::string& key_file,
                                            const std::string& client_ca_file);

}  // namespace brindlow::api
