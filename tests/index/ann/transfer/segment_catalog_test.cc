/*
 * Checks the catalog of segment manifests kept in one JSON file. Opening a path writes nothing. A
 * batch publish validates every manifest before it touches memory or disk, and it replaces entries
 * that share a segment ID. The result is persisted as a pretty-printed file sorted by ID, with
 * mode 0600 inside a 0755 directory. Each test opens through the Open helper, publishes manifests
 * built by ManifestFor, and compares Snapshot against what a reopen of the same path reads back.
 * The later tests cover eviction by updated_at under a size bound, a write made to fail by a
 * file-size limit, and the rules for reading a catalog file.
 */
#include "index/ann/transfer/segment_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/ann/transfer/transfer_test_util.h"
#include "base/file_util.h"

namespace brindlow::ann {
namespace {

using testing::ManifestFor;
using testing::Mode;
using testing::ReadAll;
using testing::WriteRaw;

class SegmentCatalogTest : public testing::TempDirTest {
 protected:
  // Opens a catalog and records a failure without aborting, so callers can ASSERT_TRUE on the
  // pointer. On error it returns null. The streamed error message is only evaluated when ok() is
  // false.
  std::unique_ptr<SegmentCatalog> Open(const std::string& path) {
    brindlow::Result<std::unique_ptr<SegmentCatalog>> c = OpenSegmentCatalog(path);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Reduces manifests to their segment IDs so that order checks compare short string lists.
  static std::vector<std::string> IDs(const std::vector<SegmentManifest>& list) {
    std::vector<std::string> ids;
    for (const auto& m : list) ids.push_back(m.segment_id);
    return ids;
  }
};

// Hex digest placed in the hand-written entries of OpenRules. Its 64 hex digits let those entries
// pass the checksum length check.
constexpr char kSHA[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Exact bytes expected after publishing b then a. The file uses two-space indentation, sorts
// entries by segment_id, prints the zero updated_at of b in its formatted form, and has no
// trailing newline. payload_bytes is 3 because ManifestFor describes the three-byte payload abc.
constexpr char kCatalogFile[] = R"({
  "version": 1,
  "segments": [
    {
      "version": 1,
      "segment_id": "a-000000",
      "state": "published",
      "first_id": 10,
      "last_id": 12,
      "nodes": 3,
      "dimension": 4,
      "metric": "l2",
      "m": 16,
      "ef_construction": 64,
      "payload_bytes": 3,
      "payload_sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "updated_at": "2026-12-13T08:00:00.123Z"
    },
    {
      "version": 1,
      "segment_id": "b-000001",
      "state": "sealed",
      "first_id": 10,
      "last_id": 12,
      "nodes": 3,
      "dimension": 4,
      "metric": "l2",
      "m": 16,
      "ef_construction": 64,
      "payload_bytes": 3,
      "payload_sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "updated_at": "0001-01-01T00:00:00Z"
    }
  ]
})";

TEST_F(SegmentCatalogTest, FileLayoutSortedByID) {
  // The state directory does not exist yet, so publishing must create it with mode 0755.
  const std::string path = Path("state/prebuilt-ann-catalog.json");
  auto catalog = Open(path);
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->Snapshot().empty());
  EXPECT_TRUE(Entries().empty());  // opening writes nothing

  SegmentManifest b = ManifestFor("abc", "b-000001");
  SegmentManifest a = ManifestFor("abc", "a-000000");
  a.state = "published";
  a.updated_at = *ParseRFC3339("2026-12-13T08:00:00.123Z");
  // The batch is given as b then a, so finding a-000000 first in both the file and Snapshot shows
  // sorting by ID rather than by insertion order.
  ASSERT_TRUE(catalog->PublishBatch({b, a}).ok());

  EXPECT_EQ(ReadAll(path), kCatalogFile);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(Path("state")), 0755u);
  // Only the target remains in the directory, so no temporary from the write is left behind.
  EXPECT_EQ(Entries(Path("state")), std::set<std::string>{"prebuilt-ann-catalog.json"});
  EXPECT_EQ(IDs(catalog->Snapshot()), (std::vector<std::string>{"a-000000", "b-000001"}));

  auto reopened = Open(path);
  ASSERT_TRUE(reopened);
  // Reopening parses the file just written and must give equal manifests, so the encoding
  // round-trips.
  EXPECT_EQ(reopened->Snapshot(), catalog->Snapshot());
}

TEST_F(SegmentCatalogTest, PublishReplacesAndKeepsState) {
  const std::string path = Path("catalog.json");
  auto catalog = Open(path);
  ASSERT_TRUE(catalog);
  // s1 first carries payload abc. The batch then supplies s1 again with payload abcdef, which
  // replaces it.
  ASSERT_TRUE(catalog->Publish(ManifestFor("abc", "s1")).ok());
  SegmentManifest other = ManifestFor("abcdef", "s1");
  ASSERT_TRUE(catalog->PublishBatch({ManifestFor("abc", "s0"), other}).ok());

  const auto snapshot = catalog->Snapshot();
  ASSERT_EQ(IDs(snapshot), (std::vector<std::string>{"s0", "s1"}));
  // The replacement takes the whole new manifest rather than merging it with the old entry.
  EXPECT_EQ(snapshot[1], other);
  EXPECT_EQ(snapshot[1].state, "sealed");  // entered unchanged

  // The same ID twice in one batch: the later one stays, listed once.
  SegmentManifest first = ManifestFor("abc", "s2");
  SegmentManifest second = ManifestFor("abc", "s2");
  second.metric = "cosine";
  ASSERT_TRUE(catalog->PublishBatch({first, second}).ok());
  // Reading back from disk shows that the two s2 entries were collapsed in the persisted file, not
  // only in memory.
  auto reopened = Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(IDs(reopened->Snapshot()), (std::vector<std::string>{"s0", "s1", "s2"}));
  EXPECT_EQ(reopened->Snapshot()[2].metric, "cosine");
}

// Bounded, the catalog forgets the manifests updated longest ago (an
// unset time first), never one it is publishing now.
TEST_F(SegmentCatalogTest, TheOldestGoPastTheLimit) {
  const std::string path = Path("catalog.json");
  // max_segments = 3 caps the catalog, and any publish that pushes it past the cap evicts entries
  // by updated_at.
  auto opened = OpenSegmentCatalog(path, SegmentCatalogOptions{.max_segments = 3});
  ASSERT_TRUE(opened.ok());
  SegmentCatalog& catalog = **opened;
  // Builds a manifest with the given ID whose updated_at holds the given unix seconds.
  auto at = [](const std::string& id, int64_t unix) {
    SegmentManifest m = ManifestFor("abc", id);
    m.updated_at.unix = unix;
    return m;
  };
  ASSERT_TRUE(catalog.PublishBatch({at("b", 200), at("a", 300), at("c", 100)}).ok());
  SegmentManifest unset = ManifestFor("abc", "d");  // no time
  // The batch holds a(300), b(200) and c(100). Adding e(400) makes four entries, so c, with the
  // oldest time, is evicted and a, b, e remain.
  ASSERT_TRUE(catalog.Publish(at("e", 400)).ok());
  EXPECT_EQ(IDs(catalog.Snapshot()), (std::vector<std::string>{"a", "b", "e"}));
  // d (zero time) and f(50) join a(300), b(200) and e(400), making five entries, so two must go.
  // Entries in the current batch are not candidates, so a and b, the oldest of the rest, are
  // evicted, even though f is older and d has no time.
  ASSERT_TRUE(catalog.PublishBatch({unset, at("f", 50)}).ok());
  EXPECT_EQ(IDs(catalog.Snapshot()), (std::vector<std::string>{"d", "e", "f"}));
  auto reopened = Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(IDs(reopened->Snapshot()), (std::vector<std::string>{"d", "e", "f"}));
}

TEST_F(SegmentCatalogTest, PublishChecksEveryManifestFirst) {
  const std::string path = Path("catalog.json");
  auto catalog = Open(path);
  ASSERT_TRUE(catalog);
  // An empty batch succeeds and creates no file.
  EXPECT_TRUE(catalog->PublishBatch({}).ok());
  EXPECT_TRUE(Entries().empty());

  SegmentManifest no_state = ManifestFor("abc", "x");
  no_state.state = "";
  // Only state sealed can be published; both the empty state and building are refused.
  EXPECT_EQ(catalog->Publish(no_state).message(), "only sealed segments can be published");
  SegmentManifest other_state = ManifestFor("abc", "x");
  other_state.state = "building";
  EXPECT_TRUE(catalog->Publish(other_state).Is(ErrSegmentNotPublishable));

  SegmentManifest invalid = ManifestFor("abc", "y");
  invalid.version = 2;
  // The valid ok manifest is refused along with the invalid one. The whole batch is validated
  // before any entry is stored, so neither Snapshot nor the disk changes.
  EXPECT_EQ(catalog->PublishBatch({ManifestFor("abc", "ok"), invalid}).message(),
            "unsupported segment manifest version 2");
  EXPECT_TRUE(catalog->Snapshot().empty());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(SegmentCatalogTest, FailedPersistChangesNothing) {
  const std::string path = Path("catalog.json");
  auto catalog = Open(path);
  ASSERT_TRUE(catalog);
  ASSERT_TRUE(catalog->Publish(ManifestFor("abc", "kept")).ok());
  const std::string before = ReadAll(path);
  const auto snapshot = catalog->Snapshot();

  {
    // The size cap equals the current file's length, so writing a catalog with one more entry must
    // fail partway.
    testing::FileSizeLimit limit(before.size());
    // This batch both adds lost and replaces kept, and neither change may survive the failed
    // write.
    Error err = catalog->PublishBatch({ManifestFor("abc", "lost"), ManifestFor("abcdef", "kept")});
    EXPECT_NE(err.message().find("file too large"), std::string::npos) << err.message();
  }
  // Memory still matches the file: a retry would publish "lost" again and a
  // restart reads the same set.
  EXPECT_EQ(catalog->Snapshot(), snapshot);
  EXPECT_EQ(ReadAll(path), before);
  // No temporary file is left after the failed write.
  EXPECT_EQ(Entries(), std::set<std::string>{"catalog.json"});

  // Once the limit is lifted, the same publish succeeds, so the catalog is still usable after the
  // failure.
  ASSERT_TRUE(catalog->Publish(ManifestFor("abc", "lost")).ok());
  EXPECT_EQ(IDs(Open(path)->Snapshot()), (std::vector<std::string>{"kept", "lost"}));
}

TEST_F(SegmentCatalogTest, OpenRules) {
  const std::string path = Path("catalog.json");
  // Wraps entry texts in a catalog object with the given top-level version.
  auto with = [](const std::string& segments, int version = 1) {
    return "{\"version\": " + std::to_string(version) + ", \"segments\": [" + segments + "]}";
  };
  // Builds the text of one manifest entry with fixed numbers and kSHA. Metric and tuning fields
  // are left out, and opening still accepts the entry.
  auto manifest = [](const std::string& id, const std::string& state, int version = 1) {
    return "{\"version\":" + std::to_string(version) + ",\"segment_id\":\"" + id + "\",\"state\":\"" + state +
           "\",\"first_id\":1,\"last_id\":1,\"nodes\":1,\"dimension\":2,\"payload_bytes\":3,\"payload_sha256\":\"" +
           kSHA + "\"}";
  };

  // Unknown states are dropped; a repeated ID keeps the later entry.
  WriteRaw(path, with(manifest("b", "published") + "," + manifest("gone", "retired") + "," + manifest("a", "sealed") +
                      "," + manifest("b", "sealed")));
  auto catalog = Open(path);
  ASSERT_TRUE(catalog);
  const auto list = catalog->Snapshot();
  // The retired entry is dropped and the two b entries collapse to the later sealed one, giving a
  // and b in ID order.
  ASSERT_EQ(IDs(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list[1].state, "sealed");

  struct Case {
    std::string text;
    std::string want;
  };
  // Each case must fail to open with this exact message. A missing top-level version reads as 0,
  // and a null entry decodes as a manifest with version 0. Because the manifest version is checked
  // before the state filter, a retired entry with version 3 still fails instead of being dropped.
  const std::vector<Case> cases = {
      {with(manifest("a", "sealed"), 2), "unsupported segment catalog version 2"},
      {"{\"segments\": []}", "unsupported segment catalog version 0"},
      {with(manifest("a", "sealed") + "," + manifest("b", "sealed", 3)), "unsupported segment manifest version 3"},
      {with(manifest("a", "retired", 3)), "unsupported segment manifest version 3"},  // validated before the state
      {with(manifest("", "sealed")), "invalid segment manifest identity or dimensions"},
      {with("null"), "unsupported segment manifest version 0"},
  };
  for (const Case& c : cases) {
    WriteRaw(path, c.text);
    brindlow::Result<std::unique_ptr<SegmentCatalog>> r = OpenSegmentCatalog(path);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }

  // Empty or truncated JSON, an array at the top level, an object where the segments list belongs,
  // and a quoted version all fail to open.
  for (const char* bad : {"", "{", "[]", "{\"version\": 1, \"segments\": {}}", "{\"version\": \"1\"}"}) {
    WriteRaw(path, bad);
    EXPECT_FALSE(OpenSegmentCatalog(path).ok()) << bad;
  }

  // A null segments list opens as an empty catalog.
  WriteRaw(path, "{\"version\": 1, \"segments\": null}");
  ASSERT_TRUE(OpenSegmentCatalog(path).ok());

  // A directory in the file's place is a read error, not an empty catalog.
  EXPECT_FALSE(OpenSegmentCatalog(dir_.path()).ok());
}

}  // namespace
}  // namespace brindlow::ann
