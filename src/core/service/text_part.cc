// The text index as a part of the write path, and the token build over the
// stored vectors.
#include "core/service/internal/text_part.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/service/internal/metadata_part.h"
#include "core/storage/vector_id_page.h"

namespace brindlow::core {

void TextPart::IndexIDsLocked(std::span<const std::string_view> ids) {
  if (!feeding_.load()) return;
  // The vector keeps its metadata across a plain re-add, so the document
  // is its ID together with that metadata, not the ID alone.
  std::shared_lock lock(metadata_.mu());
  for (std::string_view id : ids) index_.AddDocument(id, metadata_.FindLocked(id));
}

Error TextPart::Commit(const WriteBatch* batch, WriteRecord&) {
  if (batch == nullptr || !feeding_.load()) return {};
  std::vector<std::string_view> ids;
  ids.reserve(batch->size());
  for (size_t i = 0; i < batch->size(); i++) ids.push_back(batch->id(i));
  IndexIDsLocked(ids);
  return {};
}

void TextPart::AfterUndo(const WriteRecord& rec) {
  if (!rec.store_written || !feeding_.load()) return;
  std::unique_lock lock(metadata_.mu());
  for (const auto& [id, prev] : rec.written) {
    if (!prev) index_.Add(id, {});
  }
}

void TextPart::Ensure() {
  std::call_once(once_, [&] {
    // The feeders start with the build, so a write made while it runs
    // reaches the index either way (adding a document twice is harmless).
    {
      std::lock_guard lock(core_.write_mu);
      feeding_ = true;
    }
    std::vector<std::string> ids;
    (void)WalkVectorIDs(store_.store(), [&](std::string_view id) {
      ids.emplace_back(id);
      return true;
    });
    for (const std::string& id : ids) {
      // The store is asked without the metadata lock: filtered scans take
      // it inside the store's walks, and the other order would invert
      // theirs. A removal from the store counts itself before it takes the
      // metadata lock to drop the text, so a count seen to move under the
      // lock means the look may be stale and is taken again; a removal not
      // yet counted drops the text after this.
      std::shared_lock lock(metadata_.mu(), std::defer_lock);
      bool stored = false;
      for (;;) {
        const uint64_t seen = store_.removals();
        stored = store_.Holds(id);
        if (!stored) break;
        lock.lock();
        if (store_.removals() == seen) break;
        lock.unlock();
      }
      if (!stored) continue;
      const Metadata* md = metadata_.FindLocked(id);
      index_.AddDocument(id, md);
      index_.AddMetadata(id, md != nullptr ? *md : Metadata());
    }
    ready_ = true;
  });
}

}  // namespace brindlow::core
