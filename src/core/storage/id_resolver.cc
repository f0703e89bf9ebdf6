/*
 * Gives IDResolverBase its answers for the optional resolver operations: each one ignores its
 * arguments, changes nothing and returns a kUnimplemented error naming that operation.
 */
#include "core/storage/id_resolver.h"

namespace brindlow::core {
namespace {

// For operation "Restore" the text reads "id resolver: Restore not offered".
Error NotOffered(std::string_view operation) {
  return Error::New(ErrorCode::kUnimplemented, "id resolver: " + std::string(operation) + " not offered");
}

}  // namespace

Result<std::optional<int64_t>> IDResolverBase::LookupExternalID(std::string_view) const {
  return NotOffered("LookupExternalID");
}

Error IDResolverBase::MergeIDMappings(std::span<const IDMappingEntry>) { return NotOffered("MergeIDMappings"); }

Result<std::vector<std::string>> IDResolverBase::MergeIDMappingsTracked(std::span<const IDMappingEntry>) {
  return NotOffered("MergeIDMappingsTracked");
}

Error IDResolverBase::Restore(const absl::flat_hash_map<std::string, int64_t>&) { return NotOffered("Restore"); }

Error IDResolverBase::RestoreEntries(std::span<const IDResolverEntry>) { return NotOffered("RestoreEntries"); }

// A failing snapshot returns the error instead of an empty list.
Result<std::vector<IDResolverEntry>> IDResolverBase::SnapshotSorted() const { return NotOffered("SnapshotSorted"); }

}  // namespace brindlow::core
