#include "api/grpc/auth.h"

#include "base/strings.h"
#include "front/api_keys.h"

namespace brindlow::api {

namespace {

std::string_view View(grpc::string_ref s) { return std::string_view(s.data(), s.size()); }

// The first value of the entry named key (lower case), compared in any case.
const grpc::string_ref* FirstValue(const GRPCMetadata& metadata, std::string_view key) {
  for (const auto& [name, value] : metadata) {
    if (EqualFoldAscii(View(name), key)) return &value;
  }
  return nullptr;
}

}  // namespace

std::string GRPCAuthKeyFromMetadata(const GRPCMetadata& metadata) {
  if (const grpc::string_ref* key = FirstValue(metadata, "x-api-key")) return std::string(TrimSpace(View(*key)));
  const grpc::string_ref* auth = FirstValue(metadata, "authorization");
  if (auth == nullptr) return "";
  std::string_view value = TrimSpace(View(*auth));
  constexpr std::string_view kBearer = "bearer ";
  if (value.size() < kBearer.size() || !EqualFoldAscii(value.substr(0, kBearer.size()), kBearer)) return "";
  return std::string(TrimSpace(value.substr(kBearer.size())));
}

grpc::Status AuthorizeGRPCCall(bool required, std::string_view current_key, const GRPCMetadata* metadata,
                               std::string_view method) {
  if (!required || method == kGRPCHealthMethod) return grpc::Status::OK;
  if (metadata == nullptr) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing credentials");
  if (!front::ValidateAPIKey(GRPCAuthKeyFromMetadata(*metadata), current_key)) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unauthorized");
  }
  return grpc::Status::OK;
}

}  // namespace brindlow::api
