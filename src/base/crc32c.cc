#include "base/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace brindlow {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected

// table[k][b]: the register after byte b followed by k zero bytes.
using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables MakeSliceTables() {
  SliceTables t{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kPoly : 0);
    t[0][b] = crc;
  }
  for (uint32_t b = 0; b < 256; b++) {
    for (size_t k = 1; k < 8; k++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr SliceTables kSlice = MakeSliceTables();

inline uint64_t LoadLE64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint32_t TableUpdate(uint32_t crc, const unsigned char* p, size_t n) {
  while (n >= 8) {
    const uint64_t v = LoadLE64(p) ^ crc;
    crc = kSlice[7][v & 0xFF] ^ kSlice[6][(v >> 8) & 0xFF] ^ kSlice[5][(v >> 16) & 0xFF] ^
          kSlice[4][(v >> 24) & 0xFF] ^ kSlice[3][(v >> 32) & 0xFF] ^ kSlice[2][(v >> 40) & 0xFF] ^
          kSlice[1][(v >> 48) & 0xFF] ^ kSlice[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kSlice[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)

// Three streams of kLong (then kShort) bytes each are checksummed side by
// side; the first two are then moved past the bytes of the streams after
// them with a "shift by n zero bytes" operator, which is linear over GF(2)
// and so applied as four byte-indexed tables.
constexpr size_t kLong = 8192;
constexpr size_t kShort = 256;

using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

uint32_t MatrixTimes(const uint32_t* mat, uint32_t vec) {
  uint32_t sum = 0;
  for (; vec != 0; vec >>= 1, mat++) {
    if ((vec & 1) != 0) sum ^= *mat;
  }
  return sum;
}

void MatrixSquare(uint32_t* square, const uint32_t* mat) {
  for (int n = 0; n < 32; n++) square[n] = MatrixTimes(mat, mat[n]);
}

// The tables of the operator that appends len zero bytes (len a power of two).
ShiftTables MakeShiftTables(size_t len) {
  uint32_t odd[32], even[32];
  odd[0] = kPoly;  // one zero bit
  for (int n = 1; n < 32; n++) odd[n] = uint32_t{1} << (n - 1);
  MatrixSquare(even, odd);  // two bits
  MatrixSquare(odd, even);  // four bits
  const uint32_t* op = nullptr;
  for (;;) {
    MatrixSquare(even, odd);  // 8 bits, then 32, 128, ...
    len >>= 1;
    if (len == 0) {
      op = even;
      break;
    }
    MatrixSquare(odd, even);
    len >>= 1;
    if (len == 0) {
      op = odd;
      break;
    }
  }
  ShiftTables t{};
  for (uint32_t n = 0; n < 256; n++) {
    for (int k = 0; k < 4; k++) t[k][n] = MatrixTimes(op, n << (8 * k));
  }
  return t;
}

inline uint32_t Shift(const ShiftTables& t, uint32_t crc) {
  return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
}

struct HardwareShifts {
  ShiftTables long_shift = MakeShiftTables(kLong);
  ShiftTables short_shift = MakeShiftTables(kShort);
};

const HardwareShifts& Shifts() {
  static const HardwareShifts kShifts;
  return kShifts;
}

// Runs whole groups of three streams of block bytes each.
__attribute__((target("sse4.2"))) uint64_t HardwareStreams(uint64_t crc0, const unsigned char*& p, size_t& n,
                                                           size_t block, const ShiftTables& shift) {
  while (n >= 3 * block) {
    uint64_t crc1 = 0, crc2 = 0;
    const unsigned char* end = p + block;
    do {
      crc0 = _mm_crc32_u64(crc0, LoadLE64(p));
      crc1 = _mm_crc32_u64(crc1, LoadLE64(p + block));
      crc2 = _mm_crc32_u64(crc2, LoadLE64(p + 2 * block));
      p += 8;
    } while (p < end);
    crc0 = Shift(shift, static_cast<uint32_t>(crc0)) ^ crc1;
    crc0 = Shift(shift, static_cast<uint32_t>(crc0)) ^ crc2;
    p += 2 * block;
    n -= 3 * block;
  }
  return crc0;
}

__attribute__((target("sse4.2"))) uint32_t HardwareUpdate(uint32_t crc32, const unsigned char* p, size_t n) {
  uint64_t crc0 = crc32;
  if (n >= 3 * kShort) {
    const HardwareShifts& s = Shifts();
    crc0 = HardwareStreams(crc0, p, n, kLong, s.long_shift);
    crc0 = HardwareStreams(crc0, p, n, kShort, s.short_shift);
  }
  for (; n >= 8; p += 8, n -= 8) crc0 = _mm_crc32_u64(crc0, LoadLE64(p));
  uint32_t crc = static_cast<uint32_t>(crc0);
  for (; n > 0; p++, n--) crc = _mm_crc32_u8(crc, *p);
  return crc;
}

bool DetectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

#endif  // __x86_64__

using UpdateFunc = uint32_t (*)(uint32_t, const unsigned char*, size_t);

UpdateFunc ChooseUpdate() {
#if defined(__x86_64__)
  if (DetectHardware()) return &HardwareUpdate;
#endif
  return &TableUpdate;
}

}  // namespace

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size) {
  // Chosen at the first call, so other static initialisers may use it too.
  static const UpdateFunc kUpdate = ChooseUpdate();
  return ~kUpdate(~crc, static_cast<const unsigned char*>(data), size);
}

uint32_t Crc32c(const void* data, size_t size) { return Crc32cExtend(0, data, size); }

bool Crc32cHardwareAvailable() {
#if defined(__x86_64__)
  static const bool kAvailable = DetectHardware();
  return kAvailable;
#else
  return false;
#endif
}

uint32_t Crc32cExtendHardware(uint32_t crc, const void* data, size_t size) {
#if defined(__x86_64__)
  return ~HardwareUpdate(~crc, static_cast<const unsigned char*>(data), size);
#else
  return Crc32cExtendTable(crc, data, size);
#endif
}

uint32_t Crc32cExtendTable(uint32_t crc, const void* data, size_t size) {
  return ~TableUpdate(~crc, static_cast<const unsigned char*>(data), size);
}

}  // namespace brindlow
