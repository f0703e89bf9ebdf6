#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace brindlow {
namespace {

std::string Bytes(std::initializer_list<int> ramp_from_to) {
  const int from = *ramp_from_to.begin(), to = *(ramp_from_to.begin() + 1);
  std::string s;
  for (int b = from; from <= to ? b <= to : b >= to; b += from <= to ? 1 : -1) s.push_back(static_cast<char>(b));
  return s;
}

// Published check values (the common check string and the iSCSI test
// vectors), for the dispatching entry point and for each path.
TEST(Crc32cTest, KnownAnswers) {
  const struct {
    const char* name;
    std::string data;
    uint32_t want;
  } cases[] = {
      {"empty", "", 0x00000000},
      {"check string", "123456789", 0xE3069283},
      {"32 zeros", std::string(32, '\0'), 0x8A9136AA},
      {"32 ones", std::string(32, '\xff'), 0x62A8AB43},
      {"ascending", Bytes({0, 31}), 0x46DD794E},
      {"descending", Bytes({31, 0}), 0x113FDB5C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc32c(c.data), c.want) << c.name;
    EXPECT_EQ(Crc32cExtendTable(0, c.data.data(), c.data.size()), c.want) << c.name;
    if (Crc32cHardwareAvailable()) {
      EXPECT_EQ(Crc32cExtendHardware(0, c.data.data(), c.data.size()), c.want) << c.name;
    }
  }
}

// The paths agree on random data at every length class the hardware path
// treats differently (single bytes, words, the short and the long
// three-stream blocks and their remainders) and at every alignment, and a
// checksum continued over a split equals the whole one.
TEST(Crc32cTest, PathsAgreeAndExtendJoins) {
  std::mt19937_64 rng(7);
  std::vector<char> buf(3 * 8192 * 2 + 4096);
  for (char& c : buf) c = static_cast<char>(rng());
  const size_t lengths[] = {1, 7, 8, 9, 63, 767, 768, 769, 3 * 256 + 8, 3 * 8192 - 1, 3 * 8192, 3 * 8192 + 3 * 256 + 5,
                            2 * 3 * 8192 + 1000};
  for (size_t len : lengths) {
    for (size_t align = 0; align < 8; align++) {
      const char* p = buf.data() + align;
      const uint32_t table = Crc32cExtendTable(0, p, len);
      if (Crc32cHardwareAvailable()) {
        EXPECT_EQ(Crc32cExtendHardware(0, p, len), table) << len << "+" << align;
      }
      EXPECT_EQ(Crc32c(p, len), table) << len;
      const size_t cut = static_cast<size_t>(rng() % (len + 1));
      EXPECT_EQ(Crc32cExtend(Crc32c(p, cut), p + cut, len - cut), table) << len << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace brindlow
