// MigrateTo, the comparison attempts, counting and the writes the copies
// share. The copies themselves: migration_paged.cc, migration_native.cc.
#include "core/shard/migration.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/env.h"
#include "core/shard/internal/fan_out.h"
#include "core/shard/internal/migration_common.h"
#include "core/shard/prebuilt_reshard.h"
#include "core/shard/vector_checksum.h"
#include "index/vector_index.h"

namespace brindlow::core {

using migration_internal::CheckpointDir;

namespace migration_internal {
namespace {

// The shard's copy of id with its metadata; nothing when it holds none.
Result<std::optional<index::Vector>> ReadHeld(VectorService& shard, const std::string& id) {
  Result<index::Vector> held = shard.GetVector(id);
  if (!held.ok()) {
    if (held.error().Is(index::ErrVectorNotFound)) return std::optional<index::Vector>();
    return held.error();
  }
  if (shard.Capabilities().Has(ServiceCapability::kMetadataRead)) {
    // A metadata read that fails leaves the copy without metadata: at worst
    // the vector is written again.
    Result<std::map<std::string, std::string>> metadata = shard.VectorMetadata(id);
    if (metadata.ok()) held->metadata = std::move(*metadata);
  }
  return std::optional<index::Vector>(std::move(*held));
}

// Whether the shard holds exactly want (checksums equal); a differing copy
// is deleted.
Result<bool> HeldAsIs(VectorService& shard, const index::Vector& want) {
  Result<std::optional<index::Vector>> held = ReadHeld(shard, want.id);
  if (!held.ok()) return held.error();
  if (!held->has_value()) return false;
  Result<Sha256Sum> have_sum = VectorChecksum(std::span(&**held, 1));
  Result<Sha256Sum> want_sum = VectorChecksum(std::span(&want, 1));
  if (!have_sum.ok()) return have_sum.error();
  if (!want_sum.ok()) return want_sum.error();
  if (*have_sum == *want_sum) return true;
  if (Error err = shard.DeleteVector(want.id); !err.ok() && !err.Is(index::ErrVectorNotFound)) return err;
  return false;
}

}  // namespace

std::string CheckpointDir() { return LookupEnv(kReshardCheckpointDirEnv).value_or(""); }

Result<std::vector<index::Vector>> DropHeldCopies(VectorService& shard, std::vector<index::Vector> vectors) {
  std::vector<index::Vector> out;
  out.reserve(vectors.size());
  for (index::Vector& v : vectors) {
    Result<bool> as_is = HeldAsIs(shard, v);
    if (!as_is.ok()) return as_is.error();
    if (!*as_is) out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<VectorBatch32>> DropHeldCopies32(VectorService& shard, std::vector<VectorBatch32> vectors) {
  std::vector<VectorBatch32> out;
  out.reserve(vectors.size());
  index::Vector want;
  for (VectorBatch32& v : vectors) {
    want.id = v.id;
    want.values.assign(v.values.begin(), v.values.end());
    Result<bool> as_is = HeldAsIs(shard, want);
    if (!as_is.ok()) return as_is.error();
    if (!*as_is) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace migration_internal

namespace {

// One layout's listing in ID order, a page at a time, metadata included.
class ListingCursor {
 public:
  ListingCursor(ShardedService& layout, int64_t page_size) : layout_(layout), page_size_(page_size) {}

  // The current vector, or null at the end.
  Result<index::Vector*> Peek() {
    while (pos_ >= page_.vectors.size() && !done_) {
      Result<ListVectorsPage> page = layout_.ListVectorsPageChecked({after_, page_size_, false});
      if (!page.ok()) return page.error();
      page_ = std::move(*page);
      pos_ = 0;
      // A cursor that does not move on would list the same page forever.
      if (page_.next_cursor.empty() || page_.next_cursor <= after_) {
        done_ = true;
      } else {
        after_ = page_.next_cursor;
      }
    }
    if (pos_ >= page_.vectors.size()) return static_cast<index::Vector*>(nullptr);
    return &page_.vectors[pos_];
  }
  void Next() { pos_++; }

 private:
  ShardedService& layout_;
  const int64_t page_size_;
  std::string after_;
  ListVectorsPage page_;
  size_t pos_ = 0;
  bool done_ = false;
};

// What one comparison pass changes in the target, written a batch at a
// time.
struct Differences {
  std::vector<index::Vector> missing;  // absent from the target or held otherwise
  std::vector<std::string> stale;      // of missing, the IDs the target holds otherwise
  std::vector<std::string> extra;      // held by the target, not by the source

  size_t size() const { return missing.size() + extra.size(); }

  // The extra and the stale copies are deleted first, since a shard
  // refuses an ID it holds; then the missing vectors are written.
  Error Write(ShardedService& target) {
    for (const std::vector<std::string>* ids : {&extra, &stale}) {
      for (const std::string& id : *ids) {
        if (Error err = target.DeleteVector(id); !err.ok() && !err.Is(index::ErrVectorNotFound)) {
          return Wrap(err, "migrate vectors");
        }
      }
    }
    if (Error err = AddVectorsPreservingMetadata(target, missing); !err.ok()) return Wrap(err, "migrate vectors");
    missing.clear();
    stale.clear();
    extra.clear();
    return {};
  }
};

// Whether every shard of layout reports a failed page read as an error: a
// shard that lists a failure as an empty page would have its vectors taken
// for deleted ones.
bool ListsChecked(const ShardedService& layout) {
  return std::all_of(layout.shards().begin(), layout.shards().end(), [](const ShardHandle& h) {
    return h.service->Capabilities().Has(ServiceCapability::kCheckedPage);
  });
}

// One pass of a comparison attempt: a merge join of both listings. The
// target takes what it lacks or holds otherwise, and loses what the source
// no longer holds (deleted while a copy without its changes ran), when the
// source's listing can be trusted to hold everything the source has.
Error CopyDifferences(ShardedService& source, ShardedService& target) {
  const int64_t page_size = MigrationPageLimit(source, kMigrationPageSize);
  const bool prune = ListsChecked(source);
  ListingCursor from(source, page_size), to(target, MigrationPageLimit(target, kMigrationPageSize));
  Differences diff;
  auto flush_full = [&]() -> Error {
    return static_cast<int64_t>(diff.size()) >= page_size ? diff.Write(target) : Error();
  };
  for (;;) {
    Result<index::Vector*> s = from.Peek();
    if (!s.ok()) return s.error();
    if (*s == nullptr) break;
    index::Vector& want = **s;
    bool held = false, same = false;
    for (;;) {
      Result<index::Vector*> t = to.Peek();
      if (!t.ok()) return t.error();
      if (*t == nullptr || (*t)->id > want.id) break;
      if ((*t)->id == want.id) {
        held = true;
        Result<Sha256Sum> have_sum = VectorChecksum(std::span(*t, 1));
        Result<Sha256Sum> want_sum = VectorChecksum(std::span(&want, 1));
        if (!have_sum.ok()) return have_sum.error();
        if (!want_sum.ok()) return want_sum.error();
        same = *have_sum == *want_sum;
        to.Next();
        break;
      }
      if (prune) diff.extra.push_back(std::move((*t)->id));
      to.Next();
    }
    if (!same) {
      if (held) diff.stale.push_back(want.id);
      diff.missing.push_back(std::move(want));
    }
    from.Next();
    if (Error err = flush_full(); !err.ok()) return err;
  }
  // What the target holds past the source's last vector.
  if (prune) {
    for (;;) {
      Result<index::Vector*> t = to.Peek();
      if (!t.ok()) return t.error();
      if (*t == nullptr) break;
      diff.extra.push_back(std::move((*t)->id));
      to.Next();
      if (Error err = flush_full(); !err.ok()) return err;
    }
  }
  if (diff.size() == 0) return {};
  return diff.Write(target);
}

struct LayoutSum {
  int64_t count = 0;
  Sha256Sum sum{};
};

// The count and checksum of a whole layout, streamed page by page.
Result<LayoutSum> SumLayout(ShardedService& layout) {
  ListingCursor cursor(layout, MigrationPageLimit(layout, kMigrationPageSize));
  VectorChecksummer hash;
  LayoutSum out;
  for (;;) {
    Result<index::Vector*> v = cursor.Peek();
    if (!v.ok()) return v.error();
    if (*v == nullptr) break;
    hash.Add(**v);
    out.count++;
    cursor.Next();
  }
  Result<Sha256Sum> sum = hash.Sum();
  if (!sum.ok()) return sum.error();
  out.sum = *sum;
  return out;
}

bool AnySourceHoldsMetadata(const ShardedService& source) {
  for (const ShardHandle& h : source.shards()) {
    ShardTransfer* facts = TransferOffering(*h.service, ShardTransferCapability::kShardFacts);
    if (facts != nullptr && facts->HoldsMetadata()) return true;
  }
  return false;
}

}  // namespace

Error MigrateTo(ShardedService* source, ShardedService* target, const MigrationOptions& options) {
  if (source == nullptr || target == nullptr || target->shards().empty()) return ErrMigrationLayoutsRequired;
  // The prebuilt reshard comes first; when the layouts do not qualify it
  // writes nothing and the copies follow.
  if (std::optional<Error> handled = MigratePrebuiltRendezvous(*source, *target, options)) return *handled;

  bool copy = !CheckpointDir().empty();
  if (!copy) {
    // A target whose listing cannot be read is not taken for empty.
    Result<ListVectorsPage> first = target->ListVectorsPageChecked({"", 1, false});
    if (!first.ok()) return first.error();
    copy = first->vectors.empty();
  }
  if (copy) {
    MigrationCopyReport report;
    if (Error err = MigratePaged(*source, *target, &report); !err.ok()) return err;
    Result<int64_t> have = CountVectorsChecked(*source);
    if (!have.ok()) return have.error();
    Result<int64_t> copied = CountVectorsChecked(*target);
    if (!copied.ok()) return copied.error();
    const bool proven = report.native && !report.resumed && report.caught_up && !AnySourceHoldsMetadata(*source);
    if (*have == *copied && proven) return {};
  }
  return MigrateByComparison(*source, *target);
}

Error MigrateByComparison(ShardedService& source, ShardedService& target) {
  for (int attempt = 0; attempt < kComparisonAttempts; attempt++) {
    if (Error err = CopyDifferences(source, target); !err.ok()) return err;
    Result<LayoutSum> from = SumLayout(source);
    if (!from.ok()) return from.error();
    Result<LayoutSum> to = SumLayout(target);
    if (!to.ok()) return to.error();
    if (from->count == to->count && from->sum == to->sum) return {};
  }
  return ErrMigrationDidNotConverge;
}

Error AddVectorsToShardPreservingMetadata(VectorService& shard, const std::vector<index::Vector>& vectors) {
  if (vectors.empty()) return {};
  const bool metadata_ingest = shard.Capabilities().Has(ServiceCapability::kMetadataIngest);
  std::vector<index::Vector> plain;
  plain.reserve(vectors.size());
  for (const index::Vector& v : vectors) {
    if (!v.metadata.empty() && metadata_ingest) {
      if (Error err = shard.AddVectorWithMetadata(v.id, v.values, v.metadata); !err.ok()) return err;
      continue;
    }
    plain.push_back(v);
  }
  if (plain.empty()) return {};
  return shard.AddVectors(plain);
}

Error AddVectorsPreservingMetadata(ShardedService& target, const std::vector<index::Vector>& vectors) {
  if (vectors.empty()) return {};
  std::vector<index::Vector> rest;
  rest.reserve(vectors.size());
  for (const index::Vector& v : vectors) {
    if (!v.metadata.empty()) {
      VectorService& shard = *target.shards()[target.ShardForID(v.id)].service;
      if (shard.Capabilities().Has(ServiceCapability::kMetadataIngest)) {
        if (Error err = shard.AddVectorWithMetadata(v.id, v.values, v.metadata); !err.ok()) return err;
        continue;
      }
    }
    rest.push_back(v);
  }
  if (rest.empty()) return {};
  return target.AddVectors(rest);
}

Result<int64_t> CountVectorsChecked(ShardedService& layout) {
  const std::vector<ShardHandle>& shards = layout.shards();
  const bool authoritative =
      !shards.empty() && std::all_of(shards.begin(), shards.end(), [](const ShardHandle& h) {
        ShardTransfer* transfer = h.service->Transfer();
        return h.service->Capabilities().Has(ServiceCapability::kVectorCount) && transfer != nullptr &&
               transfer->Capabilities().Has(ShardTransferCapability::kAuthoritativeCount);
      });
  if (!authoritative) return CountVectorsCheckedPaged(layout);
  std::atomic<int64_t> total{0};
  Error err = layout.ParallelShards([&](size_t, VectorService& shard) -> Error {
    Result<int64_t> n = shard.VectorCount();
    if (!n.ok()) return n.error();
    total.fetch_add(*n);
    return {};
  });
  if (!err.ok()) return err;
  return total.load();
}

Result<int64_t> CountVectorsCheckedPaged(ShardedService& layout) {
  const int64_t page_size = MigrationPageLimit(layout, kCountPageSize);
  int64_t total = 0;
  std::string after;
  for (;;) {
    Result<ListVectorsPage> page = layout.ListVectorsPageChecked({after, page_size, true});
    if (!page.ok()) return page.error();
    total += static_cast<int64_t>(page->vectors.size());
    if (page->next_cursor.empty() || page->next_cursor <= after) return total;
    after = std::move(page->next_cursor);
  }
}

int64_t CountVectors(ShardedService& layout) {
  Result<int64_t> n = CountVectorsChecked(layout);
  return n.ok() ? *n : 0;
}

int64_t MigrationPageLimit(const ShardedService& layout, int64_t requested) {
  int64_t limit = requested;
  for (const ShardHandle& h : layout.shards()) {
    ShardTransfer* transfer = h.service->Transfer();
    if (transfer == nullptr || !transfer->Capabilities().Has(ShardTransferCapability::kMigrationPageLimit)) continue;
    const int64_t m = transfer->MigrationPageLimit();
    if (m > 0) limit = std::min(limit, std::max<int64_t>(m - 1, 1));
  }
  return limit;
}

Error RunNativeMigrationSources(size_t sources, int64_t parallelism, const std::function<Error(size_t)>& migrate) {
  // The fan-out every other one uses: a thread the system refuses leaves
  // its sources to the caller and the threads that did start.
  return shard_internal::RunTasks(sources, parallelism, migrate);
}

}  // namespace brindlow::core
