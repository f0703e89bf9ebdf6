// SegmentVectorStore: the durable store of `database.vector_store: segment`.
// Every write call becomes one immutable segment file of store records
// (file_vector_record.h) listed in a manifest; record locations live in a
// memory-mapped location table (capacity > 0) or in memory (capacity 0);
// every change also goes to the delta log ("delta.wal", DeltaWAL) that
// resharding follows.
//
// Directory (all files but the table's take the configured file mode):
//   manifest.json              {"version":1,"next_generation":N,
//                              "bytes_written":B,"segments":[...]}, compact,
//                              no final line feed, "bytes_written" left out at 0
//   segment-%020d.dat          the records of one commit
//   compact-%020d.dat          one record per live vector (compaction)
//   locations.hash, .keys      the location table (table mode)
//   locations.hash.manifest    32 bytes: the SHA-256 of the manifest the table
//                              was last synced for (table mode)
//   locations.idx              the saved locations (SaveRecoveryIndex)
//   delta.wal, delta.wal.offset
//
// A commit writes the segment and then the manifest, each through "<name>.tmp",
// fsync and rename, then fsyncs the directory once for both renames (a power
// loss must not bring back a manifest that lacks an acknowledged segment);
// reads the new file back into the locations; then, with the store's lock
// released, appends one delta record per vector: four fsyncs in all. A
// delta append that fails leaves the change committed and the call
// successful: the log gets the change before the next one (which fails,
// changing nothing, while the log still refuses) or at the next open. A power
// loss before the directory sync may keep the manifest's rename without the
// segment's; that commit was never acknowledged, and the open drops a
// newest segment that is missing while its ".tmp" is there from the manifest. In table mode the table is synced and the marker
// rewritten at Close (and after a replay or rebuild), not per commit: the
// table can always be rebuilt from the listed files, and a marker that
// names an older manifest only makes the next open rebuild it.
//
// Opening: the manifest is read and hashed (32 zero bytes while there is
// none); in table mode the table is trusted when the marker equals that hash,
// else it is deleted and rebuilt by replaying every listed file; memory mode
// installs "locations.idx" (segment_recovery_index.cc) when it was saved for
// this manifest and every check passes, else replays. Then ".tmp" files and unlisted files of the store's own
// names are deleted, and the delta log is checked against the newest segment:
// a change that a crash kept out of the log is appended to it again.
//
// Locations that a failure left half updated are marked dirty: the marker is
// then removed rather than written, and the next commit first rebuilds the
// locations from the listed files.
//
// Thread-safe. Writers are serialised by write_mu_ (so the log's order is the
// commit order); mu_ (reader-writer) guards the manifest and the locations;
// the location table has its own lock, taken under mu_; the delta log's lock
// is taken only with mu_ released. Segment files never change after their
// rename, so point reads read them without the lock, and the file-order
// walks read records in place from a read-only mapping of each file, kept
// until a compaction's superseded files are deleted. Their sorted work list
// is kept too, until the locations next change. One compaction worker
// thread lives from the constructor to Close; its copy yields to the write
// calls running or waiting (commits_pending_), to a few in a row at most.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/file_system.h"
#include "base/result.h"
#include "base/sha256.h"
#include "core/storage/disk_location_index.h"
#include "core/storage/file_vector_record.h"
#include "core/storage/internal/delta_wal.h"
#include "core/storage/internal/ordered_id_index.h"
#include "core/storage/storage_security.h"
#include "core/storage/vector_store.h"

namespace brindlow::core {

class MappedFile;

inline constexpr std::string_view kSegmentManifestFile = "manifest.json";
inline constexpr std::string_view kSegmentRecoveryFile = "locations.idx";
inline constexpr std::string_view kSegmentMarkerFile = "locations.hash.manifest";
inline constexpr std::string_view kSegmentTableFile = "locations.hash";
inline constexpr std::string_view kSegmentKeysFile = "locations.keys";
inline constexpr std::string_view kSegmentDeltaFile = "delta.wal";
inline constexpr int kSegmentCompactThreshold = 32;
inline constexpr uint64_t kSegmentCompactBudgetBytes = uint64_t{64} << 20;
// Files a by-ID walk keeps open at once, the least recently used closed first.
inline constexpr size_t kSegmentWalkOpenFiles = 64;

inline const Error ErrSegmentStoreClosed = Error::New(ErrorCode::kUnavailable, "segment vector store is closed");
// Carry the formatted texts ("invalid segment filename \"x\"", ...).
inline const Error ErrInvalidSegmentFilename = Error::New(ErrorCode::kDataLoss, "invalid segment filename");
inline const Error ErrInvalidSegmentGeneration = Error::New(ErrorCode::kDataLoss, "invalid segment generation");
// SaveRecoveryIndex while a failure has left the locations unsure.
inline const Error ErrSegmentLocationsDirty = Error::New(
    ErrorCode::kFailedPrecondition, "segment locations may be incomplete until the next write rebuilds them");
inline const Error ErrSegmentManifestVersion =
    Error::New(ErrorCode::kDataLoss, "unsupported segment manifest version");

// The content of "manifest.json".
struct SegmentStoreManifest {
  int64_t version = 1;
  uint64_t next_generation = 1;
  uint64_t bytes_written = 0;
  std::vector<std::string> segments;  // oldest first: the replay order

  friend bool operator==(const SegmentStoreManifest&, const SegmentStoreManifest&) = default;
};

// The exact bytes of the manifest file.
Result<std::string> EncodeSegmentStoreManifest(const SegmentStoreManifest& m);
// Decodes the members it knows by the rules of json_reader.h (names match
// case-insensitively, unknown members are checked and skipped); a member
// left out reads as 0 or empty. The version is not checked here.
Result<SegmentStoreManifest> DecodeSegmentStoreManifest(std::string_view text);

// "segment-%020d.dat" or "compact-%020d.dat".
std::string SegmentFileName(uint64_t generation, bool compact);
struct SegmentName {
  uint64_t generation = 0;
  bool compact = false;
};
// The generation and kind of a store file name: "invalid segment filename
// %q" without the prefix or the ".dat" suffix, "invalid segment generation in
// %q" when the digits between are not a number in 1..2^64-1.
Result<SegmentName> ParseSegmentLocationName(std::string_view name);

// Where one live record lies.
struct SegmentLocation {
  std::string segment;  // the file name
  FileVectorRecordMeta meta;
};

struct SegmentVectorStoreOptions {
  StorageSecurityOptions security = {};  // zero modes become 0755 and 0644 (strict: 0700, 0600)
  uint64_t location_capacity = 0;        // 0: memory mode; else table mode with this capacity
  FileSystem* file_system = nullptr;     // null: FileSystem::Default()
};

class SegmentVectorStore;

// The SHA-256 of a whole file: an open or read error first, then a close error.
Result<Sha256Sum> HashFileSHA256(FileSystem& fs, std::string_view path);

// Opens (creating when missing) the store in base_path and its delta log; a
// failure of either is returned.
Result<std::shared_ptr<SegmentVectorStore>> NewSegmentVectorStoreWithLocationCapacity(
    std::string_view base_path, const StorageSecurityOptions& security, uint64_t location_capacity);
Result<std::shared_ptr<SegmentVectorStore>> NewSegmentVectorStore(std::string_view base_path,
                                                                  const SegmentVectorStoreOptions& options);

class SegmentVectorStore final : public VectorStoreBase {
 public:
  ~SegmentVectorStore() override;
  SegmentVectorStore(const SegmentVectorStore&) = delete;
  SegmentVectorStore& operator=(const SegmentVectorStore&) = delete;

  StoreCapabilities Capabilities() const override {
    return {StoreCapability::kBatchUpsert,     StoreCapability::kFloat32BatchUpsert,
            StoreCapability::kVectorCount,     StoreCapability::kReadOnlyGet,
            StoreCapability::kReadOnlyGet32,   StoreCapability::kRange32,
            StoreCapability::kRangePacked32,
            StoreCapability::kRangeByID32,
            StoreCapability::kRangeIDs,        StoreCapability::kPageIDs,
            StoreCapability::kRangeSelected32, StoreCapability::kRangeSelectedIDs32,
            StoreCapability::kDiskStats,       StoreCapability::kDeltaLog,
            StoreCapability::kRecoveryIndex,   StoreCapability::kBatchChange};
  }

  Error UpsertVector(const index::Vector& v) override;
  // One segment for the whole list, then one delta record per vector. An
  // empty list writes nothing.
  Error UpsertVectors(std::span<const index::Vector> vectors) override;
  Error UpsertVectors32(std::span<const VectorBatch32> vectors) override;
  // One segment holding one delete record; ErrVectorNotFound when absent.
  Error DeleteVector(std::string_view id) override;
  // One segment for the whole change: the upserts, then a delete record
  // for each listed ID that is stored; one delta record each. Nothing to
  // write writes nothing.
  Error WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) override;

  Result<index::Vector> GetVector(std::string_view id) const override;
  Result<index::Vector> GetVectorReadOnly(std::string_view id) const override;
  // A new list read from the record's file.
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override;
  // Every live vector in ascending ID order; records that cannot be read are
  // left out.
  std::vector<index::Vector> ListVectors() const override;
  // ErrSegmentStoreClosed after Close.
  Result<int64_t> VectorCount() const override;

  // The walks take their work list under the lock and read the records
  // after releasing it, so they see the store as it was when they began.
  // A record that cannot be read ends the walk with its error.
  //
  // The compact file first, then each segment file, by generation; within
  // one file by ascending ID. The values span is reused between records.
  Error RangeVectors32(Vector32Visitor fn) const override;
  // The RangeVectors32 order with its first n entries passed over.
  Error RangeVectors32From(uint64_t n, Vector32Visitor fn) const override;
  // The RangeVectors32 order, each list where it lies in its file's mapping.
  Error RangePackedVectors32(PackedVector32Visitor fn) const override;
  // Ascending ID; at most kSegmentWalkOpenFiles files open at once.
  Error RangeVectorsByID32(Vector32Visitor fn) const override;
  // By file and record offset; IDs not stored are passed over.
  Error RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids, Vector32Visitor fn) const override;
  Error RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const override;
  // Over the ordered ID set, built on first use and kept current by every
  // change; fn runs under the read lock.
  Error RangeVectorIDs(VectorIDVisitor fn) const override;
  Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const override;

  bool IsPersistent() const override { return true; }
  DiskStoreStats DiskStats() const override;
  // Stops the worker, closes the location table and the delta log.
  Error Close() override;

  DeltaLog* ChangeLog() const override { return delta_.get(); }

  // Writes "locations.idx": the record locations bound to the current
  // manifest, so that the next open in memory mode need not replay every
  // segment. Holds the store's lock shared throughout (writers wait). A
  // segment file is hashed only the first time a save meets it: its bytes
  // never change after its rename. Refused while the locations are dirty.
  Error SaveRecoveryIndex() override;
  // Whether the current locations came from a trusted saved index: a loaded
  // "locations.idx" or a location table whose marker matched at open.
  bool RecoveryIndexLoaded() const override;
  // Replays every listed segment into empty locations. In table mode the
  // marker goes first and comes back at the end, so a crash midway never
  // leaves a partial table that the next open trusts.
  Error RebuildRecoveryIndex() override;

  const std::string& base_path() const { return base_path_; }
  bool recovery_loaded() const { return RecoveryIndexLoaded(); }

  // Called by RebuildRecoveryIndex once the locations are empty, before the
  // replay; for crash tests. Not thread-safe: set it before the store is used.
  static void SetRebuildHookForTesting(void (*hook)()) { rebuild_hook_ = hook; }

  // Tests only: the listed files that ask for a compaction, the live bytes
  // one pass copies at most (0: no limit), and a hook the pass calls once its
  // file is written, before it takes the lock for the swap.
  void SetCompactionForTesting(size_t threshold, uint64_t budget_bytes, std::function<void()> copied_hook);
  // Tests only: no compaction is requested or running.
  bool CompactionIdleForTesting();
  // Tests only: write calls running or waiting for their turn.
  size_t PendingCommitsForTesting();
  // Tests only: the compaction copy is inside its wait for commits.
  bool CopyWaitingForTesting();

 private:
  friend Result<std::shared_ptr<SegmentVectorStore>> NewSegmentVectorStore(std::string_view,
                                                                           const SegmentVectorStoreOptions&);
  SegmentVectorStore(std::string base_path, const SegmentVectorStoreOptions& options);

  std::string PathOf(std::string_view name) const;

  // ---- open ----
  Error OpenLocked();
  // Drops the newest listed segment from the manifest when its file is
  // missing and its ".tmp" is there: a power loss cut its commit before the
  // directory sync.
  Error DropUnfinishedCommitLocked();
  Result<bool> InitializeDiskLocationsLocked();
  // Installs the locations of "locations.idx" when every check passes; any
  // failure answers false (the open then replays), never an error.
  bool LoadRecoveryIndexLocked();
  Error ReplayAllLocked();
  void CleanupOrphansLocked();
  // Appends the newest segment's changes to the delta log when the log
  // lacks them.
  Error RepairDeltaLog();

  // ---- writes ----
  // Commits the records and appends their delta records. Requires write_mu_.
  Error WriteChangeLocked(const std::string& records, size_t count, std::vector<DeltaRecord> deltas);
  // *installed tells whether the manifest lists the new segment (the change
  // is then visible even when an error follows).
  Error CommitRecords(const std::string& records, size_t count, bool* installed);
  Error EnsureLocationCapacityLocked(std::string_view records);
  Error SaveManifestLocked(const SegmentStoreManifest& next);
  Error PersistDiskLocationMarkerLocked();
  Error ApplySegmentLocked(const std::string& name);
  Error RebuildLocationsLocked();
  void RequestCompactionLocked();
  void CompactionWorker();

  // ---- walks (segment_vector_store_reads.cc) ----
  // One record to visit: its ID and where it lies.
  struct WalkEntry {
    std::string id;
    uint64_t generation = 0;
    bool compact = false;
    int64_t offset = 0;
    uint32_t length = 0;
  };
  // One record of the file-order walk; its ID is read from the record.
  struct WalkSpot {
    uint64_t generation = 0;
    int64_t offset = 0;
    uint32_t length = 0;
    bool compact = false;
  };
  using WalkList = std::vector<WalkSpot>;
  // Hands each spot (a WalkSpot or a WalkEntry) and its payload, read in
  // place, to visit(spot, payload, &more); the first skip spots are passed
  // over.
  template <typename Spot, typename Visit>
  Error WalkSpots(std::span<const Spot> spots, uint64_t skip, Visit visit) const;
  // Every live location, or the location of each stored candidate (mu_ held).
  Error CollectAllLocked(std::vector<WalkEntry>* out) const;
  Error CollectSelectedLocked(std::string_view id, std::vector<WalkEntry>* out) const;
  // Visits the entries in their order over each file's mapping, the first
  // skip entries passed over.
  Error WalkFiles(std::span<const WalkEntry> entries, uint64_t skip, Vector32Visitor fn) const;
  Error WalkSelected(std::vector<WalkEntry> entries, Vector32Visitor fn) const;
  // Visits entries sorted by ID, keeping up to kSegmentWalkOpenFiles open.
  Error WalkByID(std::span<const WalkEntry> entries, Vector32Visitor fn) const;
  // The read-only mapping of a store file, made on first use and kept until
  // the file is deleted or the store closes: files never change after their
  // rename, so a mapping stays whole, and repeated walks open nothing.
  Result<std::shared_ptr<const MappedFile>> MappedSegment(bool compact, uint64_t generation) const;
  // Forgets the mappings of the named files (a walk that holds one keeps it).
  void DropMappings(std::span<const std::string> files) const;
  // The IDs the delete records of a listed file name.
  Error ReadDeletedIDs(const std::string& name, absl::flat_hash_set<std::string>* out) const;
  // Builds the ordered ID set when there is none.
  Error EnsureOrderedIDs() const;

  // ---- compaction (segment_vector_store_compaction.cc) ----
  // Which listed files a pass merges: [first, last) of the manifest's list.
  struct CompactionPlan {
    size_t first = 0;
    size_t last = 0;
  };
  // One pass; the worker drops its error.
  Error CompactOnce();
  // The files to merge, or nullopt when no pass is due (mu_ held).
  std::optional<CompactionPlan> PlanCompactionLocked() const;
  // Writes the merged file: the given live records in ID order, then a
  // delete record for each ID of deletes. Fills the records' new locations.
  Error WriteCompactFile(const std::string& name, const std::vector<WalkEntry>& live,
                         const std::vector<std::string>& deletes,
                         std::vector<std::pair<std::string, SegmentLocation>>* placed, uint64_t* bytes);
  // Returns once no commit runs or waits for write_mu_, or once a few
  // commits have ended since the call.
  void WaitForCommit();
  // Counts a write call in commits_pending_ for its lifetime; taken before
  // write_mu_.
  class PendingCommit {
   public:
    explicit PendingCommit(SegmentVectorStore* store);
    ~PendingCommit();
    PendingCommit(const PendingCommit&) = delete;
    PendingCommit& operator=(const PendingCommit&) = delete;

   private:
    SegmentVectorStore* const store_;
  };
  // Takes a replaced or deleted record's bytes from its file's live bytes
  // (mu_ held).
  void TakeLiveLocked(const std::string& file, uint64_t length);
  // The live bytes of every listed file from the locations (mu_ held).
  Error RecountLiveBytesLocked();

  // ---- readers of superseded files ----
  // A read registers the manifest version its locations came from, under
  // mu_, and releases it when it has read them; files a compaction
  // superseded are deleted once no read that began before the swap runs.
  class ReadPin {
   public:
    ReadPin() = default;
    ReadPin(ReadPin&& other) noexcept : store_(std::exchange(other.store_, nullptr)), version_(other.version_) {}
    ReadPin& operator=(ReadPin&& other) noexcept {
      if (this != &other) {
        Release();
        store_ = std::exchange(other.store_, nullptr);
        version_ = other.version_;
      }
      return *this;
    }
    ~ReadPin() { Release(); }

   private:
    friend class SegmentVectorStore;
    void Release();
    const SegmentVectorStore* store_ = nullptr;
    uint64_t version_ = 0;
  };
  ReadPin PinLocked() const;
  void Unpin(uint64_t version) const;
  // Removes the superseded files no running read can need; takes readers_mu_.
  void DeleteUnneededFiles() const;
  // The file-order work list of the current locations, sorted: the one
  // kept from an earlier walk while no change has come since, else built and
  // kept (segment_vector_store_reads.cc). *pin holds the files it names.
  Result<std::shared_ptr<const WalkList>> FileOrderWalk(ReadPin* pin) const;

  // ---- location accessors (mu_ held) ----
  Result<std::optional<SegmentLocation>> LocationGetLocked(std::string_view id) const;
  Error LocationPutLocked(std::string_view id, const SegmentLocation& location);
  Error LocationDeleteLocked(std::string_view id);
  uint64_t LocationCountLocked() const;
  Result<absl::flat_hash_map<std::string, SegmentLocation>> LocationSnapshotLocked() const;
  Error LocationReplaceLocked(const absl::flat_hash_map<std::string, SegmentLocation>& locations);
  // Every change of the locations (a commit, a compaction's swap, a replay,
  // a rebuild, a loaded index) passes here first, so that a kept work list
  // is never used for a later state.
  void LocationsChangedLocked() { locations_version_++; }
  // Notes a table error that may leave the locations wrong.
  Error TableErrorLocked(Error err) const;
  // The locations may not match the manifest: the marker goes, and the next
  // commit rebuilds them.
  void MarkDirtyLocked() const;

  Result<std::vector<float>> ReadLocation32(const SegmentLocation& location) const;


  const std::string base_path_;
  const std::string manifest_path_;
  const std::string recovery_path_;
  const std::string marker_path_;
  const StorageSecurityOptions security_;
  const uint64_t location_capacity_;
  FileSystem* const fs_;

  std::unique_ptr<DeltaWAL> delta_;

  std::mutex write_mu_;  // one writer at a time, commit and delta append together
  // Write calls running or waiting for write_mu_, and those ended; the
  // compaction copy waits on the condition until there are none running or
  // enough have ended.
  std::mutex commit_wait_mu_;
  std::condition_variable commit_wait_cv_;
  int commits_pending_ = 0;
  uint64_t commits_ended_ = 0;
  bool copy_waiting_ = false;  // for tests
  // Delta records of a commit whose append failed: appended before the next
  // commit, which is refused while they cannot be.
  std::vector<DeltaRecord> unlogged_;

  mutable std::shared_mutex mu_;
  SegmentStoreManifest manifest_;
  Sha256Sum manifest_hash_{};
  absl::flat_hash_map<std::string, SegmentLocation> locations_;  // memory mode
  std::unique_ptr<DiskLocationIndex> table_;                     // table mode
  // The live IDs in order; null until an ID walk or page asks for it, and
  // again after the locations were rebuilt.
  mutable std::unique_ptr<OrderedIDIndex> ids_;
  bool recovery_loaded_ = false;
  bool closed_ = false;
  mutable std::atomic<bool> dirty_{false};  // the locations may not match the manifest
  bool marker_stale_ = false;  // table mode: commits since the table was last synced and vouched for
  uint64_t writes_ = 0;
  std::atomic<uint64_t> compacts_{0};
  uint64_t manifest_version_ = 0;  // raised at every manifest save
  uint64_t locations_version_ = 0;  // raised by LocationsChangedLocked
  // Live record bytes of each listed file: a pass chooses its files from
  // these before it reads anything.
  absl::flat_hash_map<std::string, uint64_t> live_bytes_;
  size_t compact_threshold_ = kSegmentCompactThreshold;
  uint64_t compact_budget_ = kSegmentCompactBudgetBytes;
  std::function<void()> compaction_copied_hook_;

  // Readers by manifest version, and the files each swap superseded.
  mutable std::mutex readers_mu_;
  mutable std::map<uint64_t, int> readers_;
  struct SupersededFiles {
    uint64_t version = 0;  // of the manifest that stopped listing them
    std::vector<std::string> files;
  };
  mutable std::vector<SupersededFiles> superseded_;
  // The walks' mappings by (compact, generation); taken under no other lock.
  mutable std::mutex maps_mu_;
  mutable absl::flat_hash_map<std::pair<bool, uint64_t>, std::shared_ptr<const MappedFile>> maps_;
  // The last file-order work list and the locations_version_ it was built
  // for; taken under mu_ (shared is enough) or alone.
  mutable std::mutex walk_mu_;
  mutable std::shared_ptr<const WalkList> walk_list_;
  mutable uint64_t walk_list_version_ = 0;
  std::atomic<uint64_t> bytes_written_{0};
  std::atomic<bool> compacting_{false};

  // One recovery-index save at a time (its temporary file has a fixed
  // name); taken under mu_. Guards segment_digests_: the digests of the
  // segment files earlier saves hashed, by name. Names are never reused and
  // files never rewritten, so a digest stays right.
  std::mutex save_mu_;
  absl::flat_hash_map<std::string, Sha256Sum> segment_digests_;
  static inline void (*rebuild_hook_)() = nullptr;

  std::mutex worker_mu_;
  std::condition_variable worker_cv_;
  bool compact_requested_ = false;
  bool pass_running_ = false;  // from taking a request to the end of its pass
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace brindlow::core
