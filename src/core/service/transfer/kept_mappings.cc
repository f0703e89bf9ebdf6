/*
 * Pin registers each new KeptMappings under the keeper's mutex, and the pin's deleter unregisters
 * it. BeforeRemove copies each removed pair into every registered one. So a KeptMappings gathers
 * exactly the pairs removed between its Pin and its last release.
 */
#include "core/service/transfer/internal/kept_mappings.h"

#include <algorithm>

namespace brindlow::core {

bool KeptMappings::Find(int64_t internal_id, std::string* id) const {
  // This acquire pairs with the release in Keep, so a pin that has kept nothing answers without
  // taking the lock.
  if (!any_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mu_);
  auto it = pairs_.find(internal_id);
  if (it == pairs_.end()) return false;
  id->assign(it->second);
  return true;
}

void KeptMappings::Keep(int64_t internal_id, std::string_view id) {
  std::lock_guard lock(mu_);
  // The first removal after the cut holds the cut's pair; a later one is
  // of a mapping made after the cut.
  pairs_.try_emplace(internal_id, id);
  any_.store(true, std::memory_order_release);
}

std::shared_ptr<const KeptMappings> MappingKeeper::Pin() {
  // The deleter holds the keeper alive, so Unpin works even after the service is gone.
  // shared_from_this requires the keeper to be owned by a shared_ptr.
  auto kept = std::shared_ptr<KeptMappings>(new KeptMappings(), [keeper = shared_from_this()](KeptMappings* k) {
    keeper->Unpin(k);
    delete k;
  });
  std::lock_guard lock(mu_);
  pinned_.push_back(kept.get());
  return kept;
}

void MappingKeeper::Unpin(const KeptMappings* kept) {
  std::lock_guard lock(mu_);
  auto it = std::find(pinned_.begin(), pinned_.end(), kept);
  if (it != pinned_.end()) pinned_.erase(it);
}

void MappingKeeper::BeforeRemove(int64_t internal_id, std::string_view id) {
  std::lock_guard lock(mu_);
  for (KeptMappings* kept : pinned_) kept->Keep(internal_id, id);
}

}  // namespace brindlow::core
