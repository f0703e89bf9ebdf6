// Builds binary snapshot bytes field by field, so tests can write the older
// forms and damaged inputs that no writer produces.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace brindlow::ann::testing {

// One node as the encoders write it. Which of codes or values gets written depends only on the
// fixture's quantized flag, so a test leaves the other one empty.
struct FixtureSlot {
  int64_t id = 0;
  // Written byte for byte, but PutHeader's default deleted count counts only the value 1, so other
  // values make bad tombstone bytes without changing the count.
  uint8_t tombstone = 0;
  std::vector<float> values;   // float forms
  std::vector<uint8_t> codes;  // quantised forms
  std::vector<int32_t> neighbors;
  std::optional<int64_t> length;  // older forms: the stored length; none writes the real one
  std::optional<int64_t> count;   // older forms: the stored neighbour count; none the real one
};

// Header settings and slots of one snapshot. Nothing here is checked against the slots, so a test
// can set any one field to disagree with the data and see how the reader reacts.
struct Fixture {
  int64_t dim = 2;
  int64_t m = 16;
  int64_t ef_construction = 64;
  int64_t ef_search = 64;
  int64_t seed = 42;
  int64_t entrypoint = 0;
  std::optional<int64_t> deleted_count;  // none: counted from the tombstones
  std::optional<int64_t> nodes;         // none: the number of slots
  uint8_t has_entrypoint = 1;
  uint8_t quantized = 0;
  // Per-dimension bounds, written only when quantized is set: all minima, then all maxima. Their
  // lengths are not matched to dim, which the short-ranges case relies on.
  std::vector<float> quant_min, quant_max;
  std::vector<FixtureSlot> slots;
};

inline void Put(std::vector<uint8_t>& b, const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
// Little-endian: byte i holds bits 8i to 8i+7, so 0x0102 appends 02 01 and then six zeros.
// Shifting the unsigned cast keeps negative values well defined.
inline void Put64(std::vector<uint8_t>& b, int64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}
inline void Put32(std::vector<uint8_t>& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
// Copies the float's bit pattern and writes it in the same byte order, so 1.0f becomes 00 00 80
// 3F.
inline void PutF32(std::vector<uint8_t>& b, float v) {
  int32_t bits;
  std::memcpy(&bits, &v, 4);
  Put32(b, bits);
}
// Overwrites eight bytes that must already exist at offset at, in the same order as Put64. Tests
// use it to damage a word after encoding.
inline void Patch64(std::vector<uint8_t>& b, size_t at, int64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
// Inverse of Put64: starts from byte 7, so the byte read first ends up most significant.
inline int64_t Get64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return static_cast<int64_t>(v);
}

// Writes the 8-byte magic, eight 64-bit words (dim, m, ef_construction, ef_search, seed,
// entrypoint, deleted, nodes) and the entry flag. That is 73 bytes, with the flag at offset 72.
inline void PutHeader(std::vector<uint8_t>& b, const char* magic, const Fixture& f) {
  // Copies exactly eight bytes of magic. Every caller passes an eight-character literal.
  b.insert(b.end(), magic, magic + 8);
  int64_t deleted = 0;
  for (const auto& s : f.slots) deleted += s.tombstone == 1;
  deleted = f.deleted_count.value_or(deleted);
  const int64_t n = f.nodes.value_or(static_cast<int64_t>(f.slots.size()));
  for (int64_t w : {f.dim, f.m, f.ef_construction, f.ef_search, f.seed, f.entrypoint, deleted, n}) Put64(b, w);
  b.push_back(f.has_entrypoint);
}

inline void PutRanges(std::vector<uint8_t>& b, const Fixture& f) {
  for (float v : f.quant_min) PutF32(b, v);
  for (float v : f.quant_max) PutF32(b, v);
}

// Writes the current column layout after the header: quantization flag, ranges if quantized, all
// IDs, all tombstones, all rows, then n+1 adjacency offsets and one flat neighbour array. The rows
// come from codes or values and are not checked against dim, so stored and real sizes can be made
// to differ.
inline std::vector<uint8_t> EncodeV4(const Fixture& f) {
  std::vector<uint8_t> b;
  PutHeader(b, "BRANN004", f);
  b.push_back(f.quantized);
  if (f.quantized) PutRanges(b, f);
  for (const auto& s : f.slots) Put64(b, s.id);
  for (const auto& s : f.slots) b.push_back(s.tombstone);
  for (const auto& s : f.slots) {
    if (f.quantized) {
      Put(b, s.codes.data(), s.codes.size());
    } else {
      for (float v : s.values) PutF32(b, v);
    }
  }
  // A leading 0 followed by running totals: slot i's neighbours span entries offsets[i] to
  // offsets[i+1]. For SmallFloat the list sizes 2, 1, 2 give 0, 2, 3, 5.
  int64_t total = 0;
  Put64(b, 0);
  for (const auto& s : f.slots) {
    total += static_cast<int64_t>(s.neighbors.size());
    Put64(b, total);
  }
  for (const auto& s : f.slots) {
    for (int32_t n : s.neighbors) Put32(b, n);
  }
  return b;
}

// The older forms: "BRANN003" (quantised or not) and "BRANN002" (float,
// no quantisation byte).
inline std::vector<uint8_t> EncodeOld(const Fixture& f, bool v3) {
  std::vector<uint8_t> b;
  // The v2 form has no quantization byte, so its slots start at offset 73. In v3 the byte at 73 is
  // followed by the ranges when quantized.
  PutHeader(b, v3 ? "BRANN003" : "BRANN002", f);
  if (v3) {
    b.push_back(f.quantized);
    if (f.quantized) PutRanges(b, f);
  }
  // Older forms keep each slot together: ID, tombstone, an 8-byte row length, the row, an 8-byte
  // neighbour count, then the neighbours. Length and count default to the real sizes unless the
  // slot overrides them.
  for (const auto& s : f.slots) {
    Put64(b, s.id);
    b.push_back(s.tombstone);
    const size_t real = f.quantized ? s.codes.size() : s.values.size();
    Put64(b, s.length.value_or(static_cast<int64_t>(real)));
    if (f.quantized) {
      Put(b, s.codes.data(), s.codes.size());
    } else {
      for (float v : s.values) PutF32(b, v);
    }
    Put64(b, s.count.value_or(static_cast<int64_t>(s.neighbors.size())));
    for (int32_t n : s.neighbors) Put32(b, n);
  }
  return b;
}

// Three nodes in two dimensions, IDs 10, 20, 30, each linked to the others
// it can reach, entry slot 0.
inline Fixture SmallFloat() {
  Fixture f;
  auto slot = [](int64_t id, std::vector<float> values, std::vector<int32_t> neighbors) {
    FixtureSlot s;
    s.id = id;
    s.values = std::move(values);
    s.neighbors = std::move(neighbors);
    return s;
  };
  // Slot 0 (ID 10) links to slots 1 and 2, slot 1 (ID 20) only to 0, and slot 2 (ID 30) to 0 and
  // 1. The default header settings apply: dim 2, entry at slot 0 with its flag set.
  f.slots = {slot(10, {0, 0}, {1, 2}), slot(20, {1, 0}, {0}), slot(30, {0, 1}, {0, 1})};
  return f;
}

inline Fixture SmallQuantized() {
  // Keeps SmallFloat's IDs and links. The codes mirror its float rows over the range 0 to 1, with
  // 255 standing for 1, as VectorOf reads back in the older-forms test. Clearing values leaves
  // codes as the only rows.
  Fixture f = SmallFloat();
  f.quantized = 1;
  f.quant_min = {0, 0};
  f.quant_max = {1, 1};
  f.slots[0].codes = {0, 0};
  f.slots[1].codes = {255, 0};
  f.slots[2].codes = {0, 255};
  for (auto& s : f.slots) s.values.clear();
  return f;
}

}  // namespace brindlow::ann::testing
