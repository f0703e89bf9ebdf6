// The service on the on-disk ID resolver ("<vector path>/id-index").
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file_bytes.h"
#include "core/storage/disk_id_resolver.h"
#include "core/storage/disk_location_index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FileLength;
using brindlow::testing::ReadBytes;
using brindlow::testing::WriteBytes;
using testing::MustOpen;
using testing::SmallOptions;
using testing::TempDir;

// The resolver capacity every service here opens with; at this value the damaged-files test
// expects a forward table of 64 + 56 * 256 = 14400 bytes.
constexpr uint64_t kCapacity = 256;

// Options shared by every test: the ID index lives under the vector path, the approximate search
// returns its hits through the resolver, and dir_mode 0750 is what the restart test later reads
// back from the directory's permissions.
ServiceOptions IDIndexOptions(const TempDir& dir) {
  ServiceOptions o = SmallOptions(dir);
  o.vector_path = dir.File("vectors");
  o.id_index_capacity = kCapacity;
  o.search_mode = "ann";
  o.storage_security.dir_mode = 0750;
  return o;
}

std::string IDIndexFile(const TempDir& dir, std::string_view name) {
  return (std::filesystem::path(dir.File("vectors")) / "id-index" / name).string();
}

// The first component is i itself, so each vector is distinct and an exact query finds it at
// distance 0; for example, i = 9 gives {9, 2, 1}.
std::vector<double> ValuesOf(int i) { return {double(i), double(i % 7), 1.0}; }

// Every vector of ids is stored and found by the approximate search, whose
// hits come back through the resolver.
void ExpectFound(Service& s, const std::vector<int>& ids) {
  // GetVector shows the ID is stored. The search for its own values must return it first at
  // distance 0, which only happens if the resolver maps the internal hit back to this ID.
  for (int i : ids) {
    const std::string id = "v" + std::to_string(i);
    auto got = s.GetVector(id);
    ASSERT_TRUE(got.ok()) << id << ": " << got.error().message();
    auto hits = s.Search(ValuesOf(i), 3);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().id, id);
    EXPECT_EQ(hits->front().distance, 0);
  }
}

// Adds v0 to v29 and then deletes v4, v17 and v22, so the resolver has seen both inserts and
// removals; the 27 remaining indices are returned in ascending order.
std::vector<int> Fill(Service& s) {
  std::vector<int> live;
  for (int i = 0; i < 30; i++) {
    EXPECT_TRUE(s.AddVector("v" + std::to_string(i), ValuesOf(i)).ok());
    live.push_back(i);
  }
  for (int i : {4, 17, 22}) {
    EXPECT_TRUE(s.DeleteVector("v" + std::to_string(i)).ok());
    live.erase(std::find(live.begin(), live.end(), i));
  }
  return live;
}

TEST(ServiceIDIndex, MappingOnDiskAcrossRestarts) {
  TempDir dir;
  std::vector<int> live;
  {
    auto s = MustOpen(IDIndexOptions(dir));
    ASSERT_NE(s, nullptr);
    live = Fill(*s);
    ExpectFound(*s, live);
    ASSERT_TRUE(s->Close().ok());
  }
  struct stat st{};
  ASSERT_EQ(stat((std::filesystem::path(dir.File("vectors")) / "id-index").c_str(), &st), 0);
  // The lambda reads the process umask by setting it to 0 and restoring it. The expected mode is
  // 0750 with those bits cleared; for example, a umask of 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  // The close released and synced the files: they open as a valid resolver
  // holding exactly the live vectors.
  {
    // Opening the files directly with the same capacity, outside any service, must succeed, and
    // the sorted snapshot must hold one pair per live vector, 27 in all.
    auto r = OpenDiskIDResolver((std::filesystem::path(dir.File("vectors")) / "id-index").string(), kCapacity);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto pairs = (*r)->SnapshotSorted();
    ASSERT_TRUE(pairs.ok());
    EXPECT_EQ(pairs->size(), live.size());
  }
  auto s = MustOpen(IDIndexOptions(dir));
  ASSERT_NE(s, nullptr);
  ExpectFound(*s, live);
  // v4 was deleted before the close, so the reopened resolver must not bring it back.
  EXPECT_FALSE(s->GetVector("v4").ok());
  // A fresh ID after the restart must get a mapping that the reopened resolver resolves.
  ASSERT_TRUE(s->AddVector("v30", ValuesOf(30)).ok());
  ExpectFound(*s, {30});
}

// Each case changes the options or the directory before a start that must fail; an ok want stands
// for the file-in-the-way case, where only the mention of id-index is checked.
TEST(ServiceIDIndex, SettingsAndSystemErrorsStopTheStart) {
  const struct {
    const char* name;
    std::function<void(const TempDir&, ServiceOptions&)> prepare;
    Error want;  // empty: any error naming "id-index"
  } cases[] = {
      {"capacity below 8", [](const TempDir&, ServiceOptions& o) { o.id_index_capacity = 7; }, ErrDiskIDResolverCapacity},
      {"capacity changed",
       [](const TempDir& dir, ServiceOptions& o) {
         // The first open creates the index at kCapacity and closes it; doubling the setting
         // afterwards makes the stored capacity disagree with the requested one.
         auto first = MustOpen(o);
         ASSERT_NE(first, nullptr);
         ASSERT_TRUE(first->Close().ok());
         o.id_index_capacity = 2 * kCapacity;
         (void)dir;
       },
       ErrLocationCapacityMismatch},
      {"id-index is a file",
       [](const TempDir& dir, ServiceOptions&) {
         // A plain file takes the place of the id-index directory.
         std::filesystem::create_directories(dir.File("vectors"));
         WriteBytes((std::filesystem::path(dir.File("vectors")) / "id-index").string(), "x");
       },
       Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServiceOptions o = IDIndexOptions(dir);
    c.prepare(dir, o);
    // The service is built directly rather than through MustOpen, so that its failure can be
    // inspected.
    auto s = NewServiceWithDeps(o, {});
    ASSERT_FALSE(s.ok());
    if (c.want.ok()) {
      EXPECT_NE(s.error().message().find("id-index"), std::string::npos) << s.error().message();
    } else {
      EXPECT_TRUE(s.error().Is(c.want)) << s.error().message();
      // A setting refused: the refusal names the directory and the setting to change.
      EXPECT_EQ(s.error().message().rfind(fmt::format("id index {}/id-index: database.id_index_capacity "
                                                      "(VECTOR_DB_ID_INDEX_CAPACITY) is {}: ",
                                                      o.vector_path, o.id_index_capacity),
                                          0),
                0u)
          << s.error().message();
    }
  }
}

// Damaged resolver files do not stop the start: the service says so, begins
// a fresh resolver, and the restore maps every stored vector again.
TEST(ServiceIDIndex, DamagedFilesStartAFreshResolver) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> damage;
  } cases[] = {
      {"changed reverse key",
       [](const TempDir& dir) {
         // The first byte of the reverse key file is changed.
         std::string keys = ReadBytes(IDIndexFile(dir, "ids.reverse.keys"));
         keys[0] = 'x';
         WriteBytes(IDIndexFile(dir, "ids.reverse.keys"), keys);
       }},
      {"cut table",
       [](const TempDir& dir) {
         std::string table = ReadBytes(IDIndexFile(dir, "ids.forward.hash"));
         // Half of the forward table is kept, which cuts it mid-file.
         WriteBytes(IDIndexFile(dir, "ids.forward.hash"), table.substr(0, table.size() / 2));
       }},
      {"forward entry without its reverse entry",
       [](const TempDir& dir) {
         // Writing through the forward table alone leaves an entry that has no reverse
         // counterpart.
         auto t = OpenDiskLocationIndex(IDIndexFile(dir, "ids.forward.hash"), IDIndexFile(dir, "ids.forward.keys"),
                                        kCapacity);
         ASSERT_TRUE(t.ok());
         ASSERT_TRUE((*t)->Put("orphan", {.segment_generation = 999, .record_length = 1}).ok());
         ASSERT_TRUE((*t)->Close().ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<int> live;
    {
      auto s = MustOpen(IDIndexOptions(dir));
      ASSERT_NE(s, nullptr);
      live = Fill(*s);
      ASSERT_TRUE(s->Close().ok());
    }
    c.damage(dir);
    ::testing::internal::CaptureStderr();
    // The start must succeed despite the damage, and what it writes to stderr must mention
    // id-index.
    auto s = NewServiceWithDeps(IDIndexOptions(dir), {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_NE(log.find("id-index"), std::string::npos) << log;
    // The forward table is back at full size for the capacity, 14400 bytes, even in the cut case.
    EXPECT_EQ(FileLength(IDIndexFile(dir, "ids.forward.hash")), 64 + 56 * kCapacity);
    // Every one of the 27 live vectors resolves again after the restore.
    ExpectFound(**s, live);
    ASSERT_TRUE((*s)->Close().ok());
  }
}

}  // namespace
}  // namespace brindlow::core
