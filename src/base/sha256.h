// SHA-256 through OpenSSL's EVP interface: the digest of manifests, payloads
// and log tails.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brindlow {

using Sha256Sum = std::array<uint8_t, 32>;

// A streamed SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The 32 digest bytes of everything given so far. Ends the stream: call
  // Sum or HexDigest once.
  Result<Sha256Sum> Sum();
  // The digest as 64 lowercase hexadecimal digits. Ends the stream.
  Result<std::string> HexDigest();

 private:
  EVP_MD_CTX* ctx_;
  bool failed_ = false;
};

// The digest of data in one call.
Result<Sha256Sum> Sha256Of(std::string_view data);
// 64 lowercase hexadecimal digits of a digest.
std::string HexSha256(const Sha256Sum& sum);

}  // namespace brindlow
