/*
 * Gets the API key a gRPC call presents and decides whether the call may go on. An x-api-key entry
 * wins over a bearer credential in authorization. AuthorizeGRPCCall skips the check when it is not
 * required or for the health method, and otherwise validates the extracted key against the current
 * one.
 */
#include "api/grpc/auth.h"

#include "base/strings.h"
#include "front/api_keys.h"

namespace brindlow::api {

namespace {

// The first value of the entry named key (lower case), compared in any case.
const std::string_view* FirstValue(const GRPCMetadata& metadata, std::string_view key) {
  for (const auto& [name, value] : metadata) {
    if (EqualFoldAscii(name, key)) return &value;
  }
  return nullptr;
}

}  // namespace

std::string GRPCAuthKeyFromMetadata(const GRPCMetadata& metadata) {
  if (const std::string_view* key = FirstValue(metadata, "x-api-key")) return std::string(TrimSpace(*key));
  const std::string_view* auth = FirstValue(metadata, "authorization");
  if (auth == nullptr) return "";
  std::string_view value = TrimSpace(*auth);
  constexpr std::string_view kBearer = "bearer ";
  // "bearer " is compared in any case; a shorter value, such as a trimmed "Bearer" alone, yields
  // an empty key.
  if (value.size() < kBearer.size() || !EqualFoldAscii(value.substr(0, kBearer.size()), kBearer)) return "";
  return std::string(TrimSpace(value.substr(kBearer.size())));
}

GRPCStatus AuthorizeGRPCCall(bool required, std::string_view current_key, const GRPCMetadata* metadata,
                               std::string_view method) {
  if (!required || method == kGRPCHealthMethod) return GRPCStatus();
  if (metadata == nullptr) return GRPCStatus(GRPCCode::kUnauthenticated, "missing credentials");
  if (!front::ValidateAPIKey(GRPCAuthKeyFromMetadata(*metadata), current_key)) {
    return GRPCStatus(GRPCCode::kUnauthenticated, "unauthorized");
  }
  return GRPCStatus();
}

}  // namespace brindlow::api
