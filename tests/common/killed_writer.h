// Crash tests with a killed writer: a child process changes a store and
// reports each step on a pipe; the parent kills it at a random moment and
// reads back what was acknowledged. The report's lines:
//   "b <seed> <id>..."  a batch of upserts begins (values made from seed)
//   "d <id>"            a delete begins
//   "a"                 what began is acknowledged
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brindlow::testing {

// ID -> seed of its last acknowledged write; nullopt once deleted.
using AcknowledgedModel = std::map<std::string, std::optional<uint64_t>>;

// The change the writer had begun but not acknowledged when it died.
struct ChangeInFlight {
  std::optional<std::pair<uint64_t, std::vector<std::string>>> batch;
  std::optional<std::string> deleted;
};

// Forks a child that runs writer(fd) (it must never return), waits for
// min_acks acknowledgements and for the next batch to begin, kills the child
// a moment later (below max_delay: inside its write or its fsync, mostly)
// and leaves its whole report in *text.
inline void RunAndKillWriter(const std::function<void(int fd)>& writer, long min_acks, std::mt19937& rng,
                             std::string* text,
                             std::chrono::microseconds max_delay = std::chrono::microseconds(3000)) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    writer(fds[1]);
  }
  ::close(fds[1]);
  text->clear();
  auto drain = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[1 << 16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    text->append(buf, static_cast<size_t>(n));
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto acks = [&] { return std::count(text->begin(), text->end(), 'a'); };
  while (acks() < min_acks && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) drain(5);
  const size_t seen = text->size();
  while (text->find("\nb ", seen == 0 ? 0 : seen - 1) == std::string::npos &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    drain(1);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_delay.count()));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with status " << WEXITSTATUS(status);
  while (drain(0)) {
  }
  ::close(fds[0]);
}

// Applies the report's acknowledged changes to *model and returns the one
// still in flight.
inline ChangeInFlight ApplyAcknowledged(const std::string& text, AcknowledgedModel* model) {
  ChangeInFlight in_flight;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (lines.eof() && !text.empty() && text.back() != '\n') break;  // a torn last line
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "b") {
      uint64_t seed;
      in >> seed;
      std::vector<std::string> ids;
      for (std::string id; in >> id;) ids.push_back(id);
      in_flight.batch.emplace(seed, std::move(ids));
    } else if (kind == "d") {
      in_flight.deleted.emplace();
      in >> *in_flight.deleted;
    } else if (kind == "a") {
      if (in_flight.batch) {
        for (const std::string& id : in_flight.batch->second) (*model)[id] = in_flight.batch->first;
      }
      if (in_flight.deleted) (*model)[*in_flight.deleted] = std::nullopt;
      in_flight = {};
    }
  }
  return in_flight;
}


// How a reopened store answers for one ID.
struct StoreProbe {
  std::function<bool(const std::string& id, uint64_t seed)> holds;  // the values made from seed
  std::function<bool(const std::string& id)> not_found;              // absent, and no other error
  std::function<bool(const std::string& id)> readable;
};

// Checks a reopened store against the acknowledged changes: a batch in
// flight is whole or absent, every settled ID holds its acknowledged values
// or stays deleted, and an ID whose delete was in flight is either deleted or
// as acknowledged before. Settles the in-flight changes into *model, adds the
// settled IDs checked to *checked and leaves the live count in *live.
inline void CheckAcknowledged(const StoreProbe& store, const ChangeInFlight& in_flight, int round,
                              AcknowledgedModel* model, size_t* checked, size_t* live) {
  if (in_flight.batch) {
    // Whole or not at all.
    size_t applied = 0;
    for (const std::string& id : in_flight.batch->second) applied += store.holds(id, in_flight.batch->first);
    EXPECT_TRUE(applied == 0 || applied == in_flight.batch->second.size())
        << "round " << round << ": " << applied << " of " << in_flight.batch->second.size() << " applied";
    for (const std::string& id : in_flight.batch->second) {
      if (applied > 0) (*model)[id] = in_flight.batch->first;
    }
  }
  for (const auto& [id, want] : *model) {
    if (in_flight.deleted && id == *in_flight.deleted) continue;
    if (want) {
      ASSERT_TRUE(store.holds(id, *want)) << "round " << round << ": acknowledged " << id << " lost or changed";
    } else {
      ASSERT_TRUE(store.not_found(id)) << "round " << round << ": deleted " << id << " came back";
    }
    (*checked)++;
  }
  if (in_flight.deleted) {
    const std::string& id = *in_flight.deleted;
    // Either deleted, or still holding the version acknowledged before.
    if (!store.readable(id)) {
      (*model)[id] = std::nullopt;
    } else {
      EXPECT_TRUE((*model)[id] && store.holds(id, *(*model)[id])) << "round " << round << ": " << id;
    }
  }
  *live = 0;
  for (const auto& [id, want] : *model) *live += want.has_value();
}

}  // namespace brindlow::testing
