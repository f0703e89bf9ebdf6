#include "core/storage/snapshot_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "base/json_reader.h"
#include "base/processors.h"

namespace brindlow::core {
namespace {

// A member as visited, its values as bit patterns (so -0 and 0 differ).
struct Member {
  std::string id;
  std::vector<uint64_t> bits;
  bool operator==(const Member&) const = default;
};

struct Outcome {
  std::vector<Member> members;
  std::string error;  // empty on success
  bool invalid_json = false;
  bool visit_failed = false;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.members.size() << " members";
  if (!o.members.empty()) os << " (last \"" << o.members.back().id << "\")";
  return os << ", error \"" << o.error << "\"" << (o.visit_failed ? ", visit failed" : "");
}

struct ReadCase {
  size_t chunk = kSnapshotChunkBytes;
  int processors = 1;
  int fail_visit_at = -1;      // the visit of this member fails
  size_t fail_read_at = SIZE_MAX;  // a read reaching past this offset fails
};

// Reads text through VisitSnapshotFrom. The reads hand over pieces of
// varying length, so where a read ends never lines up with a member.
Outcome Read(std::string_view text, const ReadCase& c) {
  ScopedUsableProcessors processors(c.processors);
  std::minstd_rand rng(7);
  size_t offset = 0;
  const Error read_failed = Error::New(ErrorCode::kIOError, "disk gone");
  auto read = [&](std::span<char> dst) -> Result<size_t> {
    size_t n = std::min(dst.size(), text.size() - offset);
    if (n > 1) n = 1 + rng() % n;
    if (offset + n > c.fail_read_at) return read_failed;
    std::copy_n(text.data() + offset, n, dst.data());
    offset += n;
    return n;
  };
  Outcome out;
  const Error visit_refused = Error::New(ErrorCode::kInternal, "store refused");
  Error err = VisitSnapshotFrom(
      read,
      [&](std::string_view id, std::span<const double> values) {
        Member m{std::string(id), {}};
        for (double v : values) m.bits.push_back(std::bit_cast<uint64_t>(v));
        out.members.push_back(std::move(m));
        return static_cast<int>(out.members.size()) - 1 == c.fail_visit_at ? visit_refused : Error();
      },
      &out.visit_failed, c.chunk);
  if (!err.ok()) {
    out.error = err.message();
    out.invalid_json = err.Is(ErrInvalidJSON);
    EXPECT_EQ(out.visit_failed, err.Is(visit_refused)) << err.message();
    EXPECT_EQ(err.Is(read_failed), c.fail_read_at != SIZE_MAX && !out.invalid_json && !out.visit_failed)
        << err.message();
  }
  return out;
}

std::vector<uint64_t> Bits(std::initializer_list<double> values) {
  std::vector<uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<uint64_t>(v));
  return out;
}

// A snapshot of n members of `dim` values each that spans many runs: IDs
// with escapes and brackets, every number form, a repeated member, space
// between tokens here and there. *ends, when given, receives where each
// member's text ends.
std::string LargeSnapshot(int n, int dim, std::vector<size_t>* ends = nullptr) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::string text = "{";
  char buf[64];
  for (int i = 0; i < n; i++) {
    if (i > 0) text += i % 13 == 0 ? " ,\n" : ",";
    std::string id = "v" + std::to_string(i);
    if (i % 7 == 3) id += R"(\"],{\\)";  // a quote, brackets and a backslash
    if (i % 11 == 5) id += R"(\u00e9\ud83d\ude00)";
    if (i % 50 == 49) id = "v" + std::to_string(i - 40);  // repeats an earlier member
    text += "\"" + id + "\"" + (i % 17 == 0 ? " : " : ":") + "[";
    for (int d = 0; d < dim; d++) {
      if (d > 0) text += ",";
      switch ((i + d) % 6) {
        case 0: std::snprintf(buf, sizeof(buf), "%.17g", uniform(rng)); break;
        case 1: std::snprintf(buf, sizeof(buf), "%d", static_cast<int>(rng() % 1000) - 500); break;
        case 2: std::snprintf(buf, sizeof(buf), "%.3e", uniform(rng) * 1e30); break;
        case 3: std::snprintf(buf, sizeof(buf), "%s", d % 2 == 0 ? "-0" : "0"); break;
        case 4: std::snprintf(buf, sizeof(buf), "%.9fE-7", uniform(rng)); break;
        default: std::snprintf(buf, sizeof(buf), " %.6f ", uniform(rng)); break;
      }
      text += buf;
    }
    text += "]";
    if (ends != nullptr) ends->push_back(text.size());
    if (i % 29 == 0) text += " ";
  }
  return text + "}\n";
}

const std::string& Large() {
  static const std::string text = LargeSnapshot(2500, 32);
  return text;
}

// Reading on several threads hands over exactly the members of the serial
// read, in the same order, whatever the size of the runs.
TEST(SnapshotReader, ParallelReadGivesTheMembersOfTheSerialRead) {
  struct Case {
    std::string text;
    std::vector<Member> want;  // checked against the serial read when given
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \n{ }\t", {}},
      {"null", {}},
      {R"({"a\"b":[1],"c\\":[2],"\u00e9\u2028x":[3],"\ud83d\ude00":[4],"],\"z\":[":[5],"}{[":[6],"\\\"],":[7]})",
       {{"a\"b", Bits({1})},
        {"c\\", Bits({2})},
        {"\xC3\xA9\xE2\x80\xA8x", Bits({3})},
        {"\xF0\x9F\x98\x80", Bits({4})},
        {"],\"z\":[", Bits({5})},
        {"}{[", Bits({6})},
        {"\\\"],", Bits({7})}}},
      {"{\"\\ud800\":[1],\"\xff\":[2]}", {{"\xEF\xBF\xBD", Bits({1})}, {"\xEF\xBF\xBD", Bits({2})}}},
      {R"({"n":[0,-0,1e-7,1E+21,-1.5e300,5e-324,0.1,123456789012345678901234567890, 2.5 ],"m":null,"e":[]})",
       {{"n", Bits({0, -0.0, 1e-7, 1e21, -1.5e300, 5e-324, 0.1, 123456789012345678901234567890.0, 2.5})},
        {"m", {}},
        {"e", {}}}},
      {R"({"a":[1],"b":[2],"a":[3]})", {{"a", Bits({1})}, {"b", Bits({2})}, {"a", Bits({3})}}},
      {"{ \"a\" : [ 1 , 2 ] ,\t\"b\":[3]\r\n}", {{"a", Bits({1, 2})}, {"b", Bits({3})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome serial = Read(c.text, {.chunk = kSnapshotChunkBytes, .processors = 1});
    ASSERT_EQ(serial.error, "");
    EXPECT_EQ(serial.members, c.want);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{40}, kSnapshotChunkBytes}) {
      EXPECT_EQ(Read(c.text, {.chunk = chunk, .processors = 1}), serial) << chunk;
      EXPECT_EQ(Read(c.text, {.chunk = chunk, .processors = 3}), serial) << chunk;
      EXPECT_EQ(Read(c.text, {.chunk = chunk, .processors = 8}), serial) << chunk;
    }
  }

  const std::string& large = Large();
  ASSERT_GT(large.size(), 3 * kSnapshotChunkBytes);
  const Outcome serial = Read(large, {.chunk = kSnapshotChunkBytes, .processors = 1});
  ASSERT_EQ(serial.error, "");
  ASSERT_EQ(serial.members.size(), 2500u);
  EXPECT_EQ(serial.members[3].id, "v3\"],{\\");
  EXPECT_EQ(serial.members[49].id, serial.members[9].id);
  for (size_t chunk : {size_t{4096}, size_t{65536}, kSnapshotChunkBytes}) {
    EXPECT_EQ(Read(large, {.chunk = chunk, .processors = 1}), serial) << chunk;
    EXPECT_EQ(Read(large, {.chunk = chunk, .processors = 3}), serial) << chunk;
    EXPECT_EQ(Read(large, {.chunk = chunk, .processors = 8}), serial) << chunk;
  }
  // The repeated member's later values win in the decoded map.
  Result<SnapshotVectors> decoded = DecodeSnapshot(large);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  std::vector<uint64_t> later;
  for (double v : decoded->at(serial.members[49].id)) later.push_back(std::bit_cast<uint64_t>(v));
  EXPECT_EQ(later, serial.members[49].bits);
}

// A damaged snapshot fails with the serial read's error, after handing over
// the same members; the first damage in the file decides.
TEST(SnapshotReader, DamageFailsAsInTheSerialRead) {
  const std::string& large = Large();
  auto with = [&](size_t at, size_t erase, std::string_view insert) {
    std::string text = large;
    text.replace(at, erase, insert);
    return text;
  };
  const size_t late = large.find("\"v2001\"");
  const size_t middle = large.find("\"v700\"");
  const std::vector<std::string> bad = {
      R"({"a":[1],})", R"({"a" [1]})", R"({"a":[1])", R"({"a":[1]} x)", R"({"a":[1,"x"]})", R"({"a":[1e999]})",
      R"({"a":[1]"b":[2]})", R"({"a":[1]]})", R"({a:[1]})", R"({"a":[1)", "[1]", R"({"a":tru})", "",
      large.substr(0, large.size() * 4 / 5),                        // cut off
      large + " x",                                                 // something after the object
      with(large.find('[', late) + 1, 0, "\"x\","),                 // a string among the numbers
      with(large.find('[', late) + 1, 0, "1e999,"),                 // a number out of range
      with(late + 2, 0, "\x01"),                                    // a control character inside an ID
      with(large.find(':', late), 1, " "),                          // no colon
      with(large.find(']', late), 1, "}"),                          // a bracket that does not close
      with(large.find('[', middle) + 1, 0, "true,"),                // a word among the numbers ...
      with(large.find('[', middle) + 1, 0, "true,") + "x",          // ... before later damage
      with(large.find('[', middle) + 1, 0, "\"x\",").substr(0, large.size() - 100),
  };
  for (size_t k = 0; k < bad.size(); k++) {
    SCOPED_TRACE(k);
    const std::string& text = bad[k];
    for (size_t chunk : {size_t{1}, size_t{4096}, kSnapshotChunkBytes}) {
      if (chunk == 1 && text.size() > 1000) continue;  // a byte a time rescans long members
      const Outcome serial = Read(text, {.chunk = chunk, .processors = 1});
      ASSERT_NE(serial.error, "") << chunk;
      EXPECT_TRUE(serial.invalid_json) << serial.error;
      EXPECT_EQ(Read(text, {.chunk = chunk, .processors = 3}), serial) << chunk;
      EXPECT_EQ(Read(text, {.chunk = chunk, .processors = 8}), serial) << chunk;
    }
  }
}

// The visitor's own error and a failed read come back as they are, after
// the same members as in the serial read; nothing is visited after them.
TEST(SnapshotReader, VisitorAndReadErrorsStopTheReadWhereTheSerialReadStops) {
  const std::string& large = Large();
  std::vector<ReadCase> cases;
  for (int at : {0, 1, 700, 2499}) cases.push_back({.chunk = 4096, .fail_visit_at = at});
  for (size_t at : {size_t{0}, size_t{5000}, large.size() / 2, large.size() - 1}) {
    cases.push_back({.chunk = 4096, .fail_read_at = at});
  }
  for (ReadCase c : cases) {
    SCOPED_TRACE(::testing::Message() << "visit " << c.fail_visit_at << " read " << c.fail_read_at);
    c.processors = 1;
    const Outcome serial = Read(large, c);
    ASSERT_NE(serial.error, "");
    EXPECT_FALSE(serial.invalid_json);
    if (c.fail_visit_at >= 0) {
      EXPECT_EQ(serial.members.size(), static_cast<size_t>(c.fail_visit_at) + 1);
    }
    for (int processors : {3, 8}) {
      c.processors = processors;
      EXPECT_EQ(Read(large, c), serial) << processors;
    }
  }
}

// Runs are parsed on other threads, but every member is visited on the
// caller's, and the read never runs further ahead of the visits than the
// runs in flight: the snapshot is never held whole.
TEST(SnapshotReader, ParallelReadVisitsOnTheCallersThreadAndReadsAheadBoundedly) {
  std::vector<size_t> ends;
  const std::string large = LargeSnapshot(6000, 32, &ends);
  const size_t chunk = 4096;
  size_t longest = 0;
  for (size_t k = 0; k < ends.size(); k++) longest = std::max(longest, ends[k] - (k == 0 ? 0 : ends[k - 1]));
  ScopedUsableProcessors processors(8);
  const int parsers = kMaxSnapshotReadThreads - 2;
  // Each slot holds a run (at most chunk plus one member) and the reader a
  // window of two chunks plus a member.
  const size_t ahead = (2 * static_cast<size_t>(parsers) + 4) * (chunk + longest);
  ASSERT_GT(large.size(), 10 * ahead);

  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<size_t> visited_end{0};
  std::atomic<size_t> furthest_ahead{0};
  std::atomic<int> reads_elsewhere{0};
  size_t offset = 0;
  auto read = [&](std::span<char> dst) -> Result<size_t> {
    if (std::this_thread::get_id() != caller) reads_elsewhere++;
    const size_t n = std::min(dst.size(), large.size() - offset);
    std::copy_n(large.data() + offset, n, dst.data());
    offset += n;
    furthest_ahead = std::max(furthest_ahead.load(), offset - std::min(offset, visited_end.load()));
    return n;
  };
  size_t members = 0;
  int visits_elsewhere = 0;
  bool visit_failed = false;
  Error err = VisitSnapshotFrom(
      read,
      [&](std::string_view, std::span<const double>) {
        if (std::this_thread::get_id() != caller) visits_elsewhere++;
        // Let the reader run as far ahead as it may.
        if (members == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        visited_end = ends[members++];
        return Error();
      },
      &visit_failed, chunk);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(members, 6000u);
  EXPECT_EQ(visits_elsewhere, 0);
  EXPECT_GT(reads_elsewhere.load(), 0);
  EXPECT_LE(furthest_ahead.load(), ahead);
}

}  // namespace
}  // namespace brindlow::core
