/*
 * Wraps an OpenSSL EVP digest context. Any failing step sets failed_; after that, Update does
 * nothing and Sum reports an error. Sum sets failed_ even on success, so the context is finalized
 * only once.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace brindlow {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(const void* data, size_t n) {
  if (!failed_ && EVP_DigestUpdate(ctx_, data, n) != 1) failed_ = true;
}

Result<Sha256Sum> Sha256::Sum() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Checking len against 32 keeps the copy below from reading past the digest.
  if (failed_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1 || len != 32) {
    failed_ = true;
    return Error::New(ErrorCode::kInternal, "sha256: digest failed");
  }
  failed_ = true;  // the stream has ended
  Sha256Sum out;
  for (size_t i = 0; i < out.size(); i++) out[i] = md[i];
  return out;
}

Result<std::string> Sha256::HexDigest() {
  Result<Sha256Sum> sum = Sum();
  if (!sum.ok()) return sum.error();
  return HexSha256(*sum);
}

Result<Sha256Sum> Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Sum();
}

std::string HexSha256(const Sha256Sum& sum) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex(64, '0');
  // Each byte gives two digits, high nibble first, so 0xA5 becomes "a5".
  for (size_t i = 0; i < sum.size(); i++) {
    hex[2 * i] = kHexDigits[sum[i] >> 4];
    hex[2 * i + 1] = kHexDigits[sum[i] & 0xF];
  }
  return hex;
}

}  // namespace brindlow
