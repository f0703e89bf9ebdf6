// Crash safety of the single-file store: a child process upserts batches of
// up to a few MiB (so that kills land inside writes) and deletes, fsyncing
// every write, and is killed with SIGKILL at random moments, again and again
// on the same file. Every reopen must succeed, hold every acknowledged
// change, and hold the batch in flight either whole or not at all.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "common/killed_writer.h"
#include "common/temp_dir.h"
#include "core/storage/file_vector_store.h"

namespace brindlow::core {
namespace {

using brindlow::testing::AcknowledgedModel;
using brindlow::testing::ApplyAcknowledged;
using brindlow::testing::ChangeInFlight;
using brindlow::testing::CheckAcknowledged;
using brindlow::testing::RunAndKillWriter;
using brindlow::testing::StoreProbe;
using brindlow::testing::TempDir;

// The values written for one version (seed: round * 1000000 + call) of a
// vector, different for every seed and exact at single precision.
std::vector<double> ValuesFor(uint64_t seed) {
  std::vector<double> v(64 + seed % 2000);
  v[0] = static_cast<double>(seed / 1000000);
  v[1] = static_cast<double>(seed % 1000000);
  for (size_t j = 2; j < v.size(); j++) v[j] = 0.5 * static_cast<double>(j);
  return v;
}

// The child: writes "b <seed> <id>..." before and "a" after each batch, "d
// <id>" before and "a" after each delete, forever.
[[noreturn]] void RunWriter(const std::string& dir, uint64_t round, int fd) {
  auto opened = NewFileVectorStoreWithOptions(dir, {.sync_every = 1});
  if (!opened.ok()) _exit(3);
  std::shared_ptr<FileVectorStore> store = *opened;
  std::vector<std::string> ids;
  if (!store->RangeVectorIDs([&](std::string_view id) {
             ids.emplace_back(id);
             return true;
           }).ok()) {
    _exit(4);
  }
  std::mt19937_64 rng(round * 7919 + 1);
  auto say = [fd](const std::string& line) {
    const std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(5);
  };
  for (uint64_t i = 0;; i++) {
    if (ids.empty() || rng() % 4 != 0) {
      const uint64_t seed = round * 1000000 + i;
      const size_t n = 1 + rng() % 300;
      std::vector<index::Vector> batch;
      std::string line = "b " + std::to_string(seed);
      for (size_t j = 0; j < n; j++) {
        // Some overwrites, so that a half-applied batch would show.
        std::string id = !ids.empty() && rng() % 3 == 0 ? ids[rng() % ids.size()]
                                                        : "r" + std::to_string(round) + "-" + std::to_string(i) + "-" +
                                                              std::to_string(j);
        if (line.find(" " + id + " ") != std::string::npos || line.ends_with(" " + id)) continue;
        line += " " + id;
        batch.push_back(index::Vector{id, ValuesFor(seed), {}});
      }
      say(line);
      if (!store->UpsertVectors(batch).ok()) _exit(6);
      say("a");
      for (const auto& v : batch) {
        if (std::find(ids.begin(), ids.end(), v.id) == ids.end()) ids.push_back(v.id);
      }
    } else {
      const size_t pick = rng() % ids.size();
      const std::string id = ids[pick];
      ids.erase(ids.begin() + static_cast<ptrdiff_t>(pick));
      say("d " + id);
      if (!store->DeleteVector(id).ok()) _exit(7);
      say("a");
    }
  }
}

TEST(FileVectorStoreCrash, KilledWritersLoseNothingAcknowledged) {
  TempDir dir;
  const std::string path = dir.File("store");
  AcknowledgedModel model;
  std::mt19937 rng(42);
  constexpr int kRounds = 16;
  int torn_rounds = 0;
  size_t checked = 0;

  for (int round = 0; round < kRounds; round++) {
    std::string text;
    ASSERT_NO_FATAL_FAILURE(
        RunAndKillWriter([&](int fd) { RunWriter(path, static_cast<uint64_t>(round), fd); }, 3 + round % 5, rng, &text));
    const ChangeInFlight in_flight = ApplyAcknowledged(text, &model);
    const uint64_t size_at_kill = std::filesystem::file_size(path + "/vectors.dat");
    auto opened = NewFileVectorStoreWithOptions(path, {});
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().message();
    std::shared_ptr<FileVectorStore> store = *opened;
    if (std::filesystem::file_size(path + "/vectors.dat") < size_at_kill) torn_rounds++;

    const StoreProbe probe{
        .holds = [&](const std::string& id, uint64_t seed) {
          auto got = store->GetVector(id);
          return got.ok() && got->values == ValuesFor(seed);
        },
        .not_found = [&](const std::string& id) { return store->GetVector(id).error().Is(index::ErrVectorNotFound); },
        .readable = [&](const std::string& id) { return store->GetVector(id).ok(); },
    };
    size_t live = 0;
    ASSERT_NO_FATAL_FAILURE(CheckAcknowledged(probe, in_flight, round, &model, &checked, &live));
    size_t listed = 0;
    ASSERT_TRUE(store->RangeVectorIDs([&](std::string_view) { return ++listed > 0; }).ok());
    EXPECT_EQ(listed, live) << "round " << round;
    ASSERT_TRUE(store->Close().ok());
  }
  EXPECT_GT(checked, static_cast<size_t>(kRounds));
  std::printf("file store crash test: %d of %d kills left a torn write\n", torn_rounds, kRounds);
}

}  // namespace
}  // namespace brindlow::core
