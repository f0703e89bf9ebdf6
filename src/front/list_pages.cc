/*
 * Turns a listing's last ID into an opaque page cursor and back, and sizes the largest page from
 * the vector dimension. Cursors are written as URL-safe base64 without padding but read with or
 * without padding and with line breaks, so either spelling yields the same ID.
 */
#include "front/list_pages.h"

#include <cstdint>

namespace brindlow::front {

namespace {

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64 of the URL alphabet, with or without "=" padding. Line breaks
// anywhere in the text are skipped before decoding.
Result<std::string> DecodeBase64URL(std::string_view in, bool padded) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  size_t data_len = s.size();
  if (padded) {
    if (s.size() % 4 != 0) return ErrInvalidCursor;
    while (data_len > 0 && s[data_len - 1] == '=' && s.size() - data_len < 2) data_len--;
    // Only one or two "=" complete a group, and only in the last group.
    if (data_len > 0 && s[data_len - 1] == '=') return ErrInvalidCursor;
    size_t pad = s.size() - data_len;
    // One "=" must follow three data characters of a group and two must follow two: "QQ==" leaves
    // data_len 2, and 2 % 4 == 4 - 2.
    if (pad > 0 && (data_len % 4) != 4 - pad) return ErrInvalidCursor;
  } else if (s.size() % 4 == 1) {
    return ErrInvalidCursor;
  }
  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; i++) {
    int v = Base64URLValue(s[i]);
    if (v < 0) return ErrInvalidCursor;
    // Six bits come in per character and a byte leaves whenever eight are held: "QQ" gives acc
    // 1040 at 12 bits, then the byte (1040 >> 4) & 0xFF = 65.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (data_len % 4 == 1) return ErrInvalidCursor;
  return out;
}

}  // namespace

std::string EncodeListVectorsCursor(std::string_view id) {
  std::string out;
  out.reserve((id.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= id.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(id[i]) << 16) | (static_cast<uint8_t>(id[i + 1]) << 8) |
                 static_cast<uint8_t>(id[i + 2]);
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    out.push_back(kBase64URL[(v >> 6) & 63]);
    out.push_back(kBase64URL[v & 63]);
  }
  size_t rest = id.size() - i;
  // A trailing one-byte group gives two characters and a two-byte group three, with no "=": "ab"
  // becomes "YWI".
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(id[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(id[i + 1]) << 8;
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64URL[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> DecodeListVectorsCursor(std::string_view cursor) {
  Result<std::string> raw = DecodeBase64URL(cursor, false);
  // Padded text fails the unpadded try at its "=", which has no value, and is then read again as
  // padded.
  if (raw.ok()) return raw;
  return DecodeBase64URL(cursor, true);
}

int64_t ListVectorsLimitForDim(int64_t d) {
  if (d < 1) d = 1;
  // Past 393200 the divisor 8 * d + 128 exceeds 3145728, and returning early keeps 8 * d from
  // overflowing. Example: d = 128 gives 3145728 / 1152 = 2730 vectors.
  if (d > 393200) return 1;
  int64_t limit = 3145728 / (8 * d + 128);
  if (limit < 1) limit = 1;
  if (limit > 10000) limit = 10000;
  return limit;
}

}  // namespace brindlow::front
