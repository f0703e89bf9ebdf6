// StructuredFilter::Match: the one predicate form of a structured filter,
// shared by the service's own scan, the front ends and any service that
// filters only by predicate.
#include <algorithm>

#include "base/strings.h"
#include "base/unicode.h"
#include "core/service/vector_service.h"

namespace brindlow::core {

std::string NormalizeTextQuery(std::string_view text_query) { return UnicodeLower(TrimSpace(text_query)); }

bool StructuredFilter::Match(const VectorView& v) const {
  // Lowering the query costs nothing when there is none.
  if (text_query.empty()) return MatchNormalized(v, {});
  return MatchNormalized(v, NormalizeTextQuery(text_query));
}

bool StructuredFilter::MatchNormalized(const VectorView& v, std::string_view query) const {
  if (!ids.empty() && ids.find(v.id) == ids.end()) return false;
  for (const auto& [key, want] : metadata) {
    if (v.metadata == nullptr) return false;
    auto it = v.metadata->find(key);
    const std::string_view have = it == v.metadata->end() ? std::string_view() : std::string_view(it->second);
    if (have != want) return false;
  }
  // A query of blanks only is empty here, and every text contains it.
  if (query.empty()) return true;
  auto contains = [query](std::string_view text) {
    return UnicodeLower(text).find(query) != std::string::npos;
  };
  if (contains(v.id)) return true;
  if (v.metadata == nullptr) return false;
  return std::any_of(v.metadata->begin(), v.metadata->end(),
                     [&](const auto& kv) { return contains(kv.first) || contains(kv.second); });
}

}  // namespace brindlow::core
