// A segment-store shard killed at random moments while prebuilt segments
// are transferred into it, one after another: every restart succeeds, and
// finds each segment either fully committed (in the catalog, every vector
// stored and searchable, mapped at the graph's own internal IDs) or absent.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "core/service/internal/service.h"
#include "core/shard/prebuilt_transfer.h"
#include "index/ann/transfer/prebuilt_publish.h"
#include "index/ann/transfer/segment_catalog.h"

namespace brindlow::core {
namespace {

namespace fs = std::filesystem;
using brindlow::testing::TempDir;

constexpr int kRecords = 24;

ServiceOptions CrashOptions(const TempDir& dir) {
  ServiceOptions o;
  o.max_vector_dim = 8;
  o.max_k = 10;
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir.File("vectors");
  o.search_mode = "ann";
  return o;
}

// Segment "g<seed>" holds IDs "g<seed>-<j>"; values pseudo-random, exact
// at single precision and different for every record.
std::string SegmentID(uint64_t seed) { return "g" + std::to_string(seed); }
std::string RecordID(uint64_t seed, int j) { return SegmentID(seed) + "-" + std::to_string(j); }
std::vector<double> ValuesFor(uint64_t seed, int j) {
  uint64_t x = seed * 1000003 + uint64_t(j);
  std::vector<double> out;
  for (int d = 0; d < 4; d++) {
    x += 0x9e3779b97f4a7c15ULL;  // splitmix64
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    out.push_back(double((z ^ (z >> 31)) % 65536) / 64);
  }
  return out;
}

PrebuiltANNReplay SourceFor(uint64_t seed) {
  return [seed](const PrebuiltANNRecordVisitor& visit) -> Error {
    for (int j = 0; j < kRecords; j++) {
      if (Error err = visit(PrebuiltANNRecord{RecordID(seed, j), 0, ValuesFor(seed, j)}); !err.ok()) return err;
    }
    return {};
  };
}

void Say(int fd, const std::string& line) {
  const std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(5);
}

// The child: transfers one segment after another, each announced as a
// change ("b <seed>") and acknowledged ("a") once the transfer returned.
[[noreturn]] void RunWriter(const TempDir& dir, uint64_t round, int fd) {
  auto opened = NewServiceWithDeps(CrashOptions(dir), {});
  if (!opened.ok()) _exit(3);
  std::unique_ptr<Service> s = std::move(*opened);
  const std::string work = dir.File("work");
  for (uint64_t i = 0;; i++) {
    const uint64_t seed = (round + 1) * 1000 + i;
    Say(fd, "b " + std::to_string(seed));
    // The shard's own graph options, as a reshard passes them.
    auto done = TransferPrebuiltANNPartition(work, SegmentID(seed), "l2", *Internals(*s).transfer().ANNProfile(),
                                             SourceFor(seed), *s->Transfer());
    if (!done.ok()) _exit(6);
    Say(fd, "a");
  }
}

std::vector<ann::SegmentManifest> Catalog(const TempDir& dir) {
  auto catalog = ann::OpenSegmentCatalog(dir.File("vectors/prebuilt-ann-catalog.json"));
  EXPECT_TRUE(catalog.ok()) << catalog.error().message();
  return catalog.ok() ? (*catalog)->Snapshot() : std::vector<ann::SegmentManifest>{};
}

// Whether the segment is whole: listed, every vector stored and the
// nearest hit for its values, mapped at exactly the graph's internal IDs.
// Absent when nothing of it is there; anything between is a failure.
bool CheckSegment(Service& s, const std::map<std::string, ann::SegmentManifest>& listed, const std::string& incoming,
                  uint64_t seed) {
  const std::string segment = SegmentID(seed);
  auto it = listed.find(segment);
  if (it == listed.end()) {
    for (int j = 0; j < kRecords; j++) {
      EXPECT_TRUE(s.GetVector(RecordID(seed, j)).error().Is(index::ErrVectorNotFound)) << RecordID(seed, j);
    }
    return false;
  }
  std::vector<std::string> ids;
  for (int j = 0; j < kRecords; j++) {
    const std::string id = RecordID(seed, j);
    ids.push_back(id);
    auto got = s.GetVector(id);
    EXPECT_TRUE(got.ok()) << segment << " committed without " << id;
    if (!got.ok()) continue;
    EXPECT_EQ(got->values, ValuesFor(seed, j)) << id;
    auto hits = s.Search(ValuesFor(seed, j), 1);
    EXPECT_TRUE(hits.ok() && !hits->empty() && (*hits)[0].id == id) << id;
  }
  auto mapped = Internals(s).transfer().ExportIDMappings(ids);
  EXPECT_TRUE(mapped.ok()) << segment << ": " << mapped.error().message();
  // The staged snapshot is gone with its apply; the graph's IDs were
  // reserved in one call, so they are every ID of the manifest's range.
  const ann::SegmentManifest& m = it->second;
  EXPECT_EQ(m.last_id - m.first_id + 1, m.nodes) << segment;
  EXPECT_FALSE(std::filesystem::exists(incoming + "/" + segment + ".snapshot")) << segment;
  if (mapped.ok()) {
    std::set<int64_t> have, graph;
    for (const IDMappingEntry& e : *mapped) have.insert(e.internal_id);
    for (int64_t id = m.first_id; id <= m.last_id; id++) graph.insert(id);
    EXPECT_EQ(have, graph) << segment << ": its vectors lost the graph's internal IDs";
  }
  return true;
}

// Forks the writer, waits for min_acks acknowledgements (at least 2),
// kills it after a random delay of up to one and a half times the time a
// transfer took so far, so that the kill lands anywhere inside one (the
// reservation, the graph, the upload, the spool, the journal, the apply,
// the catalog, the checkpoint) whatever the machine's speed, and returns
// its report.
std::string RunAndKill(const std::function<void(int)>& writer, long min_acks, std::mt19937& rng) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    writer(fds[1]);
  }
  ::close(fds[1]);
  std::string text;
  auto drain = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto acks = [&] { return std::count(text.begin(), text.end(), 'a'); };
  std::chrono::steady_clock::time_point first_ack;
  while (acks() < min_acks && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
    drain(1);
    // The first read may bring two acknowledgements at once on a busy
    // machine: the clock starts at whichever comes first.
    if (acks() >= 1 && first_ack == std::chrono::steady_clock::time_point{}) first_ack = std::chrono::steady_clock::now();
  }
  const auto per_transfer = first_ack == std::chrono::steady_clock::time_point{}
                                ? std::chrono::steady_clock::duration{}
                                : (std::chrono::steady_clock::now() - first_ack) / std::max<long>(1, acks() - 1);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(per_transfer).count();
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % (micros * 3 / 2 + 1)));
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with status " << WEXITSTATUS(status);
  while (drain(0)) {
  }
  ::close(fds[0]);
  return text;
}

TEST(PrebuiltCrashTest, EverySegmentIsWholeOrAbsentAfterAKill) {
  TempDir dir;
  std::set<uint64_t> committed;  // acknowledged, or found whole after a kill
  int open_entries = 0;
  std::mt19937 rng(11);
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string text =
        RunAndKill([&](int fd) { RunWriter(dir, static_cast<uint64_t>(round), fd); }, 2 + round % 3, rng);
    // "b <seed>" begins a segment, "a" acknowledges it.
    std::optional<uint64_t> in_flight;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (lines.eof() && text.back() != '\n') break;  // a torn last line
      if (line.rfind("b ", 0) == 0) in_flight = std::stoull(line.substr(2));
      if (line == "a" && in_flight) committed.insert(*in_flight), in_flight.reset();
    }

    const fs::path journal = dir.File("vectors/prebuilt-ann-transactions");
    if (fs::exists(journal) && !fs::is_empty(journal)) open_entries++;
    auto opened = NewServiceWithDeps(CrashOptions(dir), {});
    ASSERT_TRUE(opened.ok()) << "the start is blocked: " << opened.error().message();
    std::unique_ptr<Service> s = std::move(*opened);
    std::map<std::string, ann::SegmentManifest> listed;
    for (const ann::SegmentManifest& m : Catalog(dir)) listed[m.segment_id] = m;
    for (uint64_t seed : committed) {
      SCOPED_TRACE(SegmentID(seed));
      EXPECT_TRUE(CheckSegment(*s, listed, dir.File("vectors/incoming-ann"), seed)) << "an acknowledged segment is not committed";
    }
    if (in_flight && CheckSegment(*s, listed, dir.File("vectors/incoming-ann"), *in_flight)) committed.insert(*in_flight);
    EXPECT_EQ(listed.size(), committed.size());
    EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal));
    const ServiceStats st = s->Stats();
    EXPECT_EQ(st.ann_nodes - st.ann_deleted, *s->VectorCount());
    ASSERT_TRUE(s->Close().ok());
  }
  EXPECT_GT(committed.size(), 10u);
  // How many kills left an apply open for the start to finish.
  RecordProperty("kills_inside_an_apply", open_entries);
  std::printf("kills inside an apply: %d of %d\n", open_entries, kRounds);
}

}  // namespace
}  // namespace brindlow::core
