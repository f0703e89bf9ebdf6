// The paged copy: pages of the source's listing, bucketed by target shard
// and written in chunks of kMigrationPageSize per shard, with a checkpoint
// record after every page.
#include <algorithm>
#include <iterator>

#include "base/env.h"
#include "base/file_util.h"
#include "base/memory_release.h"
#include "core/shard/internal/migration_common.h"
#include "core/shard/migration.h"
#include "core/shard/reshard_checkpoint.h"

namespace brindlow::core {
namespace {

using migration_internal::CheckpointDir;
using migration_internal::DropHeldCopies;

// The vectors waiting for one target shard, oldest first. The first
// `recheck` of them may already be in the shard (written by an interrupted
// run) and are written idempotently.
struct Bucket {
  std::vector<index::Vector> vectors;
  size_t recheck = 0;
};

class PagedCopy {
 public:
  PagedCopy(ShardedService& source, ShardedService& target) : source_(source), target_(target) {
    buckets_.resize(target.shards().size());
  }

  Error Run() {
    const int64_t page_size = MigrationPageLimit(source_, kMigrationPageSize);
    const std::string dir = CheckpointDir();
    std::string path;
    bool recheck_all = false;
    ReshardCheckpoint record;
    record.version = 1;
    record.migration_id = std::string(kPagedMigrationID);
    record.source_generation = 1;
    record.state = std::string(kReshardStateCopying);
    if (!dir.empty()) {
      path = JoinPath(dir, kPagedCheckpointFile);
      Result<ReshardCheckpoint> loaded = LoadReshardCheckpoint(path);
      if (loaded.ok() && loaded->state != kReshardStateComplete) record = std::move(*loaded);
      // A fresh copy over a completed one finds the target holding it all.
      recheck_all = loaded.ok() && loaded->state == kReshardStateComplete;
    }
    // With records kept, an earlier run may have written the first page
    // before it could save: that page is written idempotently.
    bool first_page = !dir.empty();
    std::string cursor = record.cursor;
    for (;;) {
      Result<ListVectorsPage> page = source_.ListVectorsPageChecked({cursor, page_size, false});
      if (!page.ok()) return Wrap(page.error(), "read migration page");
      if (page->vectors.empty()) return Finish(path, record, cursor);
      const size_t n = page->vectors.size();
      for (index::Vector& v : page->vectors) {
        Bucket& b = buckets_[target_.ShardForID(v.id)];
        b.vectors.push_back(std::move(v));
        if (first_page || recheck_all) b.recheck++;
      }
      first_page = false;
      if (Error err = Flush(/*full_only=*/true); !err.ok()) return Wrap(err, "paged migration");
      if (!path.empty()) {
        record.cursor = page->next_cursor;
        record.vectors_copied += n;
        if (Error err = SaveReshardCheckpoint(path, record); !err.ok()) return err;
      }
      if (page->next_cursor.empty()) return Finish(path, record, record.cursor);
      cursor = std::move(page->next_cursor);
    }
  }

 private:
  Error Finish(const std::string& path, ReshardCheckpoint& record, const std::string& cursor) {
    if (Error err = Flush(/*full_only=*/false); !err.ok()) return err;
    if (path.empty()) return {};
    record.cursor = cursor;
    record.state = std::string(kReshardStateComplete);
    return SaveReshardCheckpoint(path, record);
  }

  // The target's fan-out width, 2 above 4, unless the setting says otherwise.
  int64_t WriteWidth() const {
    int64_t width = target_.fanout_concurrency();
    if (width <= 0) width = 1;
    if (width > 4) width = 2;
    return PositiveEnvInt(kReshardMigrationParallelismEnv, width);
  }

  // A full-only flush writes exactly kMigrationPageSize vectors of every
  // bucket holding that many; otherwise every bucket is emptied.
  Error Flush(bool full_only) {
    const size_t chunk = static_cast<size_t>(kMigrationPageSize);
    std::vector<std::vector<index::Vector>> taken(buckets_.size());
    std::vector<size_t> recheck(buckets_.size(), 0);
    for (size_t i = 0; i < buckets_.size(); i++) {
      Bucket& b = buckets_[i];
      if (b.vectors.empty() || (full_only && b.vectors.size() < chunk)) continue;
      const size_t take = full_only ? chunk : b.vectors.size();
      taken[i].assign(std::make_move_iterator(b.vectors.begin()), std::make_move_iterator(b.vectors.begin() + take));
      b.vectors.erase(b.vectors.begin(), b.vectors.begin() + take);
      recheck[i] = std::min(take, b.recheck);
      b.recheck -= recheck[i];
    }
    Error err = target_.ParallelShardsLimit(WriteWidth(), [&](size_t i, VectorService& shard) -> Error {
      std::vector<index::Vector>& vectors = taken[i];
      if (vectors.empty()) return {};
      if (recheck[i] > 0) {
        std::vector<index::Vector> head(std::make_move_iterator(vectors.begin()),
                                        std::make_move_iterator(vectors.begin() + recheck[i]));
        Result<std::vector<index::Vector>> kept = DropHeldCopies(shard, std::move(head));
        if (!kept.ok()) return kept.error();
        kept->insert(kept->end(), std::make_move_iterator(vectors.begin() + recheck[i]),
                     std::make_move_iterator(vectors.end()));
        vectors = std::move(*kept);
      }
      return AddVectorsToShardPreservingMetadata(shard, vectors);
    });
    taken.clear();
    taken.shrink_to_fit();
    ReleaseFreedMemory();
    return err;
  }

  ShardedService& source_;
  ShardedService& target_;
  std::vector<Bucket> buckets_;
};

}  // namespace

// The paged copy after the native copy, when the layouts do not allow that.
Error MigratePaged(ShardedService& source, ShardedService& target, MigrationCopyReport* report) {
  MigrationCopyReport local;
  if (report == nullptr) report = &local;
  *report = {};
  Error err = MigratePaged32(source, target, report);
  if (!err.Is(ErrNativeMigrationUnsupported)) return err;
  *report = {};
  return PagedCopy(source, target).Run();
}

}  // namespace brindlow::core
