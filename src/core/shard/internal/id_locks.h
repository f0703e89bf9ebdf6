// IDLocks: keeps the writers of one ID apart where a batch across shards
// may have to undo its writes. Such a batch reads what its IDs hold, writes
// them, and on a failure (or at the next open, after a crash) puts back what
// it read; a write that another client made to one of those IDs in between
// would be undone with it. So the batch holds its IDs alone (Exclusive) from
// before it reads them until its intent is cleared or put back; every other
// write holds its IDs shared, for as long as it writes, so that plain writes
// never wait for one another, only for such a batch.
//
// A batch whose put-back failed leaves its IDs parked: they stay held until
// the layout settles the intent, and a writer that meets a parked ID is told
// to settle first instead of waiting for nobody.
//
// Each acquisition takes all of its IDs at once or none, and a batch claims
// its IDs as soon as no other batch has them, then waits only for the plain
// writes already running on them: no acquisition waits while it holds
// anything another one waits for, so there is no deadlock, and a stream of
// plain writes to a hot ID cannot keep a batch out for ever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/shard/sharded_service.h"

namespace brindlow::core::shard_internal {

class IDLocks;

// What an acquisition of IDLocks holds; released when it ends (or parked).
class IDHold {
 public:
  IDHold() = default;
  IDHold(IDHold&& other) noexcept
      : locks_(std::exchange(other.locks_, nullptr)), exclusive_(other.exclusive_), ids_(std::move(other.ids_)) {}
  IDHold& operator=(IDHold&& other) noexcept;
  IDHold(const IDHold&) = delete;
  IDHold& operator=(const IDHold&) = delete;
  ~IDHold() { Release(); }

  // Gives the IDs up now.
  void Release();
  // An exclusive hold's IDs stay held, by nobody running, until the
  // returned hold (kept with the unsettled intent) is released.
  IDHold Park();

 private:
  friend class IDLocks;
  IDHold(IDLocks* locks, bool exclusive, std::vector<std::string> ids)
      : locks_(locks), exclusive_(exclusive), ids_(std::move(ids)) {}

  IDLocks* locks_ = nullptr;
  bool exclusive_ = false;
  std::vector<std::string> ids_;  // each once
};

class IDLocks {
 public:
  // The outcome of an acquisition.
  struct Acquired {
    IDHold hold;
    // Some ID is parked by an unsettled batch: nothing is held; settle,
    // then ask again.
    bool settle_first = false;
  };

  // Holds ids (duplicates allowed) alone, once no other exclusive or parked
  // hold has any of them and the shared holds on them have ended.
  Acquired Exclusive(std::span<const std::string_view> ids);
  // Holds ids shared, once no exclusive hold claims any of them.
  Acquired Shared(std::span<const std::string_view> ids);
  Acquired Shared(std::string_view id) { return Shared(std::span<const std::string_view>(&id, 1)); }

  // Acquisitions waiting now (tests wait for a writer to be held up).
  size_t waiting() const;

 private:
  struct Entry {
    uint32_t shared = 0;  // plain writes running
    uint64_t owner = 0;   // the batch that claimed or holds it; 0: none
    bool parked = false;
  };
  using Table = absl::flat_hash_map<std::string, Entry>;

  friend class IDHold;
  // Waits until no batch claims any of ids; false, at once, when one of
  // them is parked.
  bool WaitUnclaimed(std::unique_lock<std::mutex>& lock, const std::vector<std::string_view>& ids);
  // Gives up hold's IDs, or parks them.
  void Release(const IDHold& hold, bool park);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Table table_;  // only IDs someone holds
  size_t waiting_ = 0;
  uint64_t last_owner_ = 0;
};

// A batch whose put-back failed: its intent's slot, and its IDs, parked
// until the intent is settled.
struct UnsettledBatch {
  size_t slot = 0;
  IDHold ids;
};

// What the module's tests reach inside a layout.
struct LayoutInternals {
  static const IDLocks& Locks(const ShardedService& layout) { return *layout.id_locks_; }
};

}  // namespace brindlow::core::shard_internal
