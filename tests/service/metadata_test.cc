// Metadata on the service: ingest and its refusals, reads, the sidecar's
// bytes and loading, the WAL lines at restore, persistent stores, and the
// text index fed by every change.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "common/fault_file_system.h"
#include "common/forwarding_index.h"
#include "base/json_reader.h"
#include "index/index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyPersistence;
using testing::SpyStore;
using testing::TempDir;

using MetadataBatch = std::map<std::string, Metadata>;

// A store that keeps its vectors itself, as the file and segment stores do.
class PersistentStore : public SpyStore {
 public:
  // Reporting itself as persistent changes how the service logs for this store: the WAL then gets
  // no "upsert" lines, only metadata and delete lines, as the logging test below checks.
  bool IsPersistent() const override { return true; }
};

// An index view that takes an existing ID again, as a view over a
// persistent store does, so that plain re-adds succeed.
class ReplacingIndex : public brindlow::testing::ForwardingIndex {
 public:
  // Forwards the add first and returns anything other than ErrVectorExists unchanged, success
  // included; only on that error is the old entry deleted and the add retried, so a second add of
  // "x" ends as a replacement rather than a refusal.
  Error AddVector(const index::Vector& v) override {
    Error err = inner.AddVector(v);
    if (!err.Is(index::ErrVectorExists)) return err;
    (void)inner.DeleteVector(v.id);
    return inner.AddVector(v);
  }
};

// Every service built here pairs the given store with the replacing view, so a plain re-add of a
// stored ID succeeds instead of being refused as it is over the memory store.
ServiceDeps PersistentDeps(std::shared_ptr<VectorStore> store, std::shared_ptr<PersistenceBackend> wal = nullptr) {
  ServiceDeps deps;
  deps.index = std::make_shared<ReplacingIndex>();
  deps.vector_store = std::move(store);
  deps.persistence = std::move(wal);
  return deps;
}

// A service over a persistent store that takes re-adds.
std::unique_ptr<Service> OpenPersistent(const ServiceOptions& o, std::shared_ptr<VectorStore> store,
                                        std::shared_ptr<PersistenceBackend> wal = nullptr) {
  return MustOpen(o, PersistentDeps(std::move(store), std::move(wal)));
}

// A missing file reads as an empty string, because inserting a stream buffer that yields nothing
// leaves the string stream empty; the WAL checks rely on this reading "" as well as an emptied
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so writing "" leaves an existing but empty file, which is not the same as a
// missing sidecar.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask can only be read by setting it, so it is swapped for zero and put back at once;
// expected modes are then masked with it, e.g. 0755 under a umask of 022 stays 0755 and under 027
// becomes 0750.
mode_t CurrentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// The sidecar path is derived from the snapshot path, so every test that moves or clears
// snapshot_path moves or drops the sidecar with it.
std::string SidecarOf(const ServiceOptions& o) { return MetadataSidecarPath(o.snapshot_path); }

// An empty list gives an empty set, which is what a search with no matches is expected to return.
IDSet Ids(std::initializer_list<const char*> ids) {
  IDSet s;
  for (const char* id : ids) s.emplace(id);
  return s;
}

// One metadata map for two vectors must be refused before anything is stored, so neither vector
// nor any metadata entry appears.
TEST(ServiceMetadata, CountMismatchStoresNothing) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));
  Error err = s->AddVectorsWithMetadata({{"a", {1}, {}}, {"b", {2}, {}}}, {{{"k", "v"}}});
  EXPECT_EQ(err.message(), "metadata count 1 does not match vector count 2");
  EXPECT_EQ(err.code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(*s->VectorCount(), 0);
  EXPECT_FALSE(Internals(*s).metadata().HasAny());
}

// Each refused vector is tried through both the single and the batch call, and neither may add the
// "new" pair or disturb the metadata already held for "keep".
TEST(ServiceMetadata, RefusedVectorLeavesMetadataUntouched) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));
  ASSERT_TRUE(s->AddVectorWithMetadata("keep", {1}, {{"k", "v"}}).ok());
  struct Case {
    std::string id;
    std::vector<double> values;
    Error want;
  };
  // A blank ID, no values, nine values (more than these small options allow), a NaN, and an ID
  // already stored, which the memory store refuses.
  const Case cases[] = {
      {" ", {1}, ErrInvalidID},
      {"empty", {}, ErrInvalidValues},
      {"wide", std::vector<double>(9, 1.0), ErrVectorDimTooHigh},
      {"nan", {std::nan("")}, ErrValuesNotFinite},
      {"keep", {2}, index::ErrVectorExists},
  };
  for (const Case& c : cases) {
    Error single = s->AddVectorWithMetadata(c.id, c.values, {{"new", "x"}});
    EXPECT_TRUE(single.Is(c.want)) << c.id << ": " << single.message();
    Error batch = s->AddVectorsWithMetadata({{c.id, c.values, {}}}, {{{"new", "x"}}});
    EXPECT_TRUE(batch.Is(c.want)) << c.id << ": " << batch.message();
    const Metadata want = c.id == "keep" ? Metadata{{"k", "v"}} : Metadata{};
    EXPECT_EQ(*s->VectorMetadata(c.id), want);
  }
  // The batch read leaves out every ID without an entry, so only "keep" comes back although five
  // IDs are asked for.
  EXPECT_EQ(*s->VectorMetadataBatch({"keep", " ", "empty", "wide", "nan"}), (MetadataBatch{{"keep", {{"k", "v"}}}}));
  EXPECT_EQ(Internals(*s).text().index().SearchMetadata("new", "x"), Ids({}));
}

// An empty map still counts as an entry, the batch read tells it apart from no entry, and a delete
// followed by a plain re-add leaves no metadata behind.
TEST(ServiceMetadata, EmptyMapsDeletesAndReadds) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));
  EXPECT_FALSE(Internals(*s).metadata().HasAny());
  ASSERT_TRUE(s->AddVectorWithMetadata("a", {1}, {}).ok());
  EXPECT_TRUE(Internals(*s).metadata().HasAny());  // an entry without pairs counts
  EXPECT_EQ(*s->VectorMetadata("a"), Metadata{});
  // The single read answers an empty map while For answers nullopt: an entry without pairs has
  // nothing to return there.
  EXPECT_EQ(Internals(*s).metadata().For("a"), std::nullopt);
  // "a" comes back with an empty map because it has an entry; "zz" has none and is left out.
  EXPECT_EQ(*s->VectorMetadataBatch({"a", "zz"}), (MetadataBatch{{"a", {}}}));

  ASSERT_TRUE(s->AddVectorsWithMetadata({{"b", {2}, {}}, {"b2", {3}, {}}}, {{{"k", "v"}}, {{"k", "v"}}}).ok());
  EXPECT_EQ(Internals(*s).text().index().SearchMetadata("k", "v"), Ids({"b", "b2"}));
  // A plain re-add is refused by the memory store, and keeps the metadata.
  ASSERT_FALSE(s->AddVector("b", {9}).ok());
  EXPECT_EQ(*s->VectorMetadata("b"), (Metadata{{"k", "v"}}));

  // The delete drops the entry and takes "b" out of the text index, leaving "b2" as the only
  // holder of k=v.
  ASSERT_TRUE(s->DeleteVector("b").ok());
  EXPECT_EQ(*s->VectorMetadataBatch({"b"}), MetadataBatch{});
  EXPECT_EQ(Internals(*s).text().index().SearchMetadata("k", "v"), Ids({"b2"}));
  ASSERT_TRUE(s->AddVector("b", {4}).ok());
  EXPECT_EQ(*s->VectorMetadataBatch({"b"}), MetadataBatch{});  // back without metadata
  ASSERT_TRUE(s->DeleteVector("a").ok());
  ASSERT_TRUE(s->DeleteVector("b2").ok());
  // With the last two vectors deleted no entry is left, so HasAny is false again.
  EXPECT_FALSE(Internals(*s).metadata().HasAny());
}

TEST(ServiceMetadata, SidecarBytesModeAndReopen) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.snapshot_path = dir.File("data/sub/snapshot.json");  // directories made on the way
  {
    auto s = MustOpen(o);
    // Before any metadata the file says there is no map.
    ASSERT_TRUE(s->Checkpoint().ok());
    // The checkpoint writes the sidecar even with no metadata at all.
    EXPECT_EQ(ReadFile(SidecarOf(o)), "null");
    // The value "<2>" and the key order z, a are chosen to show how the file is written: escaped
    // angle brackets and sorted keys.
    ASSERT_TRUE(s->AddVectorWithMetadata("b", {1}, {{"z", "1"}, {"a", "<2>"}}).ok());
    ASSERT_TRUE(s->AddVectorsWithMetadata({{"c", {2}, {}}, {"a", {3}, {}}}, {{{"k", "v"}}, {}}).ok());
    ASSERT_TRUE(s->Close().ok());
  }
  EXPECT_EQ(ReadFile(SidecarOf(o)), R"({"a":null,"b":{"a":"\u003c2\u003e","z":"1"},"c":{"k":"v"}})");
  struct stat st {};
  ASSERT_EQ(stat(SidecarOf(o).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.File("data/sub").c_str(), &st), 0);
  // Directories made on the way to the snapshot take 0755 masked by the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask());

  // The reopened service reads the sidecar back: "a" returns as an entry with an empty map, and
  // c's pair is in the text index again.
  auto again = MustOpen(o);
  EXPECT_EQ(*again->VectorMetadataBatch({"a", "b", "c"}),
            (MetadataBatch{{"a", {}}, {"b", {{"a", "<2>"}, {"z", "1"}}}, {"c", {{"k", "v"}}}}));
  EXPECT_EQ(Internals(*again).text().index().SearchMetadata("k", "v"), Ids({"c"}));
}

// On a fresh start the sidecar is the first file written: the data
// directory it makes takes the storage directory mode, as the stores'
// own directories do.
TEST(ServiceMetadata, FreshDataDirectoryTakesTheStorageDirMode) {
  // Two directory modes times two store kinds gives four fresh services, each in its own temporary
  // directory.
  for (uint32_t mode : {0700u, 0750u}) {
    for (const char* store : {"memory", "file"}) {
      SCOPED_TRACE(::testing::Message() << store << " store, mode " << std::oct << mode);
      const bool memory = std::string(store) == "memory";
      TempDir dir;
      ServiceOptions o = SmallOptions(dir);
      o.snapshot_path = dir.File("data/snapshot.json");
      o.wal_path = dir.File("data/wal.log");
      o.vector_store = config::ParseStoreKind(store);
      o.vector_path = dir.File("data/vectors");
      o.storage_security.dir_mode = mode;
      auto s = MustOpen(o);
      ASSERT_TRUE(s);
      EXPECT_TRUE(std::filesystem::exists(SidecarOf(o)));
      for (const char* sub : {"data", "data/vectors"}) {
        // The memory store makes no vectors directory, so for it only "data" is checked.
        if (memory && std::string(sub) == "data/vectors") continue;
        struct stat st {};
        ASSERT_EQ(stat(dir.File(sub).c_str(), &st), 0) << sub;
        // The expected mode is dir_mode masked by the umask, e.g. 0750 under a umask of 077
        // becomes 0700.
        EXPECT_EQ(st.st_mode & 0777, mode & ~CurrentUmask()) << sub;
      }
      ASSERT_TRUE(s->Close().ok());
    }
  }
}

// A hand-written sidecar loads as if the service had written it, and "b":null becomes an entry
// without pairs.
TEST(ServiceMetadata, SidecarTextLoads) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  WriteFile(SidecarOf(o), R"({"a":{"k":"v"},"b":null})");
  auto s = MustOpen(o);
  EXPECT_EQ(*s->VectorMetadataBatch({"a", "b"}), (MetadataBatch{{"a", {{"k", "v"}}}, {"b", {}}}));
  EXPECT_EQ(Internals(*s).text().index().SearchMetadata("k", "v"), Ids({"a"}));
  EXPECT_TRUE(Internals(*s).metadata().HasAny());
}

TEST(ServiceMetadata, BadSidecarStopsTheStart) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  // Not JSON, an array, a number as a map, a number as a value, trailing text, and an empty file;
  // an empty file is refused, unlike a missing one.
  for (const char* text : {"not json", "[1]", R"({"a":1})", R"({"a":{"k":1}})", R"({"a":{}} x)", ""}) {
    WriteFile(SidecarOf(o), text);
    auto s = NewServiceWithDeps(o, {});
    ASSERT_FALSE(s.ok()) << text;
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the prefix naming the sidecar.
    EXPECT_EQ(s.error().message().rfind("decode metadata sidecar: " + SidecarOf(o) + ": ", 0), 0u)
        << s.error().message();
    EXPECT_TRUE(s.error().Is(brindlow::ErrInvalidJSON)) << text;
  }
  // A file that cannot be read gives the read error itself.
  std::filesystem::remove(SidecarOf(o));
  // A directory at the sidecar's path makes reading it fail, and that error must come through
  // without the decode prefix.
  std::filesystem::create_directory(SidecarOf(o));
  auto s = NewServiceWithDeps(o, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().find("decode metadata sidecar"), std::string::npos) << s.error().message();
}

// With no snapshot path there is no sidecar to write, and the spy keeps the WAL in memory, so
// nothing but the lock file may appear.
TEST(ServiceMetadata, NoSnapshotPathNoSidecar) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.snapshot_path.clear();
  ServiceDeps deps;
  deps.persistence = std::make_shared<SpyPersistence>();
  auto s = MustOpen(o, std::move(deps));
  ASSERT_TRUE(s->AddVectorWithMetadata("a", {1}, {{"k", "v"}}).ok());
  ASSERT_TRUE(s->Close().ok());
  // The WAL's folder holds its lock and nothing else.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{std::string(kDirLockFile)});
}

// An empty content string means no file is written, so the two rounds cover a missing sidecar and
// one holding "null".
TEST(ServiceMetadata, SidecarIsReadOnceMissingOrNull) {
  for (const char* content : {"", "null"}) {
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    if (*content != '\0') WriteFile(SidecarOf(o), content);
    FaultFileSystem fs;
    o.file_system = &fs;
    auto s = MustOpen(o);
    // The opens made during start are the baseline that the later reads must not raise.
    const int opens = fs.Count(FileOp::kOpen, SidecarOf(o));
    EXPECT_GE(opens, 1);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(*s->VectorMetadata("x"), Metadata{});
      EXPECT_EQ(*s->VectorMetadataBatch({"x"}), MetadataBatch{});
    }
    // Repeated reads of an unknown ID are answered from memory, without opening the sidecar again.
    EXPECT_EQ(fs.Count(FileOp::kOpen, SidecarOf(o)), opens) << content;
    EXPECT_FALSE(Internals(*s).metadata().HasAny());
  }
}

// The sidecar from the last snapshot plus the metadata lines of the WAL.
TEST(ServiceMetadata, RestoreAppliesWALMetadataOverTheSidecar) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  // The sidecar's "a" and "gone" are later overridden by the WAL, while "c" keeps its pair until
  // the batch clears it.
  WriteFile(SidecarOf(o), R"({"a":{"k":"old"},"c":{"k":"c"},"gone":{"k":"g"}})");
  std::string wal;
  // The batch sets "c" to an empty map and carries an empty ID, the delete drops "gone", and the
  // last line has an empty ID; both empty-ID maps must be skipped.
  for (const WALOp& op : std::vector<WALOp>{
           {"upsert", "a", {1}, {}, {}},
           {"upsert", "c", {2}, {}, {}},
           {"metadata", "a", {}, {{"k", "new"}}, {}},
           {"metadata_batch", "", {}, {}, {{"b", {{"x", "1"}}}, {"c", {}}, {"", {{"skip", "me"}}}}},
           {"delete", "gone", {}, {}, {}},
           {"metadata", "", {}, {{"skip", "me"}}, {}},
       }) {
    ASSERT_TRUE(EncodeWALOp(op, &wal).ok());
  }
  WriteFile(o.wal_path, wal);

  auto s = MustOpen(o);
  const MetadataBatch want{{"a", {{"k", "new"}}}, {"b", {{"x", "1"}}}, {"c", {}}};
  // "gone" was deleted and the empty ID skipped, so neither is in the answer, and "c" is present
  // with an empty map.
  EXPECT_EQ(*s->VectorMetadataBatch({"a", "b", "c", "gone", ""}), want);
  EXPECT_EQ(Internals(*s).text().index().SearchMetadata("k", "old"), Ids({}));
  EXPECT_EQ(Internals(*s).text().index().SearchMetadata("k", "new"), Ids({"a"}));
  EXPECT_EQ(Internals(*s).text().index().SearchMetadata("k", "g"), Ids({}));
  // The restore folded everything into a fresh sidecar and emptied the WAL.
  EXPECT_EQ(ReadFile(SidecarOf(o)), R"({"a":{"k":"new"},"b":{"x":"1"},"c":null})");
  EXPECT_EQ(ReadFile(o.wal_path), "");
}

// The snapshot that an ingest call takes holds that call's metadata: it is
// set before the policy runs, not after.
TEST(ServiceMetadata, SnapshotOfTheCallHoldsItsMetadata) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  // A snapshot after every write call, so each ingest writes the sidecar before it returns.
  o.snapshot_every = 1;
  auto s = MustOpen(o);
  ASSERT_TRUE(s->AddVectorWithMetadata("a", {1}, {{"k", "v"}}).ok());
  EXPECT_EQ(ReadFile(SidecarOf(o)), R"({"a":{"k":"v"}})");
  ASSERT_TRUE(s->AddVectorsWithMetadata({{"b", {2}, {}}}, {{{"x", "y"}}}).ok());
  EXPECT_EQ(ReadFile(SidecarOf(o)), R"({"a":{"k":"v"},"b":{"x":"y"}})");
  // The snapshot also empties the WAL, so neither call leaves a line behind.
  EXPECT_EQ(ReadFile(o.wal_path), "");
}

// A metadata or delete line that the WAL refuses fails the call and leaves
// the shard as it was, its store included: with a backend that cannot take
// a line back, the line follows the store's write and its failure undoes it.
TEST(ServiceMetadata, AFailedMetadataLineLeavesTheShardAsItWas) {
  TempDir dir;
  auto store = std::make_shared<PersistentStore>();
  auto wal = std::make_shared<SpyPersistence>();
  auto s = OpenPersistent(SmallOptions(dir), store, wal);
  ASSERT_TRUE(s->AddVectorWithMetadata("kept", {1}, {{"k", "old"}}).ok());
  // From here every append fails, so each of the four writes below reaches the WAL and is refused.
  wal->fail_append = true;
  const std::pair<const char*, std::function<Error()>> writes[] = {
      {"one with metadata", [&] { return s->AddVectorWithMetadata("a", {1}, {{"k", "v"}}); }},
      {"a batch with metadata", [&] { return s->AddVectorsWithMetadata({{"b", {2}, {}}}, {{{"k", "b"}}}); }},
      {"a replacement", [&] { return s->AddVectorWithMetadata("kept", {2}, {{"k", "new"}}); }},
      {"a delete", [&] { return s->DeleteVector("kept"); }},
  };
  // The exact spy message shows that each call failed at the WAL and not at an earlier check.
  for (const auto& [name, write] : writes) EXPECT_EQ(write().message(), "spy wal append failed") << name;
  wal->fail_append = false;
  // The store writes that came before the refused lines were undone: no "a" or "b", and "kept"
  // still holds its first value.
  EXPECT_FALSE(testing::StoredValues(*store, "a").has_value());
  EXPECT_FALSE(testing::StoredValues(*store, "b").has_value());
  EXPECT_EQ(testing::StoredValues(*store, "kept"), (std::vector<double>{1}));
  EXPECT_EQ(s->GetVector("kept")->values, (std::vector<double>{1}));
  // Metadata and text index are those from before the four calls: only kept's old pair.
  EXPECT_EQ(*s->VectorMetadataBatch({"a", "b", "kept"}), (MetadataBatch{{"kept", {{"k", "old"}}}}));
  EXPECT_EQ(Internals(*s).text().index().SearchMetadata("k", "old"), Ids({"kept"}));
}

// With a persistent store the WAL carries the metadata lines until the next
// sidecar write, which happens every snapshot_every write calls.
TEST(ServiceMetadata, PersistentStoreLogsMetadataUntilTheSidecarHasIt) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  // The third write call here takes a snapshot, which writes the sidecar and empties the WAL.
  o.snapshot_every = 3;
  auto store = std::make_shared<PersistentStore>();
  auto wal = std::make_shared<SpyPersistence>();
  auto s = OpenPersistent(o, store, wal);
  ASSERT_TRUE(s->AddVectorWithMetadata("a", {1}, {{"k", "v"}}).ok());
  ASSERT_TRUE(s->AddVector("plain", {1}).ok());
  std::vector<std::string> ops;
  for (const WALOp& op : wal->wal) ops.push_back(op.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"metadata"}));  // no "upsert" for a persistent store
  EXPECT_EQ(ReadFile(SidecarOf(o)), "null");               // written at the restore
  // This is the third write call, so the sidecar now holds "a" and the metadata line is gone from
  // the WAL.
  ASSERT_TRUE(s->DeleteVector("plain").ok());
  EXPECT_EQ(ReadFile(SidecarOf(o)), R"({"a":{"k":"v"}})");
  EXPECT_TRUE(wal->wal.empty());
  // A delete after the snapshot is logged as a delete line until the next sidecar write.
  ASSERT_TRUE(s->DeleteVector("a").ok());
  ASSERT_EQ(wal->wal.size(), 1u);
  EXPECT_EQ(wal->wal[0].op, "delete");
  ASSERT_TRUE(s->Checkpoint().ok());
  // With every entry deleted the sidecar is an empty object, not the "null" written when no map
  // existed.
  EXPECT_EQ(ReadFile(SidecarOf(o)), "{}");
  EXPECT_TRUE(wal->wal.empty());
}

// A service over a persistent store that is abandoned without Close (the
// process ends) hands every acknowledged map to the next one on its paths.
TEST(ServiceMetadata, PersistentStoreAbandonedWithoutCloseKeepsMetadata) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.snapshot_every = 100;  // only the checkpoint empties the WAL
  // A child process lets the service end through _exit, skipping Close and every destructor.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto opened = NewServiceWithDeps(o, PersistentDeps(std::make_shared<PersistentStore>()));
    // Exit codes 3 and 4 separate a failed open from a failed write; the parent accepts only 0.
    if (!opened.ok()) _exit(3);
    Service& s = **opened;
    // The checkpoint puts a1, b, c and d in the sidecar; the later replacement of "a", the delete
    // of "d" and the new "e" exist only as WAL lines.
    bool ok = s.AddVectorWithMetadata("a", {1}, {{"k", "a1"}}).ok() &&
              s.AddVectorsWithMetadata({{"b", {2}, {}}, {"c", {3}, {}}, {"d", {4}, {}}},
                                       {{{"k", "b"}}, {}, {{"k", "d"}}})
                  .ok() &&
              s.Checkpoint().ok() && s.AddVectorWithMetadata("a", {1}, {{"k", "a2"}}).ok() &&
              s.DeleteVector("d").ok() && s.AddVectorWithMetadata("e", {5}, {{"k", "e"}}).ok();
    _exit(ok ? 0 : 4);  // no Close, no destructor
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The store is the truth about vectors: a replayed delete drops only metadata.
  auto store = std::make_shared<PersistentStore>();
  // The child's store did not survive it, so a fresh store is given "d", and the replayed delete
  // must leave it there.
  ASSERT_TRUE(store->UpsertVector({"d", {4}, {}}).ok());
  auto s = OpenPersistent(o, store);
  // d's metadata is dropped and "c" keeps its empty entry, while "a" has the replacement from the
  // WAL.
  EXPECT_EQ(*s->VectorMetadataBatch({"a", "b", "c", "d", "e"}),
            (MetadataBatch{{"a", {{"k", "a2"}}}, {"b", {{"k", "b"}}}, {"c", {}}, {"e", {{"k", "e"}}}}));
  EXPECT_TRUE(testing::StoredValues(*store, "d").has_value());
  EXPECT_EQ(Internals(*s).text().index().SearchMetadata("k", "d"), Ids({}));
  EXPECT_EQ(ReadFile(o.wal_path), "");
  // The restore folded the WAL into a new sidecar and emptied the WAL.
  EXPECT_EQ(ReadFile(SidecarOf(o)), R"({"a":{"k":"a2"},"b":{"k":"b"},"c":null,"e":{"k":"e"}})");
}

TEST(ServiceTextIndex, BuildAndFeeders) {
  TempDir dir;
  auto store = std::make_shared<PersistentStore>();
  auto s = OpenPersistent(SmallOptions(dir), store);
  ASSERT_TRUE(s->AddVectorWithMetadata("doc-alpha", {1}, {{"Color", "Crimson"}}).ok());
  ASSERT_TRUE(s->AddVector("plain-beta", {2}).ok());
  // Metadata pair search works at once, but word search waits for Ensure.
  EXPECT_FALSE(Internals(*s).text().ready());
  EXPECT_EQ(Internals(*s).text().index().Search("alpha"), Ids({}));  // the token half waits for the build
  Internals(*s).text().Ensure();
  ASSERT_TRUE(Internals(*s).text().ready());

  struct Step {
    const char* what;
    std::function<Error()> change;
    std::map<std::string, IDSet> want;  // query -> IDs
  };
  // Queries match words from IDs, metadata keys and values regardless of case, and prefixes such
  // as "crims" and "gam" match whole words.
  std::vector<Step> steps = {
      {"built", [] { return Error(); },
       {{"crims", Ids({"doc-alpha"})}, {"alpha color", Ids({"doc-alpha"})}, {"beta", Ids({"plain-beta"})}}},
      {"added with metadata", [&] { return s->AddVectorWithMetadata("gamma", {3}, {{"shape", "Round"}}); },
       {{"round", Ids({"gamma"})}, {"gam", Ids({"gamma"})}}},
      {"plain re-add keeps metadata words", [&] { return s->AddVector("doc-alpha", {5}); },
       {{"crimson", Ids({"doc-alpha"})}, {"alpha", Ids({"doc-alpha"})}}},
      {"metadata replaced", [&] { return s->AddVectorWithMetadata("doc-alpha", {5}, {{"Color", "Teal"}}); },
       {{"crimson", Ids({})}, {"teal", Ids({"doc-alpha"})}}},
      {"deleted", [&] { return s->DeleteVector("gamma"); }, {{"round", Ids({})}, {"gamma", Ids({})}}},
      {"re-added without metadata", [&] { return s->AddVector("gamma", {3}); },
       {{"round", Ids({})}, {"gamma", Ids({"gamma"})}}},
  };
  // Each change must succeed before every query of its step is checked against the index.
  for (Step& step : steps) {
    ASSERT_TRUE(step.change().ok()) << step.what;
    for (const auto& [query, want] : step.want) {
      EXPECT_EQ(Internals(*s).text().index().Search(query), want) << step.what << ": " << query;
    }
  }
}

// The token build racing writers that add, re-add and delete: afterwards
// every stored vector is found by its words and no deleted one is.
TEST(ServiceTextIndex, BuildRacingWriters) {
  for (int round = 0; round < 4; round++) {
    TempDir dir;
    auto store = std::make_shared<PersistentStore>();
    auto s = OpenPersistent(SmallOptions(dir), store);
    // Three hundred vectors with tags exist before the writers start; the writers pick from 400
    // IDs, so some start out absent.
    for (int i = 0; i < 300; i++) {
      ASSERT_TRUE(s->AddVectorWithMetadata("v" + std::to_string(i), {double(i)}, {{"tag", "t" + std::to_string(i)}})
                      .ok());
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++) {
      writers.emplace_back([&, w] {
        std::mt19937 rng(round * 10 + w);
        while (!stop.load()) {
          std::string id = "v" + std::to_string(rng() % 400);
          // A replacing add with a fresh tag, a plain re-add that keeps whatever metadata is
          // there, or a delete, at random.
          switch (rng() % 3) {
            case 0:
              (void)s->AddVectorWithMetadata(id, {1}, {{"tag", "t" + id.substr(1)}});
              break;
            case 1:
              (void)s->AddVector(id, {2});
              break;
            default:
              (void)s->DeleteVector(id);
          }
        }
      });
    }
    // The pause lets the writers run before the build, and the second one keeps them running while
    // and after it finishes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Internals(*s).text().Ensure();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    for (std::thread& t : writers) t.join();

    // Every one of the 400 IDs must be found by its own word exactly when the store holds it.
    for (int i = 0; i < 400; i++) {
      const std::string id = "v" + std::to_string(i);
      const bool stored = testing::StoredValues(*store, id).has_value();
      std::optional<IDSet> by_id = Internals(*s).text().index().Search(id);
      ASSERT_TRUE(by_id.has_value());
      EXPECT_EQ(by_id->count(id) == 1, stored) << id;
      std::optional<Metadata> md = Internals(*s).metadata().For(id);
      // Where an entry with a tag is held, its tag word must also find the ID.
      if (stored && md) {
        EXPECT_EQ(Internals(*s).text().index().Search(md->at("tag"))->count(id), 1u) << id;
      }
    }
  }
}

}  // namespace
}  // namespace brindlow::core
