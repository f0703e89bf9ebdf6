// Store records: the exact bytes, the decoder's refusals, the encoding limits
// (on the size arithmetic: no 4 GiB buffers), the readers at a location and
// the open scan with its repair of torn ends.
#include "core/storage/file_vector_record.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace brindlow::core {
namespace {

using brindlow::testing::TempDir;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string Upsert(std::string_view id, std::vector<float> values) {
  auto r = EncodeFileVectorRecord32(kRecordUpsert32, id, values);
  EXPECT_TRUE(r.ok());
  return *r;
}

std::string Delete(std::string_view id) {
  auto r = EncodeFileVectorRecord(kRecordDelete, id, {});
  EXPECT_TRUE(r.ok());
  return *r;
}

std::string BatchHeader(uint32_t count) {
  std::string s;
  AppendFileVectorBatchHeader(s, count);
  return s;
}

TEST(FileVectorRecord, WorkedBytes) {
  const std::string del = Bytes({0x0A, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0x61, 0, 0, 0, 0});
  const std::string up = Bytes({0x0E, 0, 0, 0, 0x03, 0x01, 0, 0, 0, 0x61, 0x01, 0, 0, 0, 0, 0, 0x80, 0x3F});
  EXPECT_EQ(Delete("a"), del);
  EXPECT_EQ(Upsert("a", {1.0f}), up);
  // The double-precision encoder narrows op 3 values to the same bytes.
  const std::vector<double> one = {1.0};
  EXPECT_EQ(*EncodeFileVectorRecord(kRecordUpsert32, "a", one), up);
  // A delete carries no values even when given some.
  EXPECT_EQ(*EncodeFileVectorRecord(kRecordDelete, "a", one), del);
  EXPECT_EQ(BatchHeader(3), Bytes({0x09, 0, 0, 0, 0x04, 0, 0, 0, 0, 0x03, 0, 0, 0}));

  auto rec = DecodeFileVectorPayload32(std::string_view(up).substr(4));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->op, kRecordUpsert32);
  EXPECT_EQ(rec->id, "a");
  EXPECT_EQ(rec->values, std::vector<float>{1.0f});
  auto gone = DecodeFileVectorPayload(std::string_view(del).substr(4));
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->op, kRecordDelete);
  EXPECT_TRUE(gone->values.empty());

  // No values and an empty ID are records like any other.
  auto empty = DecodeFileVectorPayload32(std::string_view(Upsert("", {})).substr(4));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->id, "");
  EXPECT_TRUE(empty->values.empty());
}

TEST(FileVectorRecord, OpOneIsNarrowedWhenRead) {
  const std::vector<double> tenth = {0.1, -2.5};
  auto bytes = EncodeFileVectorRecord(kRecordUpsert64, "x", tenth);
  ASSERT_TRUE(bytes.ok());
  ASSERT_EQ(bytes->size(), 4 + 5 + 1 + 4 + 16u);  // doubles kept on disk
  auto r32 = DecodeFileVectorPayload32(std::string_view(*bytes).substr(4));
  ASSERT_TRUE(r32.ok());
  EXPECT_EQ(r32->values, (std::vector<float>{0.1f, -2.5f}));
  auto r64 = DecodeFileVectorPayload(std::string_view(*bytes).substr(4));
  ASSERT_TRUE(r64.ok());
  EXPECT_EQ(r64->values, (std::vector<double>{static_cast<double>(0.1f), -2.5}));
  EXPECT_NE(r64->values[0], 0.1);
}

TEST(FileVectorRecord, DamagedPayloadsAreRefused) {
  const std::string good = Upsert("ab", {1.0f, 2.0f}).substr(4);  // op, idLen 2, "ab", count 2, 8 value bytes
  struct Case {
    const char* name;
    std::string payload;
    Error want;
  };
  std::string op7 = good;
  op7[0] = 7;
  std::string op4 = good;
  op4[0] = 4;
  std::string long_id = good;
  long_id[1] = 100;
  const Case cases[] = {
      {"empty", "", ErrUnexpectedEOF},
      {"eight bytes", good.substr(0, 8), ErrUnexpectedEOF},
      {"ID beyond the payload", long_id, ErrUnexpectedEOF},
      {"count cut", good.substr(0, 9), ErrUnexpectedEOF},
      {"values cut", good.substr(0, good.size() - 1), ErrUnexpectedEOF},
      {"unknown op", op7, ErrUnknownRecordOp},
      {"batch header is not a vector record", op4, ErrUnknownRecordOp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeFileVectorPayload32(c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.want.message());
    EXPECT_FALSE(DecodeFileVectorPayload(c.payload).ok());
  }
  // Bytes after the values are ignored.
  auto longer = DecodeFileVectorPayload32(good + "zz");
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(longer->values, (std::vector<float>{1.0f, 2.0f}));
}

TEST(FileVectorRecord, ScratchDecodeReusesTheListAndLeavesTheIDOut) {
  const std::string payload = Upsert("id", {3.0f, 4.0f}).substr(4);
  FileVectorRecord32 rec;
  rec.values.reserve(16);
  const float* storage = rec.values.data();
  ASSERT_TRUE(DecodeFileVectorPayload32Options(payload, false, &rec).ok());
  EXPECT_EQ(rec.values.data(), storage);
  EXPECT_EQ(rec.id, "");
  EXPECT_EQ(rec.values, (std::vector<float>{3.0f, 4.0f}));
  ASSERT_TRUE(DecodeFileVectorPayload32Options(payload, true, &rec).ok());
  EXPECT_EQ(rec.id, "id");
}

// The in-place view answers what the decoder answers: over the payload's
// own bytes where its floats lie aligned, from the scratch list otherwise.
TEST(FileVectorRecord, ViewAnswersTheDecodedValuesInPlaceWhenAligned) {
  const std::vector<float> values = {1.5f, -2.25f, 3.0f};
  const std::vector<double> wide = {0.1, -2.5};
  struct Case {
    const char* name;
    std::string record;
    std::vector<float> want;
    bool in_place;
  };
  // Op 3 values start 13 bytes after the record plus the ID's length: an
  // ID of 3 bytes puts them at 16 within the record, one of 2 at 15.
  const Case cases[] = {
      {"aligned floats", Upsert("abc", values), values, true},
      {"unaligned floats", Upsert("ab", values), values, false},
      {"doubles", *EncodeFileVectorRecord(kRecordUpsert64, "abc", wide), {0.1f, -2.5f}, false},
      {"delete", Delete("abc"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An 8-aligned copy of the record, so that offsets decide alignment.
    std::vector<uint64_t> storage(c.record.size() / 8 + 1);
    char* at = reinterpret_cast<char*>(storage.data());
    std::copy(c.record.begin(), c.record.end(), at);
    const std::string_view payload(at + 4, c.record.size() - 4);
    std::vector<float> scratch;
    auto view = ViewFileVectorPayload32(payload, &scratch);
    ASSERT_TRUE(view.ok()) << view.error().message();
    EXPECT_EQ(std::vector<float>(view->begin(), view->end()), c.want);
    const char* data = reinterpret_cast<const char*>(view->data());
    const bool within = !view->empty() && data >= payload.data() && data < payload.data() + payload.size();
    EXPECT_EQ(within, c.in_place);
    auto decoded = DecodeFileVectorPayload32(payload);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(std::vector<float>(view->begin(), view->end()), decoded->values);
  }
  // The decoder's refusals, unchanged.
  const std::string good = Upsert("ab", {1.0f, 2.0f}).substr(4);
  std::string op7 = good;
  op7[0] = 7;
  std::vector<float> scratch;
  EXPECT_TRUE(ViewFileVectorPayload32(good.substr(0, good.size() - 1), &scratch).error().Is(ErrUnexpectedEOF));
  EXPECT_TRUE(ViewFileVectorPayload32(good.substr(0, 8), &scratch).error().Is(ErrUnexpectedEOF));
  EXPECT_TRUE(ViewFileVectorPayload32(op7, &scratch).error().Is(ErrUnknownRecordOp));
}

TEST(FileVectorRecord, EncodingLimitsOnTheSizeArithmetic) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    uint8_t op;
    uint64_t id_len, count;
    Error want;  // success: the length below
    uint64_t length;
  };
  const Case cases[] = {
      {9, kMax + 1, kMax + 1, ErrUnknownRecordOp, 0},  // the op is checked first
      {kRecordUpsert32, kMax + 1, 0, ErrRecordFieldTooLarge, 0},
      {kRecordUpsert32, 0, kMax + 1, ErrRecordFieldTooLarge, 0},
      {kRecordUpsert32, kMax, 0, ErrRecordTooLarge, 0},
      {kRecordUpsert32, kMax - 9, 0, ErrRecordTooLarge, 0},  // L fits, the whole record does not
      {kRecordUpsert32, kMax - 13, 0, Error(), kMax - 4},   // the largest record
      {kRecordUpsert32, 2, 1073741820, Error(), kMax - 4},
      {kRecordUpsert32, 2, 1073741821, ErrRecordTooLarge, 0},  // L is 2^32 - 1: no room for the length
      {kRecordUpsert32, 0, 1073741822, ErrRecordTooLarge, 0},  // above (2^32 - 10) / 4
      {kRecordUpsert64, 0, 536870910, Error(), 9 + 536870910ull * 8},
      {kRecordUpsert64, 0, 536870911, ErrRecordTooLarge, 0},
      {kRecordDelete, 5, 0, Error(), 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " idLen " << c.id_len << " count " << c.count);
    auto r = FileVectorRecordPayloadLength(c.op, c.id_len, c.count);
    if (c.want.ok()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.length);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(c.want)) << r.error().message();
    }
  }
  std::string out = "keep";
  EXPECT_TRUE(AppendFileVectorRecord(out, 9, "a", {}).Is(ErrUnknownRecordOp));
  EXPECT_EQ(out, "keep");
}

class FileVectorRecordFileTest : public ::testing::Test {
 protected:
  // A fresh file holding bytes, opened for reading.
  std::unique_ptr<File> Write(const std::string& bytes) {
    const std::string path = dir_.File("data-" + std::to_string(n_++));
    auto f = FileSystem::Default()->Open(path, OpenOptions{O_RDWR | O_CREAT | O_TRUNC, 0644});
    EXPECT_TRUE(f.ok());
    EXPECT_TRUE((*f)->WriteAt(0, bytes).ok());
    return std::move(*f);
  }

  TempDir dir_;
  int n_ = 0;
};

TEST_F(FileVectorRecordFileTest, ReadersAtALocation) {
  const std::string a = Upsert("a", {1.0f, 2.0f});
  const std::string b = Upsert("bb", {3.0f});
  auto file = Write(a + b);
  const FileVectorRecordMeta at_b{static_cast<int64_t>(a.size()), static_cast<uint32_t>(b.size()), false};

  auto rec = ReadFileVectorRecordAt(*file, at_b);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->id, "bb");
  EXPECT_EQ(rec->values, std::vector<double>{3.0});

  std::vector<char> buf(b.size());
  auto r32 = ReadFileVectorRecord32AtBuffer(*file, at_b, buf);
  ASSERT_TRUE(r32.ok());
  EXPECT_EQ(r32->values, std::vector<float>{3.0f});
  std::vector<char> small(b.size() - 1);
  EXPECT_TRUE(ReadFileVectorRecord32AtBuffer(*file, at_b, small).error().Is(ErrShortBuffer));
  EXPECT_EQ(ReadFileVectorRecord32AtBuffer(*file, at_b, small).error().message(), "short buffer");
  FileVectorRecord32 scratch;
  ASSERT_TRUE(ReadFileVectorRecord32AtBufferScratch(*file, at_b, buf, &scratch).ok());
  EXPECT_EQ(scratch.id, "");
  EXPECT_EQ(scratch.values, std::vector<float>{3.0f});

  struct Case {
    const char* name;
    FileVectorRecordMeta meta;
    Error want;
  };
  const Case cases[] = {
      {"beyond the end", {static_cast<int64_t>(a.size()), static_cast<uint32_t>(b.size() + 1), false}, ErrEOF},
      {"after the end", {1000, 4, false}, ErrEOF},
      {"shorter than a length", {0, 3, false}, ErrUnexpectedEOF},
      {"shorter than its length field", {0, static_cast<uint32_t>(a.size() - 1), false}, ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFileVectorRecordAt(*file, c.meta);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().message();
  }
}

TEST_F(FileVectorRecordFileTest, ScanKeepsTheLatestRecordAndCounts) {
  const std::string a1 = Upsert("a", {1.0f}), b = Upsert("b", {2.0f}), a2 = Upsert("a", {3.0f}), del_b = Delete("b");
  auto file = Write(a1 + b + a2 + del_b);
  auto idx = RebuildFileVectorStoreIndex(*file);
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  ASSERT_EQ(idx->offsets.size(), 1u);
  EXPECT_EQ(idx->offsets.at("a").record_offset, static_cast<int64_t>(a1.size() + b.size()));
  EXPECT_EQ(idx->offsets.at("a").record_length, a2.size());
  EXPECT_EQ(idx->stats.total_records, 4);
  EXPECT_EQ(idx->stats.stale_records, 2);
  EXPECT_EQ(idx->end, idx->size);

  auto empty = RebuildFileVectorStoreIndex(*Write(""));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->offsets.empty());
  EXPECT_EQ(empty->end, 0u);
}

// A file cut at any byte of its last write is a torn write: the scan ends at
// the whole records before it. A batch cut right after one of its records
// cannot be told from a batch whose count was raised (see below) and fails
// the scan instead, unless the cut is on a page boundary (the next test).
TEST_F(FileVectorRecordFileTest, ScanStopsBeforeATornLastWrite) {
  const std::string first = Upsert("first", {1.0f, 2.0f});
  struct Case {
    const char* name;
    std::string last;
  };
  const std::string batch = BatchHeader(3) + Upsert("x", {1.0f}) + Delete("first") + Upsert("yy", {2.0f, 3.0f});
  const Case cases[] = {
      {"one record", Upsert("second", {3.0f, 4.0f, 5.0f})},
      {"a delete", Delete("first")},
      {"a batch", batch},
  };
  const size_t x_end = kRecordBatchBytes + Upsert("x", {1.0f}).size();
  const size_t delete_end = x_end + Delete("first").size();
  for (const Case& c : cases) {
    for (size_t keep = 1; keep < c.last.size(); keep++) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << keep << " bytes of " << c.last.size());
      if (c.last == batch && (keep == x_end || keep == delete_end)) {
        auto idx = RebuildFileVectorStoreIndex(*Write(first + c.last.substr(0, keep)));
        ASSERT_FALSE(idx.ok());
        EXPECT_TRUE(idx.error().Is(ErrRecordBatchCount)) << idx.error().message();
        continue;
      }
      auto idx = RebuildFileVectorStoreIndex(*Write(first + c.last.substr(0, keep)));
      ASSERT_TRUE(idx.ok()) << idx.error().message();
      EXPECT_EQ(idx->end, first.size());
      EXPECT_EQ(idx->size, first.size() + keep);
      ASSERT_EQ(idx->offsets.size(), 1u);
      EXPECT_TRUE(idx->offsets.contains("first"));
      EXPECT_EQ(idx->stats.total_records, 1);
    }
  }
  // The whole batch applies.
  auto whole = RebuildFileVectorStoreIndex(*Write(first + batch));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->end, whole->size);
  EXPECT_EQ(whole->offsets.size(), 2u);
  EXPECT_TRUE(whole->offsets.contains("x") && whole->offsets.contains("yy"));
  EXPECT_EQ(whole->stats.total_records, 4);
  EXPECT_EQ(whole->stats.stale_records, 1);
}

// A writer killed inside a batch's write keeps the pages copied so far: when
// such a page boundary falls right after one of the batch's records, the
// batch is torn, not damaged, and the file must still open without it.
TEST_F(FileVectorRecordFileTest, BatchCutAtAPageBoundaryIsTorn) {
  const std::string x = Upsert("x", {1.0f});
  const std::string y = Upsert("y", {2.0f, 3.0f});
  const size_t fixed = Upsert("", {1.0f}).size();
  for (uint64_t pages : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << pages << " pages");
    // The first record fills the file up to where the batch's first record
    // ends on the page boundary.
    const std::string first =
        Upsert(std::string(pages * kTornWriteGranule - kRecordBatchBytes - x.size() - fixed, 'p'), {1.0f});
    const std::string cut = first + BatchHeader(3) + x;
    ASSERT_EQ(cut.size(), pages * kTornWriteGranule);
    auto idx = RebuildFileVectorStoreIndex(*Write(cut));
    ASSERT_TRUE(idx.ok()) << idx.error().message();
    EXPECT_EQ(idx->end, first.size());
    EXPECT_EQ(idx->size, cut.size());
    EXPECT_EQ(idx->offsets.size(), 1u);
    EXPECT_FALSE(idx->offsets.contains("x"));
    // One more whole record and the end is off the boundary again: a count
    // short of the records to the end is damage there.
    auto off_boundary = RebuildFileVectorStoreIndex(*Write(cut + y));
    ASSERT_FALSE(off_boundary.ok());
    EXPECT_TRUE(off_boundary.error().Is(ErrRecordBatchCount)) << off_boundary.error().message();
  }
}

// A batch count raised by damage would take the whole writes after the
// batch for the rest of it, and the open would cut them as a torn batch:
// the scan fails instead and says where the header is.
TEST_F(FileVectorRecordFileTest, RaisedBatchCountFailsTheScan) {
  const std::string first = Upsert("first", {1.0f});
  const std::string batch_records = Upsert("x", {1.0f}) + Upsert("y", {2.0f});
  const std::string later = Upsert("z", {3.0f}) + Delete("x") + Upsert("w", {4.0f, 5.0f});
  struct Case {
    const char* name;
    uint32_t count;
    std::string after;
    std::string want;  // "" when the scan succeeds
  };
  const Case cases[] = {
      {"the count as written", 2, later, ""},
      // Whole records to the count: the batch ends among the later writes,
      // each of which is applied all the same.
      {"raised within the later writes", 5, later, ""},
      {"raised past every later write", 6, later, "counts 6 records, 5 follow"},
      {"raised far", 0x01000002, later, "counts 16777218 records, 5 follow"},
      {"raised with nothing after the batch", 3, "", "counts 3 records, 2 follow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto idx = RebuildFileVectorStoreIndex(*Write(first + BatchHeader(c.count) + batch_records + c.after));
    if (c.want.empty()) {
      ASSERT_TRUE(idx.ok()) << idx.error().message();
      EXPECT_EQ(idx->end, idx->size);
      EXPECT_EQ(idx->offsets.size(), 4u);  // first, y, z, w
      continue;
    }
    ASSERT_FALSE(idx.ok());
    EXPECT_TRUE(idx.error().Is(ErrRecordBatchCount)) << idx.error().message();
    EXPECT_EQ(idx.error().message(), "batch header at offset " + std::to_string(first.size()) + " " + c.want + ": " +
                                         ErrRecordBatchCount.message());
  }
}

TEST_F(FileVectorRecordFileTest, DamageFailsTheScan) {
  const std::string a = Upsert("a", {1.0f}), b = Upsert("b", {2.0f, 3.0f}), c = Upsert("c", {4.0f});
  auto with_byte = [](std::string s, size_t at, int v) {
    s[at] = static_cast<char>(v);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    Error want;
    size_t at;  // the offset of the damaged record
  };
  const Case cases[] = {
      // A longer length would swallow the records after it.
      {"middle length raised", a + with_byte(b, 0, b[0] + 4) + c, ErrRecordLength, a.size()},
      {"middle length lowered", a + with_byte(b, 0, b[0] - 4) + c, ErrUnexpectedEOF, a.size()},
      {"middle length far beyond the file", a + with_byte(with_byte(b, 3, 0x7f), 0, 0xff) + c, ErrUnexpectedEOF,
       a.size()},
      {"unknown op", a + with_byte(b, 4, 7) + c, ErrUnknownRecordOp, a.size()},
      {"unknown op in a cut last record", a + with_byte(b, 4, 7).substr(0, 10), ErrUnexpectedEOF, a.size()},
      {"cut last record whose count disagrees", a + with_byte(b, 10, 9).substr(0, b.size() - 1), ErrUnexpectedEOF,
       a.size()},
      {"only a length field too small for a record", a + Bytes({5, 0, 0, 0}), ErrEOF, a.size()},
      // The store deletes only what it holds: this delete stands where an
      // upsert was.
      {"delete of an ID not held", a + *EncodeFileVectorRecord(kRecordDelete, "b", {}) + c, ErrRecordDeletesAbsent,
       a.size()},
      {"batch inside a batch", BatchHeader(2) + a + BatchHeader(2) + b + c, ErrRecordBatch, kRecordBatchBytes + a.size()},
      {"empty batch", BatchHeader(0) + a, ErrRecordBatch, 0},
      {"batch header with an ID", Bytes({10, 0, 0, 0, 4, 1, 0, 0, 0, 'x', 1, 0, 0, 0}) + a, ErrRecordBatch, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto idx = RebuildFileVectorStoreIndex(*Write(k.bytes));
    ASSERT_FALSE(idx.ok());
    EXPECT_TRUE(idx.error().Is(k.want)) << idx.error().message();
    EXPECT_EQ(idx.error().message(), "record at offset " + std::to_string(k.at) + ": " + k.want.message());
  }
}

}  // namespace
}  // namespace brindlow::core
