/*
 * Grants locks per ID: any number of shared holders, or one exclusive owner, tracked in one table
 * under one mutex. Exclusive and Shared first wait until no owner claims any requested ID.
 * Exclusive then stamps a fresh owner on each ID and waits for the shared holders already there to
 * leave, while new requests wait on the owner. IDHold gives its IDs back through Release; Park
 * keeps them owned but marks them parked, so requests touching them return settle_first instead of
 * waiting.
 */
#include "core/shard/internal/id_locks.h"

#include <algorithm>
#include <vector>

namespace brindlow::core::shard_internal {
namespace {

// Each ID once, in a stable order.
std::vector<std::string_view> Unique(std::span<const std::string_view> ids) {
  std::vector<std::string_view> out(ids.begin(), ids.end());
  // Sorting puts duplicates side by side for unique: {b, a, b} becomes {a, b}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The table's lookups take absl's string view.
absl::string_view Key(std::string_view id) { return absl::string_view(id.data(), id.size()); }

std::vector<std::string> Owned(const std::vector<std::string_view>& ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace

IDHold& IDHold::operator=(IDHold&& other) noexcept {
  if (this != &other) {
    // The hold being overwritten gives its IDs back first, or they would stay claimed.
    Release();
    // Nulling the source makes its own Release do nothing.
    locks_ = std::exchange(other.locks_, nullptr);
    exclusive_ = other.exclusive_;
    ids_ = std::move(other.ids_);
  }
  return *this;
}

void IDHold::Release() {
  if (locks_ == nullptr) return;
  locks_->Release(*this, false);
  locks_ = nullptr;
  ids_.clear();
}

IDHold IDHold::Park() {
  if (locks_ == nullptr || !exclusive_) {
    Release();
    return IDHold();
  }
  // Parking keeps the owner set; a later plain Release of the returned hold clears owner and
  // parked together.
  locks_->Release(*this, true);
  return IDHold(std::exchange(locks_, nullptr), true, std::move(ids_));
}

IDLocks::Acquired IDLocks::Exclusive(std::span<const std::string_view> ids) {
  const std::vector<std::string_view> unique = Unique(ids);
  std::unique_lock lock(mu_);
  // Claim them once no other batch has any of them.
  if (!WaitUnclaimed(lock, unique)) return Acquired{.hold = IDHold(), .settle_first = true};
  // Pre-increment keeps owners above zero, which marks an unclaimed entry.
  const uint64_t owner = ++last_owner_;
  // The owner is set before waiting on shared holders, so new Shared calls block in WaitUnclaimed
  // meanwhile.
  for (std::string_view id : unique) table_.try_emplace(std::string(id)).first->second.owner = owner;
  // Then the plain writes already running on them end; new ones wait.
  auto running = [&] {
    return std::any_of(unique.begin(), unique.end(),
                       [&](std::string_view id) { return table_.find(Key(id))->second.shared > 0; });
  };
  if (running()) {
    waiting_++;
    cv_.wait(lock, [&] { return !running(); });
    waiting_--;
  }
  return Acquired{.hold = IDHold(this, true, Owned(unique))};
}

IDLocks::Acquired IDLocks::Shared(std::span<const std::string_view> ids) {
  const std::vector<std::string_view> unique = Unique(ids);
  std::unique_lock lock(mu_);
  if (!WaitUnclaimed(lock, unique)) return Acquired{.hold = IDHold(), .settle_first = true};
  for (std::string_view id : unique) table_.try_emplace(std::string(id)).first->second.shared++;
  return Acquired{.hold = IDHold(this, false, Owned(unique))};
}

bool IDLocks::WaitUnclaimed(std::unique_lock<std::mutex>& lock, const std::vector<std::string_view>& ids) {
  for (;;) {
    bool claimed = false;
    for (std::string_view id : ids) {
      auto it = table_.find(Key(id));
      if (it == table_.end() || it->second.owner == 0) continue;
      // A parked claim ends only by settling it, so waiting here could last forever.
      if (it->second.parked) return false;
      claimed = true;
      break;
    }
    if (!claimed) return true;
    waiting_++;
    // Release notifies all waiters; the whole scan repeats because any ID may have changed.
    cv_.wait(lock);
    waiting_--;
  }
}

void IDLocks::Release(const IDHold& hold, bool park) {
  std::lock_guard lock(mu_);
  for (const std::string& id : hold.ids_) {
    auto it = table_.find(Key(id));
    if (it == table_.end()) continue;
    Entry& e = it->second;
    if (!hold.exclusive_) {
      e.shared--;
    } else if (park) {
      e.parked = true;
    } else {
      e.owner = 0;
      e.parked = false;
    }
    // An entry lives only while shared or owned, keeping the table to IDs in use.
    if (e.shared == 0 && e.owner == 0) table_.erase(it);
  }
  if (waiting_ > 0) cv_.notify_all();
}

size_t IDLocks::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace brindlow::core::shard_internal
