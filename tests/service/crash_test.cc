// Crash safety end to end: a child process ingests and deletes in a loop and
// is killed with SIGKILL at random moments; the service reopened on its files
// holds every acknowledged write (its metadata included) and no acknowledged
// delete, and the hits of its approximate search name the stored vectors
// they were found at. Run on the memory store (snapshot and WAL) with the
// memory resolver and with the on-disk one, whose files a kill may leave
// half-written, and on the single-file store.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <random>
#include <sstream>

#include "common/fault_file_system.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using testing::MustOpen;
using testing::SmallOptions;
using testing::TempDir;

struct CrashSetup {
  std::string store;
  bool disk_resolver;
};

ServiceOptions CrashOptions(const TempDir& dir, const CrashSetup& setup) {
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::ParseStoreKind(setup.store);
  o.vector_path = dir.File("vectors");
  o.snapshot_every = 7;  // snapshots and WAL truncations fall inside the kill window too
  o.sync_every = 1;
  o.search_mode = "ann";
  if (setup.disk_resolver) o.id_index_capacity = 1 << 14;
  return o;
}

std::vector<double> ValuesFor(int round, int i, int j) { return {double(round), double(i), double(j)}; }

// Metadata follows from the ID, so the checker needs no copy of it: every
// other vector carries an empty map.
Metadata MetadataFor(const std::string& id) {
  if (id.back() % 2 == 1) return {};
  return {{"of", id}, {"__brindlow_namespace", "crash"}};
}

// The child: writes "i <op> <id>" before and "a <op> <id> <values...>" after
// each acknowledged change to fd, forever.
[[noreturn]] void RunWriter(const TempDir& dir, const CrashSetup& setup, int round, int fd) {
  auto opened = NewServiceWithDeps(CrashOptions(dir, setup), {});
  if (!opened.ok()) _exit(3);
  std::unique_ptr<Service> s = std::move(*opened);
  std::vector<std::string> ids;
  for (const auto& v : s->ListVectors()) ids.push_back(v.id);
  std::mt19937 rng(round * 7919 + 1);
  auto say = [fd](const std::string& line) {
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(4);
  };
  for (int i = 0;; i++) {
    if (ids.empty() || rng() % 10 < 7) {
      std::vector<index::Vector> batch;
      int n = 1 + rng() % 3;
      for (int j = 0; j < n; j++) {
        batch.push_back({"r" + std::to_string(round) + "-" + std::to_string(i) + "-" + std::to_string(j),
                         ValuesFor(round, i, j), {}});
      }
      for (const auto& v : batch) say("i add " + v.id);
      std::vector<Metadata> metadata;
      for (const auto& v : batch) metadata.push_back(MetadataFor(v.id));
      if (!s->AddVectorsWithMetadata(batch, metadata).ok()) _exit(5);
      for (const auto& v : batch) {
        std::ostringstream line;
        line << "a add " << v.id;
        for (double x : v.values) line << " " << x;
        say(line.str());
        ids.push_back(v.id);
      }
    } else {
      size_t pick = rng() % ids.size();
      std::string id = ids[pick];
      ids.erase(ids.begin() + pick);
      say("i del " + id);
      if (!s->DeleteVector(id).ok()) _exit(6);
      say("a del " + id);
    }
  }
}

class ServiceCrashOnStore : public ::testing::TestWithParam<CrashSetup> {};

TEST_P(ServiceCrashOnStore, KilledWritersLoseNothingAcknowledged) {
  const CrashSetup& setup = GetParam();
  TempDir dir;
  // Per ID: the values of its last acknowledged add, or nothing after an
  // acknowledged delete. IDs with a change in flight at the kill may be
  // either way.
  std::map<std::string, std::optional<std::vector<double>>> model;
  // Per ID: its metadata entry as the reads answer it, which is what the
  // acknowledged add asked for, nothing after an acknowledged delete, and
  // for a change in flight whatever the service settled on (an add killed
  // between its vector's line and its metadata's may keep the vector alone).
  std::map<std::string, std::map<std::string, Metadata>> metadata_model;
  std::mt19937 rng(42);
  const int kRounds = 24;
  int checked_present = 0, checked_absent = 0;

  for (int round = 0; round < kRounds; round++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunWriter(dir, setup, round, fds[1]);
    }
    close(fds[1]);

    std::string text;
    auto drain = [&](int timeout_ms) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, n);
      return true;
    };
    // Once the writer acknowledges its first change, let it run for a random
    // moment more, then kill it.
    auto started = std::chrono::steady_clock::now();
    while (text.find("\na ") == std::string::npos && text.rfind("a ", 0) != 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      drain(5);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 100);
    while (std::chrono::steady_clock::now() < until) drain(5);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with status " << WEXITSTATUS(status);
    while (drain(0)) {
    }
    close(fds[0]);

    std::set<std::string> in_flight;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (lines.eof() && !text.empty() && text.back() != '\n') break;  // a torn last line
      std::istringstream in(line);
      std::string kind, op, id;
      in >> kind >> op >> id;
      if (kind == "i") {
        in_flight.insert(id);
        continue;
      }
      in_flight.erase(id);
      if (op == "add") {
        std::vector<double> values;
        double x;
        while (in >> x) values.push_back(x);
        model[id] = values;
        metadata_model[id] = {{id, MetadataFor(id)}};
      } else {
        model[id] = std::nullopt;
        metadata_model[id] = {};
      }
    }

    auto opened = NewServiceWithDeps(CrashOptions(dir, setup), {});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<Service> s = std::move(*opened);
    for (const auto& [id, want] : model) {
      if (in_flight.count(id)) continue;
      auto got = s->GetVector(id);
      if (want) {
        ASSERT_TRUE(got.ok()) << "round " << round << ": acknowledged " << id << " lost";
        EXPECT_EQ(got->values, *want) << id;
        // The approximate search goes through the resolver: every hit must
        // name a stored vector at the distance its hit reports.
        auto hits = s->Search(*want, 5);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        EXPECT_FALSE(hits->empty()) << "round " << round << ": no hits for " << id;
        for (const SearchResult& h : *hits) {
          auto hit = s->GetVector(h.id);
          ASSERT_TRUE(hit.ok()) << "round " << round << ": hit " << h.id << " is not stored";
          double sum = 0;
          for (size_t d = 0; d < want->size(); d++) sum += ((*want)[d] - hit->values[d]) * ((*want)[d] - hit->values[d]);
          EXPECT_NEAR(h.distance, std::sqrt(sum), 1e-6) << "round " << round << ": hit " << h.id << " for " << id;
        }
        checked_present++;
      } else {
        ASSERT_FALSE(got.ok()) << "round " << round << ": deleted " << id << " came back";
        checked_absent++;
      }
      EXPECT_EQ(*s->VectorMetadataBatch({id}), metadata_model[id]) << "round " << round << ": metadata of " << id;
    }
    // Settle the in-flight IDs to what the reopened service holds.
    for (const std::string& id : in_flight) {
      auto got = s->GetVector(id);
      model[id] = got.ok() ? std::optional<std::vector<double>>(got->values) : std::nullopt;
      metadata_model[id] = *s->VectorMetadataBatch({id});
    }
  }
  // Every round acknowledged something; the checks were not vacuous.
  EXPECT_GE(checked_present, kRounds);
  EXPECT_GT(checked_absent, 0);
}

INSTANTIATE_TEST_SUITE_P(Setups, ServiceCrashOnStore,
                         ::testing::Values(CrashSetup{"memory", false}, CrashSetup{"memory", true},
                                           CrashSetup{"file", false}),
                         [](const ::testing::TestParamInfo<CrashSetup>& info) {
                           return (info.param.store == "file" ? std::string("FileStore") : std::string("MemoryStore")) +
                                  (info.param.disk_resolver ? "DiskResolver" : "MemoryResolver");
                         });

// A client's batch of 16,000 vectors is one WAL append. Killed in the middle
// of it, the service never acknowledged the batch: after a restart none of
// it is stored, and the client's retry succeeds instead of finding most of
// its vectors there already.
TEST(ServiceCrash, BatchKilledMidAppendIsNotHalfApplied) {
  TempDir dir;
  std::vector<index::Vector> batch;
  for (int i = 0; i < 16000; i++) batch.push_back({"batch-" + std::to_string(i), {double(i), 1, 2}, {}});

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FaultFileSystem fs;
    ServiceOptions o = SmallOptions(dir);
    ServiceDeps deps;
    deps.persistence = std::make_shared<SnapshotWALBackend>(
        SnapshotWALOptions{.snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .file_system = &fs});
    auto opened = NewServiceWithDeps(o, std::move(deps));
    if (!opened.ok()) _exit(3);
    for (int i = 0; i < 3; i++) {
      if (!(*opened)->AddVector("ack-" + std::to_string(i), {double(i), 0, 0}).ok()) _exit(4);
    }
    // Dies once about 400 KB of the batch's lines (a third of them) are in the log.
    fs.Inject({.op = FileOp::kWrite, .path = "wal.log", .written = 400000, .kill = true});
    (void)(*opened)->AddVectors(batch);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;

  auto s = MustOpen(SmallOptions(dir));
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(s->GetVector("ack-" + std::to_string(i)).ok()) << i;
  EXPECT_EQ(*s->VectorCount(), 3) << "part of an unacknowledged batch was restored";
  ASSERT_TRUE(s->AddVectors(batch).ok());
  EXPECT_EQ(*s->VectorCount(), 16003);
}

}  // namespace
}  // namespace brindlow::core
