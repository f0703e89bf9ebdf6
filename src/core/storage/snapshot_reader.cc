#include "core/storage/snapshot_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/json_reader.h"
#include "base/processors.h"

namespace brindlow::core {
namespace {

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index of the first '"', '[', ']', '{' or '}' at or after i (or
// size); it may also stop early at a byte 0x02, which the caller passes
// over like any other. Sixteen bytes a step where the processor allows:
// the arrays of numbers are nearly all of a snapshot's text.
size_t NextBracketOrQuote(const char* p, size_t i, size_t size) {
#if defined(__SSE2__)
  // '[' and ']' are '{' and '}' with bit 5 cleared: one OR folds them.
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i quote = _mm_set1_epi8('"');
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), fold);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)), _mm_cmpeq_epi8(v, quote));
    const int bits = _mm_movemask_epi8(hit);
    if (bits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i < size; i++) {
    const char c = p[i];
    if (c == '"' || c == '[' || c == ']' || c == '{' || c == '}') return i;
  }
  return size;
}

// Finds the boundaries of a snapshot object's members without parsing them;
// each run of whole members is then parsed as an object of its own, and the
// parser checks the members themselves. The text arrives piece by piece: a
// member that runs past the text read so far is looked at again once more
// has arrived.
class SnapshotScanner {
 public:
  explicit SnapshotScanner(std::string_view text) : text_(text) {}

  size_t SkipSpace(size_t i) const {
    while (i < text_.size() && JsonSpace(text_[i])) i++;
    return i;
  }

  // Index after the string starting at text_[i] ('"'); npos when it does
  // not end within the text.
  size_t StringEnd(size_t i) const {
    for (i++; i < text_.size(); i++) {
      if (text_[i] == '\\') {
        i++;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }

  // Index after the value starting at text_[i]; npos when it does not end
  // within the text (a bare value ends only at a following delimiter).
  size_t ValueEnd(size_t i) const {
    if (i >= text_.size()) return std::string_view::npos;
    const char c = text_[i];
    if (c == '"') return StringEnd(i);
    if (c == '[' || c == '{') {
      int depth = 0;
      for (;;) {
        i = NextBracketOrQuote(text_.data(), i, text_.size());
        if (i >= text_.size()) return std::string_view::npos;
        const char d = text_[i];
        if (d == '"') {
          i = StringEnd(i);
          if (i == std::string_view::npos) return i;
          continue;
        }
        if (d == '[' || d == '{') depth++;
        if (d == ']' || d == '}') depth--;
        i++;
        if (depth == 0) return i;
      }
    }
    while (i < text_.size() && !JsonSpace(text_[i]) && text_[i] != ',' && text_[i] != '}' &&
           text_[i] != ']') {
      i++;
    }
    return i < text_.size() ? i : std::string_view::npos;
  }

  enum class Member { kWhole, kCut, kMalformed };

  // The member starting at text_[i]: on kWhole, *end is where its value ends
  // and *next the index of the ',' or '}' after it.
  Member Scan(size_t i, size_t* end, size_t* next) const {
    if (i >= text_.size()) return Member::kCut;
    if (text_[i] != '"') return Member::kMalformed;
    i = StringEnd(i);
    if (i == std::string_view::npos) return Member::kCut;
    i = SkipSpace(i);
    if (i >= text_.size()) return Member::kCut;
    if (text_[i] != ':') return Member::kMalformed;
    i = ValueEnd(SkipSpace(i + 1));
    if (i == std::string_view::npos) return Member::kCut;
    *end = i;
    i = SkipSpace(i);
    if (i >= text_.size()) return Member::kCut;
    if (text_[i] != ',' && text_[i] != '}') return Member::kMalformed;
    *next = i;
    return Member::kWhole;
  }

 private:
  std::string_view text_;
};

// Cuts a snapshot into documents to parse: runs of whole members of at
// least chunk_bytes (the last one shorter), each an object of its own, or
// the whole text when it is not an object. Where a run ends depends only on
// the text and chunk_bytes, never on how the reads fall.
class SnapshotRuns {
 public:
  SnapshotRuns(const SnapshotReadFunc& read, size_t chunk_bytes)
      : read_(read), chunk_bytes_(std::max<size_t>(chunk_bytes, 1)) {}

  // The next document in *document (replaced, its capacity kept); false
  // once none is left. A malformed object is an ErrInvalidJSON error, a
  // failed read its own error; either ends the runs.
  Result<bool> Next(std::string* document) {
    Result<bool> r = NextOrError(document);
    if (!r.ok()) phase_ = Phase::kDone;
    return r;
  }

  // No document follows the ones handed out (at most the check that only
  // space ends the text is left).
  bool LastHandedOut() const { return phase_ == Phase::kTrailing || phase_ == Phase::kDone; }

 private:
  enum class Phase { kStart, kMembers, kTrailing, kDone };

  Result<bool> NextOrError(std::string* document) {
    switch (phase_) {
      case Phase::kStart:
        return Start(document);
      case Phase::kMembers:
        return NextRun(document);
      case Phase::kTrailing:
        phase_ = Phase::kDone;
        if (Error err = CheckTrailing(); !err.ok()) return err;
        return false;
      case Phase::kDone:
        break;
    }
    return false;
  }

  Error ReadMore() {
    const size_t old_size = text_.size();
    text_.resize(old_size + chunk_bytes_);
    Result<size_t> n = read_(std::span<char>(text_.data() + old_size, chunk_bytes_));
    text_.resize(old_size + (n.ok() ? *n : 0));
    if (!n.ok()) return n.error();
    if (*n == 0) at_end_ = true;
    return Error();
  }

  static Error Malformed() { return WrapText(ErrInvalidJSON, "json: malformed snapshot object"); }

  // The first character decides: anything but an object is read whole.
  Result<bool> Start(std::string* document) {
    for (;;) {
      i_ = SnapshotScanner(text_).SkipSpace(i_);
      if (i_ < text_.size() || at_end_) break;
      if (Error err = ReadMore(); !err.ok()) return err;
    }
    if (i_ >= text_.size() || text_[i_] != '{') {
      while (!at_end_) {
        if (Error err = ReadMore(); !err.ok()) return err;
      }
      document->swap(text_);
      text_.clear();
      phase_ = Phase::kDone;
      return true;
    }
    chunk_start_ = i_ + 1;
    i_ = chunk_start_;
    phase_ = Phase::kMembers;
    return NextRun(document);
  }

  // Members from chunk_start_ on are read and not yet handed out; i_ is
  // where the next member starts (after the '{' or ',' and any space).
  Result<bool> NextRun(std::string* document) {
    for (;;) {
      SnapshotScanner scan(text_);
      i_ = scan.SkipSpace(i_);
      size_t end = 0;
      size_t next = 0;
      SnapshotScanner::Member member = SnapshotScanner::Member::kMalformed;
      if (first_ && i_ < text_.size() && text_[i_] == '}') {
        // The empty object.
        end = i_;
        next = i_;
        chunk_start_ = i_;
        member = SnapshotScanner::Member::kWhole;
      } else {
        member = scan.Scan(i_, &end, &next);
      }
      if (member == SnapshotScanner::Member::kMalformed) return Malformed();
      if (member == SnapshotScanner::Member::kCut) {
        if (at_end_) return Malformed();
        // Drop what is handed out already, then read on.
        text_.erase(0, chunk_start_);
        i_ -= chunk_start_;
        chunk_start_ = 0;
        if (Error err = ReadMore(); !err.ok()) return err;
        continue;
      }
      first_ = false;
      const bool last = text_[next] == '}';
      i_ = next + 1;
      if (last) phase_ = Phase::kTrailing;
      if (end > chunk_start_ && (last || end - chunk_start_ >= chunk_bytes_)) {
        document->clear();
        document->push_back('{');
        document->append(text_, chunk_start_, end - chunk_start_);
        document->push_back('}');
        chunk_start_ = next + 1;
        return true;
      }
      if (last) return NextOrError(document);
    }
  }

  // Only space may follow the object.
  Error CheckTrailing() {
    for (;;) {
      if (SnapshotScanner(text_).SkipSpace(i_) < text_.size()) return Malformed();
      if (at_end_) return Error();
      text_.clear();
      i_ = 0;
      if (Error err = ReadMore(); !err.ok()) return err;
    }
  }

  const SnapshotReadFunc& read_;
  const size_t chunk_bytes_;
  Phase phase_ = Phase::kStart;
  std::string text_;  // the text read and not yet handed out
  bool at_end_ = false;
  bool first_ = true;
  size_t i_ = 0;
  size_t chunk_start_ = 0;
};

// Parses a document and hands each member to visit as the parser reaches
// it; scratch keeps its capacity from one member to the next, so a member
// costs no allocation of its own.
Error VisitDocument(JsonParser& parser, std::string_view text, const SnapshotVisitor& visit,
                    std::vector<double>& scratch, bool* visit_failed) {
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [&](std::string_view id, JsonValue& v) {
    if (Error err = DecodeJsonFloat64List(v, &scratch); !err.ok()) return err;
    Error err = visit(id, scratch);
    if (!err.ok()) *visit_failed = true;
    return err;
  });
}

// The members of one document as a parsing thread decoded them, up to the
// first decoding error (err), in flat lists that keep their capacity from
// one document to the next.
struct DecodedRun {
  std::string ids;
  std::vector<size_t> id_ends;
  std::vector<double> values;
  std::vector<size_t> value_ends;
  Error err;

  void Decode(JsonParser& parser, std::string_view text, std::vector<double>& scratch) {
    ids.clear();
    id_ends.clear();
    values.clear();
    value_ends.clear();
    JsonDocument doc;
    err = parser.Parse(text, &doc);
    if (!err.ok()) return;
    err = DecodeJsonObjectDocument(doc, [&](std::string_view id, JsonValue& v) {
      if (Error e = DecodeJsonFloat64List(v, &scratch); !e.ok()) return e;
      ids.append(id);
      id_ends.push_back(ids.size());
      values.insert(values.end(), scratch.begin(), scratch.end());
      value_ends.push_back(values.size());
      return Error();
    });
  }

  // Hands the members to visit in order, then returns the decoding error.
  Error Visit(const SnapshotVisitor& visit, bool* visit_failed) const {
    size_t id_from = 0;
    size_t value_from = 0;
    for (size_t k = 0; k < id_ends.size(); k++) {
      const std::string_view id(ids.data() + id_from, id_ends[k] - id_from);
      const std::span<const double> member(values.data() + value_from, value_ends[k] - value_from);
      id_from = id_ends[k];
      value_from = value_ends[k];
      if (Error e = visit(id, member); !e.ok()) {
        *visit_failed = true;
        return e;
      }
    }
    return err;
  }
};

// One thread reads and cuts the text into documents, parsing threads decode
// them, and the caller visits their members in document order. Documents
// pass through a ring of slots, so what is held stays bounded whatever the
// snapshot's size; every slot keeps its buffers from one document to the
// next.
class ParallelRead {
 public:
  ParallelRead(SnapshotRuns& runs, size_t parsers) : runs_(runs), parsers_(parsers), slots_(2 * parsers) {}

  // The documents from the one in *first on, whose runs follow it; false
  // when no thread could be started (then nothing is taken from runs and
  // *first is as it was).
  bool Run(std::string* first, const SnapshotVisitor& visit, bool* visit_failed, Error* result) {
    slots_[0].text.swap(*first);
    produced_ = 1;
    std::vector<std::thread> threads;
    threads.reserve(parsers_ + 1);
    try {
      for (size_t t = 0; t < parsers_; t++) threads.emplace_back([this] { Parse(); });
      threads.emplace_back([this] { Read(); });
    } catch (const std::system_error&) {
      // Without a reader, or a parser, the caller reads on its own.
      Stop();
      for (std::thread& t : threads) t.join();
      slots_[0].text.swap(*first);
      return false;
    }
    *result = Visit(visit, visit_failed);
    Stop();
    for (std::thread& t : threads) t.join();
    return true;
  }

 private:
  struct Slot {
    std::string text;
    DecodedRun decoded;
    bool ready = false;  // decoded holds text's members
  };

  Slot& SlotOf(uint64_t seq) { return slots_[seq % slots_.size()]; }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    to_parse_.notify_all();
    room_.notify_all();
  }

  // The reading thread: fills a free slot with the next document.
  void Read() {
    for (;;) {
      uint64_t seq = 0;
      {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return stop_ || produced_ - visited_ < slots_.size(); });
        if (stop_) return;
        seq = produced_;
      }
      // The slot is free: only this thread touches it until produced_ says
      // otherwise.
      Slot& slot = SlotOf(seq);
      Result<bool> more = runs_.Next(&slot.text);
      {
        std::lock_guard lock(mu_);
        if (more.ok() && *more) {
          slot.ready = false;
          produced_++;
        } else {
          finished_ = true;
          if (!more.ok()) end_ = more.error();
        }
      }
      if (more.ok() && *more) {
        to_parse_.notify_one();
      } else {
        to_parse_.notify_all();
        decoded_.notify_one();
        return;
      }
    }
  }

  // A parsing thread: decodes documents in the order they were read.
  void Parse() {
    JsonParser parser;
    std::vector<double> scratch;
    for (;;) {
      uint64_t seq = 0;
      {
        std::unique_lock lock(mu_);
        to_parse_.wait(lock, [&] { return stop_ || taken_ < produced_ || finished_; });
        if (stop_ || taken_ == produced_) return;
        seq = taken_++;
      }
      Slot& slot = SlotOf(seq);
      slot.decoded.Decode(parser, slot.text, scratch);
      {
        std::lock_guard lock(mu_);
        slot.ready = true;
      }
      decoded_.notify_one();
    }
  }

  // The caller: visits each document's members in order. The first error
  // by position in the file wins, as in a serial read.
  Error Visit(const SnapshotVisitor& visit, bool* visit_failed) {
    for (uint64_t seq = 0;; seq++) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mu_);
        decoded_.wait(lock, [&] { return (seq < produced_ && SlotOf(seq).ready) || (finished_ && seq == produced_); });
        if (seq == produced_) return end_;
        slot = &SlotOf(seq);
      }
      if (Error err = slot->decoded.Visit(visit, visit_failed); !err.ok()) return err;
      {
        std::lock_guard lock(mu_);
        visited_ = seq + 1;
      }
      room_.notify_one();
    }
  }

  SnapshotRuns& runs_;
  const size_t parsers_;

  std::mutex mu_;
  std::condition_variable to_parse_;  // parsers wait for a document (or the end)
  std::condition_variable decoded_;   // the caller waits for the next document's members (or the end)
  std::condition_variable room_;      // the reader waits for a free slot
  std::vector<Slot> slots_;           // document seq in slot seq % size; ready guarded by mu_
  uint64_t produced_ = 0;             // documents read
  uint64_t taken_ = 0;                // documents a parser has begun
  uint64_t visited_ = 0;              // documents whose slots are free again
  bool finished_ = false;             // no document follows produced_; end_ says why
  Error end_;
  bool stop_ = false;
};

}  // namespace

Result<SnapshotVectors> DecodeSnapshotFrom(const SnapshotReadFunc& read, size_t chunk_bytes) {
  SnapshotVectors vectors;
  bool visit_failed = false;
  Error err = VisitSnapshotFrom(
      read,
      [&vectors](std::string_view id, std::span<const double> values) {
        vectors[std::string(id)].assign(values.begin(), values.end());
        return Error();
      },
      &visit_failed, chunk_bytes);
  if (!err.ok()) return err;
  return vectors;
}

Error VisitSnapshotFrom(const SnapshotReadFunc& read, const SnapshotVisitor& visit, bool* visit_failed,
                        size_t chunk_bytes) {
  *visit_failed = false;
  SnapshotRuns runs(read, chunk_bytes);
  std::string document;
  Result<bool> more = runs.Next(&document);
  if (!more.ok()) return more.error();
  if (!*more) return Error();
  // A snapshot of more than one run is parsed on several threads when the
  // processors allow a reader and at least one parser beside the caller.
  const int threads = std::min(UsableProcessors(), kMaxSnapshotReadThreads);
  if (!runs.LastHandedOut() && threads >= 3) {
    ParallelRead parallel(runs, static_cast<size_t>(threads - 2));
    Error err;
    if (parallel.Run(&document, visit, visit_failed, &err)) return err;
  }
  JsonParser parser;
  std::vector<double> scratch;
  for (;;) {
    if (Error err = VisitDocument(parser, document, visit, scratch, visit_failed); !err.ok()) return err;
    more = runs.Next(&document);
    if (!more.ok()) return more.error();
    if (!*more) return Error();
  }
}

Result<SnapshotVectors> DecodeSnapshot(std::string_view text, size_t chunk_bytes) {
  size_t offset = 0;
  return DecodeSnapshotFrom(
      [&](std::span<char> dst) -> Result<size_t> {
        const size_t n = std::min(dst.size(), text.size() - offset);
        std::copy_n(text.data() + offset, n, dst.data());
        offset += n;
        return n;
      },
      chunk_bytes);
}

}  // namespace brindlow::core
