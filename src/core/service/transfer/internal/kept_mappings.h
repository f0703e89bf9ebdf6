// The public IDs that running exports still need after their cut.
//
// A delete drops a vector's mapping as it is applied, but an export that
// took its cut before the delete may still meet the vector: in the tail it
// copied, in a segment it has not walked yet, or in a segment that a
// compaction or an index rebuild has since replaced, where the delete
// leaves no tombstone. Such a vector is sent (its delete follows the cut's
// offset in the delta log, which the receiver replays), so the export must
// find the public ID it had at the cut. Each export pins a KeptMappings at
// its cut; every mapping removed while it is pinned is kept there until the
// export lets go. Memory is bounded by the deletes during the export.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace brindlow::core {

// The pairs removed since one export's cut.
class KeptMappings {
 public:
  // The public ID internal_id had when its mapping was first removed after
  // the cut, into *id; false when it was not removed since.
  bool Find(int64_t internal_id, std::string* id) const;

 private:
  friend class MappingKeeper;
  void Keep(int64_t internal_id, std::string_view id);

  // Set once the first pair is in: until then a lookup costs one load.
  std::atomic<bool> any_{false};
  mutable std::mutex mu_;
  absl::flat_hash_map<int64_t, std::string> pairs_;  // guarded by mu_
};

// The service's exports in flight and the pairs removed while they run.
// Shared with the pins it hands out, which may outlive the service (a
// sealed replay does).
class MappingKeeper : public std::enable_shared_from_this<MappingKeeper> {
 public:
  // Registers an export: every mapping removed from now on is kept for it
  // until the last copy of the returned pointer goes. An exact cut pins
  // under the lock that orders the shard's writes.
  std::shared_ptr<const KeptMappings> Pin();
  // Called before a mapping is removed. Always under mu_, so that a pin
  // and a removal are ordered one way or the other even where the pin is
  // taken without the shard's write lock.
  void BeforeRemove(int64_t internal_id, std::string_view id);

 private:
  void Unpin(const KeptMappings* kept);

  std::mutex mu_;
  std::vector<KeptMappings*> pinned_;  // guarded by mu_
};

}  // namespace brindlow::core
