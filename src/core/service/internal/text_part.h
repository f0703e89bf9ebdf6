// The text index of a shard (internal/full_text_index.h) as a part of its
// write path. The exact pairs follow the metadata from the start; the token
// half is built from every stored vector on the first text query, and fed
// after the log from then on, so that an undo never has text to take back
// except what a running build found in the store meanwhile.
//
// The index guards itself; the metadata lock orders the build's look at an
// ID with a write's change of it (lock order: the core's write lock, the
// metadata lock, the index's own lock).
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string_view>

#include "core/service/internal/full_text_index.h"
#include "core/service/internal/shard_core.h"
#include "core/service/internal/store_part.h"
#include "core/service/internal/write_path.h"

namespace brindlow::core {

class MetadataPart;

class TextPart final : public Component {
 public:
  // metadata may be a part built after this one: it is only bound here.
  TextPart(ShardCore& core, StorePart& store, MetadataPart& metadata)
      : core_(core), store_(store), metadata_(metadata) {}
  TextPart(const TextPart&) = delete;
  TextPart& operator=(const TextPart&) = delete;

  const FullTextIndex& index() const { return index_; }
  FullTextIndex& index() { return index_; }
  // The token half is being built or kept: writes feed it.
  bool feeding() const { return feeding_.load(); }
  bool ready() const { return ready_.load(); }

  // Builds the token half from every stored vector, once; other callers
  // wait for a running build. Writes made meanwhile reach the index too.
  // Takes the write lock for a moment: not for callers holding it.
  void Ensure();
  // Gives the added vectors to the token half once it is being built, each
  // with its current metadata; write lock held.
  void IndexIDsLocked(std::span<const std::string_view> ids);

  Error Commit(const WriteBatch* batch, WriteRecord& rec) override;
  // A running token build may have met a new vector in the store before
  // its removal; its tokens go too (the metadata lock orders this after
  // the build's look at that ID). Exact pairs follow the metadata, which
  // the ingest did not touch.
  void AfterUndo(const WriteRecord& rec) override;

 private:
  ShardCore& core_;
  StorePart& store_;
  MetadataPart& metadata_;

  FullTextIndex index_;
  std::once_flag once_;
  std::atomic<bool> feeding_{false};  // set under the write lock when the build starts
  std::atomic<bool> ready_{false};
};

}  // namespace brindlow::core
