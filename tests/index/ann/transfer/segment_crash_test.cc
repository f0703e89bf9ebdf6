// A writer killed at a random moment leaves each target whole: the old or
// the new file, never a mix or a truncation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "index/ann/transfer/transfer_test_util.h"
#include "index/ann/transfer/segment_catalog.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::ann {
namespace {

using testing::ManifestFor;
using testing::ReadAll;

class SegmentCrashTest : public testing::TempDirTest {};

TEST_F(SegmentCrashTest, KilledWriterLeavesWholeFiles) {
  const std::string manifest_path = Path("seg.manifest.json");
  const std::string catalog_path = Path("catalog.json");
  SegmentManifest small = ManifestFor("abc", "seg");
  // The large manifest has a 1000-byte payload digest and a 20000-byte metric, so its encoding is
  // far longer than the small one's.
  SegmentManifest large = ManifestFor(std::string(1000, 'z'), "seg");
  large.metric = std::string(20000, 'm');  // spans several writes
  // Whole-file texts the manifest target may hold after a kill; the checks below compare the file
  // against exactly these.
  const std::string small_text = *EncodeSegmentManifest(small, "  ");
  const std::string large_text = *EncodeSegmentManifest(large, "  ");

  std::mt19937 rng(7);
  for (int round = 0; round < 12; round++) {
    ASSERT_TRUE(small.WriteAtomically(manifest_path).ok());
    // Counts the entries left by earlier rounds. The child numbers its IDs from this count, so
    // across rounds the catalog should stay a gapless run s-000000, s-000001 and so on.
    const size_t known = [&] {
      auto c = OpenSegmentCatalog(catalog_path);
      return c.ok() ? (*c)->Snapshot().size() : 0;
    }();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto catalog = OpenSegmentCatalog(catalog_path);
      if (!catalog.ok()) ::_exit(2);
      // The child loops until it is killed. Each pass alternates large and small manifest writes
      // and then publishes one new ID. Any failure exits with its own code, so the parent can tell
      // an early stop from the kill.
      for (size_t i = known;; i++) {
        if (!(i % 2 == 0 ? large : small).WriteAtomically(manifest_path).ok()) ::_exit(3);
        char id[32];
        std::snprintf(id, sizeof(id), "s-%06zu", i);
        if (!(*catalog)->Publish(ManifestFor("abc", id)).ok()) ::_exit(4);
      }
    }
    // rng() % 20 plus 5 gives a delay of 5 to 24 ms, so the kill lands at varied points in the
    // write cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped early with " << WEXITSTATUS(status);

    const std::string text = ReadAll(manifest_path);
    EXPECT_TRUE(text == small_text || text == large_text) << "round " << round << ": " << text.size() << " bytes";

    // The catalog reads back, and holds a gapless prefix of the publishes.
    auto catalog = OpenSegmentCatalog(catalog_path);
    ASSERT_TRUE(catalog.ok()) << catalog.error().message();
    const auto list = (*catalog)->Snapshot();
    // The catalog may gain entries in a round but must never lose entries from earlier rounds.
    ASSERT_GE(list.size(), known);
    for (size_t i = 0; i < list.size(); i++) {
      char id[32];
      std::snprintf(id, sizeof(id), "s-%06zu", i);
      EXPECT_EQ(list[i].segment_id, id);
    }
  }
  // Only hidden temporaries may remain beside the targets.
  for (const auto& name : Entries()) {
    if (name == "seg.manifest.json" || name == "catalog.json") continue;
    // A kill in the middle of a write can strand a temporary, so only names with these hidden
    // prefixes are allowed beside the targets.
    EXPECT_TRUE(name.rfind(".segment-manifest-", 0) == 0 || name.rfind(".segment-catalog-", 0) == 0) << name;
  }
}

}  // namespace
}  // namespace brindlow::ann
