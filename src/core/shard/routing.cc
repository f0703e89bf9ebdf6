// Routing of public IDs to shards, and the durable shard IDs it hashes.
#include <set>

#include "base/strings.h"
#include "core/shard/sharded_service.h"

namespace brindlow::core {

Error ValidateShardIDs(const std::vector<std::string>& shard_ids) {
  if (shard_ids.empty()) {
    return Error::New(ErrorCode::kInvalidArgument, "at least one durable shard ID is required");
  }
  std::set<std::string_view> seen;
  for (const std::string& id : shard_ids) {
    // Only the blank test trims: the ID is kept and hashed as written.
    if (IsBlank(id)) return Error::New(ErrorCode::kInvalidArgument, "durable shard ID is required");
    if (!seen.insert(id).second) return Error::New(ErrorCode::kInvalidArgument, "durable shard IDs must be unique");
  }
  return {};
}

uint64_t StableFNV64(std::string_view value) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : value) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t RendezvousScoreHashes(uint64_t key_hash, uint64_t shard_hash) {
  uint64_t x = key_hash ^ shard_hash;
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

int ShardedService::ShardForID(std::string_view id) const {
  // One shard owns every ID under either routing; no hash needed.
  if (shards_.size() <= 1) return 0;
  const uint64_t key = StableFNV64(id);
  if (routing_ == ShardRouting::kRendezvous && shard_hashes_.size() == shards_.size()) {
    size_t best = 0;
    uint64_t best_score = RendezvousScoreHashes(key, shard_hashes_[0]);
    // Equal scores keep the lower index.
    for (size_t i = 1; i < shard_hashes_.size(); i++) {
      const uint64_t score = RendezvousScoreHashes(key, shard_hashes_[i]);
      if (score > best_score) {
        best = i;
        best_score = score;
      }
    }
    return static_cast<int>(best);
  }
  return static_cast<int>(key % shards_.size());
}

}  // namespace brindlow::core
