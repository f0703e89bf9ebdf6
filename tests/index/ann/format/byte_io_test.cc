#include "index/ann/format/byte_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace brindlow::ann {
namespace {

// Fields begin at odd offsets, as views into a file do; UBSan would flag a
// misaligned load.
TEST(ByteCursorTest, UnalignedFieldsAndEndOfData) {
  std::vector<uint8_t> b = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x80, 0x3F, 0xFF, 0xFF};
  ByteCursor c(b);
  uint8_t u8 = 0;
  uint64_t u64 = 0;
  float f = 0;
  int32_t i32 = 0;
  ASSERT_TRUE(c.ReadU8(&u8).ok());
  EXPECT_EQ(u8, 0xAA);
  ASSERT_TRUE(c.ReadU64(&u64).ok());
  EXPECT_EQ(u64, 0x0807060504030201u);
  ASSERT_TRUE(c.ReadF32(&f).ok());
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(c.remaining(), 2u);

  // Part of a field left: unexpected EOF, by identity; nothing moves.
  EXPECT_TRUE(c.ReadI32(&i32).Is(ErrUnexpectedEOF));
  EXPECT_EQ(c.remaining(), 2u);
  std::span<const uint8_t> view;
  ASSERT_TRUE(c.ReadBytes(2, &view).ok());
  EXPECT_EQ(view.data(), b.data() + 13);
  // Nothing left where a field begins: EOF.
  EXPECT_TRUE(c.ReadU8(&u8).Is(ErrEOF));
  EXPECT_TRUE(c.ReadU64(&u64).Is(ErrEOF));
  EXPECT_TRUE(c.AtEnd());
  EXPECT_EQ(ErrEOF.message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF.message(), "unexpected EOF");
  EXPECT_EQ(ErrShortWrite.message(), "short write");
}

TEST(ByteCursorTest, LoadsAndStoresAreLittleEndian) {
  uint8_t b[9] = {};
  StoreU64LE(b + 1, 0x1122334455667788u);
  EXPECT_EQ(b[1], 0x88);
  EXPECT_EQ(b[8], 0x11);
  EXPECT_EQ(LoadU64LE(b + 1), 0x1122334455667788u);
  StoreU32LE(b + 3, 0xFFFFFFFEu);
  EXPECT_EQ(LoadI32LE(b + 3), -2);
  StoreF32LE(b + 5, -0.5f);
  EXPECT_EQ(LoadF32LE(b + 5), -0.5f);
}

// Takes at most `room` bytes per call and `total` in all, without errors.
class StingySink : public ByteSink {
 public:
  StingySink(size_t room, size_t total) : room_(room), left_(total) {}
  WriteOutcome Write(std::span<const uint8_t> data) override {
    ++calls;
    const size_t take = std::min({data.size(), room_, left_});
    left_ -= take;
    got.insert(got.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    return {take, {}};
  }
  std::vector<uint8_t> got;
  int calls = 0;

 private:
  size_t room_, left_;
};

TEST(BufferedWriterTest, GathersPiecesAndCountsOnlyAcceptedBytes) {
  std::vector<uint8_t> big(100, 7);
  StingySink sink(1000, 1000);
  BufferedWriter w(sink, 16);
  for (int i = 0; i < 10; ++i) w.WriteU8(static_cast<uint8_t>(i));  // gathered
  w.WriteU64(0x0102030405060708u);                                    // crosses the buffer end
  w.Write(big);                                                        // larger than the buffer: straight through
  uint8_t* p = w.Reserve(4);
  ASSERT_NE(p, nullptr);
  StoreU32LE(p, 9);
  w.Commit(4);
  EXPECT_EQ(w.Reserve(17), nullptr);  // never fits
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(w.written(), 122u);
  EXPECT_EQ(sink.got.size(), 122u);
  EXPECT_EQ(sink.got[10], 0x08);
  EXPECT_EQ(sink.got[118], 9);
  EXPECT_LE(sink.calls, 4);

  // A sink that stops taking bytes: the count is what it took, the error
  // sticks and later pieces are dropped.
  StingySink full(1000, 20);
  BufferedWriter v(full, 16);
  v.Write(big);
  EXPECT_TRUE(v.error().Is(ErrShortWrite));
  v.WriteU64(1);
  EXPECT_TRUE(v.Flush().Is(ErrShortWrite));
  EXPECT_EQ(v.written(), 20u);
  EXPECT_EQ(full.calls, 1);
}

TEST(FileSinkTest, ReportsTheSystemsRefusal) {
  const uint8_t bytes[] = {1, 2, 3};
  FileSystem* fs = FileSystem::Default();
  auto full = fs->Open("/dev/full", OpenOptions{.flags = O_WRONLY});
  ASSERT_TRUE(full.ok()) << full.error().message();
  FileSink sink(**full);
  const WriteOutcome r = sink.Write(bytes);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.message(), "write /dev/full: no space left on device");

  auto null = fs->Open("/dev/null", OpenOptions{.flags = O_WRONLY});
  ASSERT_TRUE(null.ok()) << null.error().message();
  FileSink ok(**null);
  const WriteOutcome w = ok.Write(bytes);
  EXPECT_EQ(w.n, 3u);
  EXPECT_TRUE(w.err.ok());
}

TEST(MemorySinkTest, Appends) {
  std::vector<uint8_t> out = {1};
  MemorySink sink(&out);
  const uint8_t more[] = {2, 3};
  const WriteOutcome r = sink.Write(more);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace brindlow::ann
