/*
 * Implements manifest validation, the payload checks, the atomic file write, JSON encoding and
 * decoding, and the timestamp conversions these need. The three Verify methods and WriteAtomically
 * each call Validate first and return its error unchanged. The Verify methods then compare a
 * payload's size and SHA-256 hex digest with the manifest's text exactly. Timestamps leave through
 * FormatRFC3339Nano and return through ParseRFC3339, which DecodeTimestampJSON calls on the raw
 * string token. Both decoders route every member through DecodeManifestMember, so the
 * member-to-field table exists once.
 */
#include "index/ann/transfer/segment_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/file_util.h"

namespace brindlow::ann {
namespace {

// Used only to quote the expected layout inside ParseRFC3339's error text; the parse itself works
// from fixed character offsets.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";
// VerifyPayloadFile hashes the file through one heap buffer of this size (1 MiB), one ReadAt per
// chunk.
constexpr size_t kReadChunk = 1 << 20;

// Sentinels behind the formatted texts, so callers can tell them apart.
const Error ErrManifestVersion = Error::New(ErrorCode::kDataLoss, "unsupported segment manifest version");
const Error ErrInvalidChecksum = Error::New(ErrorCode::kDataLoss, "invalid segment checksum");
const Error ErrPayloadSize = Error::New(ErrorCode::kDataLoss, "segment payload size mismatch");

// Rounds toward negative infinity, so the remainder a - q*b is never negative for a positive b.
// For example, FloorDiv(-1, 86400) is -1, not 0, which places one second before the epoch on the
// previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Gregorian rule: a year divisible by 100 is a leap year only when it is also divisible by 400, so
// 2000 leaps and 1900 does not; year 0 counts as a leap year.
bool LeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// ParseRFC3339's field returns 1 for a bad month, so month is always 1 to 12 here and the table
// index stays in range.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && LeapYear(year)) return 29;
  return kDays[month - 1];
}

// Proleptic Gregorian day count relative to the epoch through std::chrono: the epoch day gives 0
// and each later day adds one. The caller has already range-checked all three parts.
int64_t DaysFromCivil(int year, int month, int day) {
  using namespace std::chrono;
  const sys_days d{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                   std::chrono::day{static_cast<unsigned>(day)}};
  return d.time_since_epoch().count();
}

// Reports the first byte that is not a digit or a letter a to f in either
// case: "U+" and four hex digits of the byte's value, then the character
// quoted when it is printable.
Error CheckHexDigits(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) continue;
    // The byte value is printed in hex, so 'g' (0x67) gives U+0067.
    std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
    // Printable means printable ASCII, or any byte from 0xA1 up except 0xAD. A byte of 0x80 or
    // more is quoted as its two-byte UTF-8 form, so 0xE9 is appended as C3 A9.
    const bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
    if (printable) {
      text += " '";
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
      } else {
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
      text += "'";
    }
    // Only the first bad byte is reported; later bytes are not looked at.
    return Error::New(ErrorCode::kDataLoss, std::move(text));
  }
  return Error();
}

Error DecodeTimestampJSON(JsonValue& value, Timestamp* out) {
  simdjson::ondemand::json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  // JSON null succeeds and leaves *out untouched, so the field keeps its earlier or default value.
  // Any type other than a string is refused.
  if (type == simdjson::ondemand::json_type::null) return Error();
  if (type != simdjson::ondemand::json_type::string) {
    return WrapText(ErrInvalidJSON, "Time.UnmarshalJSON: input is not a JSON string");
  }
  // The time is parsed from the raw token, escapes included (a valid time
  // has none, so an escaped one is refused), and the string's escapes are
  // still checked.
  std::string_view raw = value.raw_json_token();
  // Strips trailing spaces, tabs and line breaks so that the closing quote, if present, is the
  // last character checked below.
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  std::string_view unused;
  if (auto code = value.get_string().get(unused)) return JsonError(code);
  // A token of fewer than two characters cannot hold both quotes; only the text between the quotes
  // reaches ParseRFC3339.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return WrapText(ErrInvalidJSON, "Time.UnmarshalJSON: input is not a JSON string");
  }
  brindlow::Result<Timestamp> t = ParseRFC3339(raw.substr(1, raw.size() - 2));
  // The parse error's message is kept, wrapped under ErrInvalidJSON.
  if (!t.ok()) return WrapText(ErrInvalidJSON, t.error().message());
  *out = *t;
  return Error();
}

Error DecodeManifestMember(std::string_view name, JsonValue& v, SegmentManifest* m) {
  if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &m->version);
  if (JsonNameMatches(name, "segment_id")) return DecodeJsonString(v, &m->segment_id);
  if (JsonNameMatches(name, "state")) return DecodeJsonString(v, &m->state);
  if (JsonNameMatches(name, "first_id")) return DecodeJsonInt64(v, &m->first_id);
  if (JsonNameMatches(name, "last_id")) return DecodeJsonInt64(v, &m->last_id);
  if (JsonNameMatches(name, "nodes")) return DecodeJsonInt64(v, &m->nodes);
  if (JsonNameMatches(name, "dimension")) return DecodeJsonInt64(v, &m->dimension);
  if (JsonNameMatches(name, "metric")) return DecodeJsonString(v, &m->metric);
  if (JsonNameMatches(name, "m")) return DecodeJsonInt64(v, &m->m);
  if (JsonNameMatches(name, "ef_construction")) return DecodeJsonInt64(v, &m->ef_construction);
  if (JsonNameMatches(name, "payload_bytes")) return DecodeJsonInt64(v, &m->payload_bytes);
  if (JsonNameMatches(name, "payload_sha256")) return DecodeJsonString(v, &m->payload_sha256);
  if (JsonNameMatches(name, "updated_at")) return DecodeTimestampJSON(v, &m->updated_at);
  // A member whose name matches no entry is skipped rather than refused, so extra members never
  // fail a decode.
  return SkipJsonValue(v);
}

}  // namespace

Timestamp Timestamp::NowUTC() {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Timestamp t;
  // For a clock before the epoch, FloorDiv keeps nanos within 0 to 999999999. For example, -1 ns
  // gives unix -1 and nanos 999999999.
  t.unix = FloorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.unix * 1000000000);
  t.offset = 0;
  return t;
}

brindlow::Result<std::string> FormatRFC3339Nano(const Timestamp& t) {
  // Years 0 to 9999 in the timestamp's own offset: 0000-01-01T00:00:00 to
  // 9999-12-31T23:59:59 in seconds since the Unix epoch.
  constexpr int64_t kMinLocal = -62167219200;
  constexpr int64_t kMaxLocal = 253402300799;
  int64_t local = 0;
  // The range is checked on local time (unix plus offset) because the printed year is the one in
  // that offset. The overflow builtin also refuses a sum that does not fit in int64.
  if (__builtin_add_overflow(t.unix, static_cast<int64_t>(t.offset), &local) || local < kMinLocal ||
      local > kMaxLocal) {
    return Error::New(ErrorCode::kInvalidArgument, "Time.MarshalJSON: year outside of range [0,9999]");
  }
  // Splits local seconds into a day number and the seconds within that day. For example, local -1
  // gives days -1 and secs 86399, printed as 23:59:59.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nanos != 0) {
    // Nine digits with trailing zeros cut: nanos 500000000 prints ".5" and 123000 prints
    // ".000123". Zero nanos prints no fraction at all.
    std::string frac = fmt::format(".{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // Formats the absolute offset as hours and minutes and drops any leftover seconds. For
    // example, offset -19800 is 330 minutes and prints "-05:30".
    const int32_t minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", t.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

brindlow::Result<Timestamp> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  bool ok = true;
  // Fixed-width decimal field within [lo, hi]; lo when it is not.
  auto field = [&ok](std::string_view digits, int lo, int hi) {
    int x = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        return lo;
      }
      x = x * 10 + (c - '0');
    }
    if (x < lo || x > hi) {
      ok = false;
      return lo;
    }
    return x;
  };
  // A single error value is shared by every failure below; it quotes the input and the expected
  // layout.
  const Error fail = Error::New(ErrorCode::kDataLoss,
      fmt::format("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as RFC 3339", text, kRFC3339Layout, text));
  // The fixed date-time part is 19 characters, so the check keeps every fixed substr offset below
  // inside s.
  if (s.size() < 19) return fail;
  const int year = field(s.substr(0, 4), 0, 9999);
  const int month = field(s.substr(5, 2), 1, 12);
  // The day limit depends on the month and year already read. When the month was bad, field
  // returned 1 and ok is already false, so the limit chosen no longer matters.
  const int day = field(s.substr(8, 2), 1, DaysIn(month, year));
  const int hour = field(s.substr(11, 2), 0, 23);
  const int minute = field(s.substr(14, 2), 0, 59);
  const int second = field(s.substr(17, 2), 0, 59);
  // Separators are checked only after all six fields, so a field error and a separator error give
  // the same failure.
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return fail;
  s.remove_prefix(19);

  int32_t nanos = 0;
  // A fraction is taken only when a digit follows the dot. A lone "." stays in s and fails the
  // offset check below.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 2;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
    // Digits beyond nanoseconds are ignored.
    const size_t used = std::min<size_t>(n - 1, 9);
    // Pads to nine digits on the right: ".5" gives 500000000, and ".1234567891" gives 123456789.
    for (size_t i = 0; i < 9; i++) nanos = nanos * 10 + (i < used ? s[1 + i] - '0' : 0);
    s.remove_prefix(n);
  }

  int32_t offset = 0;
  // The offset must be exactly "Z" or exactly six characters; a lowercase "z" or any trailing text
  // fails.
  if (s.size() != 1 || s[0] != 'Z') {
    if (s.size() != 6) return fail;
    const int hh = field(s.substr(1, 2), 0, 23);
    const int mm = field(s.substr(4, 2), 0, 59);
    if (!ok || (s[0] != '+' && s[0] != '-') || s[3] != ':') return fail;
    // "+05:30" gives 19800 and "-05:30" gives -19800. "-00:00" gives 0, which FormatRFC3339Nano
    // writes back as "Z".
    offset = (hh * 60 + mm) * 60 * (s[0] == '-' ? -1 : 1);
  }
  Timestamp t;
  // Local wall-clock seconds minus the offset gives UTC seconds: 01:00 at +01:00 becomes 00:00 UTC
  // of the same day.
  t.unix = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

Error SegmentManifest::Validate() const {
  if (version != 1) {
    return WrapText(ErrManifestVersion, fmt::format("unsupported segment manifest version {}", version));
  }
  if (segment_id.empty() || state.empty() || nodes <= 0 || dimension <= 0) return ErrInvalidSegmentIdentity;
  // A payload_bytes of 0 passes. The checksum length is checked before its digits, so a
  // 63-character checksum gets ErrInvalidSegmentBounds rather than ErrInvalidChecksum.
  if (last_id < first_id || payload_bytes < 0 || payload_sha256.size() != 64) return ErrInvalidSegmentBounds;
  if (Error err = CheckHexDigits(payload_sha256); !err.ok()) {
    return WrapText(ErrInvalidChecksum, "invalid segment checksum: " + err.message());
  }
  return Error();
}

Error SegmentManifest::VerifyPayload(std::string_view payload) const {
  if (Error err = Validate(); !err.ok()) return err;
  Sha256 hash;
  hash.Update(payload.data(), payload.size());
  brindlow::Result<std::string> digest = hash.HexDigest();
  if (!digest.ok()) return digest.error();
  // Size and digest are compared together and either mismatch gives the same error.
  // VerifyPayloadBytes and VerifyPayloadFile instead separate the two and check size before
  // hashing.
  if (*digest != payload_sha256 || static_cast<int64_t>(payload.size()) != payload_bytes) {
    return ErrSegmentPayloadMismatch;
  }
  return Error();
}

Error SegmentManifest::VerifyPayloadBytes(std::span<const uint8_t> payload) const {
  if (Error err = Validate(); !err.ok()) return err;
  const int64_t size = static_cast<int64_t>(payload.size());
  if (size != payload_bytes) {
    return WrapText(ErrPayloadSize, fmt::format("segment payload size mismatch: got {} want {}", size, payload_bytes));
  }
  Sha256 hash;
  hash.Update(payload.data(), payload.size());
  brindlow::Result<std::string> digest = hash.HexDigest();
  if (!digest.ok()) return digest.error();
  if (*digest != payload_sha256) return ErrSegmentPayloadChecksum;
  return Error();
}

Error SegmentManifest::VerifyPayloadFile(const std::string& path, FileSystem* fs) const {
  if (Error err = Validate(); !err.ok()) return err;
  Result<std::unique_ptr<File>> file = fs->Open(path, OpenOptions{});
  if (!file.ok()) return file.error();
  Result<uint64_t> file_size = (*file)->Size();
  if (!file_size.ok()) return file_size.error();
  const int64_t size = static_cast<int64_t>(*file_size);
  if (size != payload_bytes) {
    return WrapText(ErrPayloadSize, fmt::format("segment payload size mismatch: got {} want {}", size, payload_bytes));
  }
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  // Offsets advance by the count each read returns, so short reads are handled. The loop stops
  // only on a zero-length read, so bytes added after Size was taken are hashed too and make the
  // digest differ.
  for (uint64_t offset = 0;;) {
    Result<size_t> n = (*file)->ReadAt(offset, std::span<char>(buf.get(), kReadChunk));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    hash.Update(buf.get(), *n);
    offset += *n;
  }
  brindlow::Result<std::string> digest = hash.HexDigest();
  if (!digest.ok()) return digest.error();
  if (*digest != payload_sha256) return ErrSegmentPayloadChecksum;
  return Error();
}

Error SegmentManifest::WriteAtomically(const std::string& path) const {
  if (Error err = Validate(); !err.ok()) return err;
  brindlow::Result<std::string> text = EncodeSegmentManifest(*this, "  ");
  if (!text.ok()) return text.error();
  const std::string dir = DirName(path);
  // Goes through the base/file_util functions directly, not through a FileSystem as
  // VerifyPayloadFile does.
  if (Error err = CreateDirectories(dir, 0755); !err.ok()) return err;
  AtomicFileOptions options;
  options.unique_prefix = ".segment-manifest-";
  options.sync_dir = false;
  return WriteFileAtomic(path, *text, options);
}

Error WriteSegmentManifestJSON(JsonWriter& w, const SegmentManifest& m) {
  // Formats the timestamp before BeginObject, so an out-of-range year returns without writing a
  // partial object into w.
  brindlow::Result<std::string> updated = FormatRFC3339Nano(m.updated_at);
  if (!updated.ok()) return updated.error();
  w.BeginObject();
  w.Key("version");
  w.Int(m.version);
  w.Key("segment_id");
  w.String(m.segment_id);
  w.Key("state");
  w.String(m.state);
  w.Key("first_id");
  w.Int(m.first_id);
  w.Key("last_id");
  w.Int(m.last_id);
  w.Key("nodes");
  w.Int(m.nodes);
  w.Key("dimension");
  w.Int(m.dimension);
  w.Key("metric");
  w.String(m.metric);
  w.Key("m");
  w.Int(m.m);
  w.Key("ef_construction");
  w.Int(m.ef_construction);
  w.Key("payload_bytes");
  w.Int(m.payload_bytes);
  w.Key("payload_sha256");
  w.String(m.payload_sha256);
  w.Key("updated_at");
  w.String(*updated);
  w.EndObject();
  // Reports any failure the writer itself recorded while building the object.
  return w.error();
}

brindlow::Result<std::string> EncodeSegmentManifest(const SegmentManifest& m, std::string indent) {
  std::string out;
  JsonWriter w(&out, std::move(indent));
  if (Error err = WriteSegmentManifestJSON(w, m); !err.ok()) return err;
  return out;
}

Error DecodeSegmentManifestJSON(JsonValue& value, SegmentManifest* m) {
  return DecodeJsonObject(value, [m](std::string_view name, JsonValue& v) { return DecodeManifestMember(name, v, m); });
}

brindlow::Result<SegmentManifest> DecodeSegmentManifest(std::string_view text) {
  JsonParser parser;
  JsonDocument doc;
  // A parse error returns before any field is set. Members absent from the text keep their
  // defaults, so a missing version stays 0 and only fails later in Validate.
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  SegmentManifest m;
  Error err = DecodeJsonObjectDocument(
      doc, [&m](std::string_view name, JsonValue& v) { return DecodeManifestMember(name, v, &m); });
  if (!err.ok()) return err;
  return m;
}

}  // namespace brindlow::ann
