/*
 * Reads and writes a whole segmented graph index, its sealed segments and then its delta, in two
 * forms: a 64-byte little-endian header followed by size-prefixed compact segment snapshots, or
 * one JSON object that splices each segment's own JSON snapshot in unchanged. The writers take
 * SegmentedSnapshotParts and hand each GraphIndex to the single-segment codecs. The readers decode
 * the header or JSON, decode each segment in stored order, then check the delta's node count and
 * that all segments with nodes share one dimension. When a reader fails after opening segments, it
 * closes every one it opened, so the caller gets either complete parts or only an error.
 */
#include "index/ann/format/segmented_snapshot.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "index/ann/format/byte_io.h"
#include "index/ann/format/snapshot.h"

namespace brindlow::ann {

namespace {

constexpr uint8_t kMagic[8] = {'B', 'R', 'S', 'E', 'G', '0', '0', '2'};
// The magic's 8 bytes plus seven 8-byte words: 8 + 7 × 8 = 64.
constexpr size_t kHeaderSize = 64;

// The writers' single write step: counts what the sink accepted and turns a
// silent partial write into ErrShortWrite.
struct CountingWrite {
  ByteSink& sink;
  // Counts bytes the sink accepted even when the write then fails, so the caller's WriteOutcome
  // always reports what really went out.
  uint64_t total = 0;

  Error Put(std::span<const uint8_t> data) {
    const WriteOutcome o = sink.Write(data);
    total += o.n;
    if (!o.err.ok()) return o.err;
    if (o.n < data.size()) return ErrShortWrite;
    return {};
  }
};

// m, ef_construction and ef_search of 0 or less mean "unset": the index and
// its segments apply their defaults. Values beyond the option's range are
// refused.
bool BeamSetting(int64_t stored, int* out) {
  // Example: -5 or 0 gives 0 (unset); 3000000000 is refused so the int cast below cannot wrap.
  if (stored > INT_MAX) return false;
  *out = stored > 0 ? static_cast<int>(stored) : 0;
  return true;
}

// Errors from Close are ignored and null entries skipped; the vector is left empty, so a second
// call does nothing.
void CloseAll(std::vector<std::shared_ptr<GraphIndex>>& segments) {
  for (auto& s : segments) {
    if (s) (void)s->Close();
  }
  segments.clear();
}

// The common dimension of the segments with nodes (0 when none has any), or
// -1 when two of them disagree.
int64_t CommonDimension(const std::vector<std::shared_ptr<GraphIndex>>& sealed, const GraphIndex& delta) {
  // dim stays 0 until the first segment with nodes sets it. Example: sealed dims 128 (empty), 64,
  // 64 and a delta of 64 give 64; a delta of 32 with nodes gives -1.
  int64_t dim = 0;
  auto check = [&dim](const GraphIndex& s) {
    if (s.Stats().nodes == 0) return true;
    const int64_t d = s.dim();
    if (dim == 0) dim = d;
    return d == dim;
  };
  for (const auto& s : sealed) {
    if (!check(*s)) return -1;
  }
  return check(delta) ? dim : -1;
}

// The raw text of one JSON value, exactly as it stands in the input
// (trailing whitespace trimmed), for a later decoder to read.
Error RawJson(JsonValue& value, std::string_view* out) {
  // The returned view points into the parser's buffer and is valid only while that parser and its
  // document live.
  simdjson::ondemand::json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object object;
    if (auto code = value.get_object().get(object)) return JsonError(code);
    if (auto code = object.raw_json().get(*out)) return JsonError(code);
    return {};
  }
  if (type == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array array;
    if (auto code = value.get_array().get(array)) return JsonError(code);
    if (auto code = array.raw_json().get(*out)) return JsonError(code);
    return {};
  }
  // A scalar's token can carry the whitespace after it, which objects' and arrays' raw_json does
  // not. SkipJsonValue then moves the on-demand parser past the value.
  std::string_view token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
    token.remove_suffix(1);
  }
  *out = token;
  return SkipJsonValue(value);
}

Error DecodeIntOption(JsonValue& value, int* out) {
  // v starts from the current value, so *out is unchanged when the decoder writes nothing. The
  // INT_MIN..INT_MAX bounds keep the cast below exact.
  int64_t v = *out;
  if (Error err = DecodeJsonInt64(value, &v, INT_MIN, INT_MAX); !err.ok()) return err;
  *out = static_cast<int>(v);
  return {};
}

Error DecodeOptions(JsonValue& value, Options* o) {
  return DecodeJsonObject(value, [o](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "M")) return DecodeIntOption(v, &o->m);
    if (JsonNameMatches(name, "EfConstruction")) return DecodeIntOption(v, &o->ef_construction);
    if (JsonNameMatches(name, "EfSearch")) return DecodeIntOption(v, &o->ef_search);
    if (JsonNameMatches(name, "Seed")) return DecodeJsonInt64(v, &o->seed);
    if (JsonNameMatches(name, "QuantizeSegments")) return DecodeJsonBool(v, &o->quantize_segments);
    if (JsonNameMatches(name, "SegmentRouting")) return DecodeJsonBool(v, &o->segment_routing);
    if (JsonNameMatches(name, "Metric")) return DecodeJsonString(v, &o->metric);
    if (JsonNameMatches(name, "DiversifiedPruning")) return DecodeJsonBool(v, &o->diversified_pruning);
    return SkipJsonValue(v);
  });
}

// The string_views hold raw segment texts that a later UnmarshalBinary call decodes. They must not
// outlive the JsonParser that filled them.
struct JsonSegmented {
  int64_t version = 0;
  Options options;
  int64_t segment_max_nodes = 0;
  int64_t delta_nodes = 0;
  std::vector<std::string_view> segments;  // raw texts, into the parser's buffer
  std::string_view delta;
};

Error DecodeSegmented(JsonDocument& doc, JsonSegmented* s) {
  return DecodeJsonObjectDocument(doc, [s](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &s->version);
    if (JsonNameMatches(name, "options")) return DecodeOptions(v, &s->options);
    if (JsonNameMatches(name, "segment_max_nodes")) return DecodeJsonInt64(v, &s->segment_max_nodes);
    if (JsonNameMatches(name, "delta_nodes")) return DecodeJsonInt64(v, &s->delta_nodes);
    if (JsonNameMatches(name, "delta")) return RawJson(v, &s->delta);
    if (JsonNameMatches(name, "segments")) {
      simdjson::ondemand::json_type type;
      if (auto code = v.type().get(type)) return JsonError(code);
      s->segments.clear();
      // A null list reads as no sealed segments; the error wording below matches the type errors
      // of the single-segment JSON reader.
      if (type == simdjson::ondemand::json_type::null) return {};
      if (type != simdjson::ondemand::json_type::array) {
        return WrapText(ErrInvalidJSON, "json: cannot unmarshal non-array into Go value of type []json.RawMessage");
      }
      simdjson::ondemand::array array;
      if (auto code = v.get_array().get(array)) return JsonError(code);
      for (auto item : array) {
        JsonValue element;
        if (auto code = item.get(element)) return JsonError(code);
        std::string_view raw;
        if (Error err = RawJson(element, &raw); !err.ok()) return err;
        s->segments.push_back(raw);
      }
      return {};
    }
    return SkipJsonValue(v);
  });
}

}  // namespace

WriteOutcome WriteSegmentedCompactBinary(const SegmentedSnapshotParts& parts, ByteSink& w) {
  uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, sizeof(kMagic));
  // This word order must match the reader's list of words exactly; negative values go out as two's
  // complement and read back signed.
  const int64_t words[7] = {parts.options.m,         parts.options.ef_construction, parts.options.ef_search,
                            parts.options.seed,      parts.segment_max_nodes,        parts.delta_nodes,
                            static_cast<int64_t>(parts.sealed.size())};
  // Word i lands at byte 8 × (i + 1): M at 8 and so on up to the segment count at 56.
  for (size_t i = 0; i < 7; ++i) StoreU64LE(header + 8 * (i + 1), static_cast<uint64_t>(words[i]));

  CountingWrite out{w};
  if (Error err = out.Put(header); !err.ok()) return {out.total, err};
  // Each segment is its 8-byte size and then its bytes. The bytes go straight to w, bypassing out,
  // so total is advanced by hand.
  auto segment = [&out, &w](const GraphIndex& s) -> Error {
    const uint64_t size = CompactBinarySize(s);
    uint8_t word[8];
    StoreU64LE(word, size);
    if (Error err = out.Put(word); !err.ok()) return err;
    const WriteOutcome o = WriteCompactBinary(s, w);
    out.total += o.n;
    if (!o.err.ok()) return o.err;
    // A size word that disagrees with the bytes written would misalign every later segment for a
    // reader.
    if (o.n != size) {
      return Error::New(ErrorCode::kInternal, fmt::format("compact ANN size changed while writing: got {} want {}", o.n, size));
    }
    return {};
  };
  for (const auto& s : parts.sealed) {
    if (Error err = segment(*s); !err.ok()) return {out.total, err};
  }
  // The delta comes last with no count of its own; the reader knows it from its position.
  if (Error err = segment(*parts.delta); !err.ok()) return {out.total, err};
  return {out.total, {}};
}

// Example: two segments of 100 and 200 bytes give 64 + 108 + 208 = 380.
uint64_t SegmentedCompactBinarySizeHint(std::span<const std::shared_ptr<GraphIndex>> segments) {
  uint64_t total = kHeaderSize;
  for (const auto& s : segments) total += 8 + CompactBinarySize(*s);
  return total;
}

brindlow::Result<std::string> MarshalSegmentedBinary(const SegmentedSnapshotParts& parts) {
  std::vector<std::string> blobs;
  blobs.reserve(parts.sealed.size() + 1);
  size_t bytes = 0;
  for (const auto& s : parts.sealed) {
    auto r = MarshalBinary(*s);
    if (!r.ok()) return r.error();
    // The extra byte is the comma between spliced blobs.
    bytes += r.value().size() + 1;
    blobs.push_back(std::move(r.value()));
  }
  auto delta = MarshalBinary(*parts.delta);
  if (!delta.ok()) return delta.error();

  const Options& o = parts.options;
  std::string text;
  // The 512 bytes are headroom for the header keys written below.
  text.reserve(bytes + delta.value().size() + 512);
  {
    JsonWriter jw(&text);
    jw.BeginObject();
    jw.Key("version");
    jw.Int(1);
    jw.Key("options");
    jw.BeginObject();
    jw.Key("M");
    jw.Int(o.m);
    jw.Key("EfConstruction");
    jw.Int(o.ef_construction);
    jw.Key("EfSearch");
    jw.Int(o.ef_search);
    jw.Key("Seed");
    jw.Int(o.seed);
    jw.Key("QuantizeSegments");
    jw.Bool(o.quantize_segments);
    jw.Key("SegmentRouting");
    jw.Bool(o.segment_routing);
    jw.Key("Metric");
    jw.String(o.metric);
    jw.Key("DiversifiedPruning");
    jw.Bool(o.diversified_pruning);
    jw.EndObject();
    jw.Key("segment_max_nodes");
    jw.Int(parts.segment_max_nodes);
    jw.Key("delta_nodes");
    jw.Int(parts.delta_nodes);
    jw.EndObject();
    if (!jw.error().ok()) return jw.error();
  }
  // The segment snapshots are JSON already: splice them in as they are.
  text.pop_back();  // the closing brace
  text += ",\"segments\":[";
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (i > 0) text += ',';
    text += blobs[i];
  }
  text += "],\"delta\":";
  text += delta.value();
  text += '}';
  return text;
}

SegmentedPartsResult ReadSegmentedCompactBinary(const SnapshotView& view) {
  const std::span<const uint8_t> data = view.bytes;
  // Without the magic nothing else is read.
  if (data.size() < sizeof(kMagic) || std::memcmp(data.data(), kMagic, sizeof(kMagic)) != 0) {
    return ErrSegmentedCompactMagic;
  }
  ByteCursor c(data.subspan(sizeof(kMagic)));
  int64_t m, ef_construction, ef_search, seed, segment_max_nodes, delta_nodes, segment_count;
  for (int64_t* word : {&m, &ef_construction, &ef_search, &seed, &segment_max_nodes, &delta_nodes, &segment_count}) {
    if (Error err = c.ReadI64(word); !err.ok()) return err;
  }
  SegmentedSnapshotParts parts;
  Options& options = parts.options;
  // Each segment takes at least its 8-byte size word, so a count above the data length can never
  // be satisfied and is refused before any loop.
  if (!BeamSetting(m, &options.m) || !BeamSetting(ef_construction, &options.ef_construction) ||
      !BeamSetting(ef_search, &options.ef_search) || segment_max_nodes < 1 || delta_nodes < 0 || segment_count < 0 ||
      static_cast<uint64_t>(segment_count) > data.size()) {
    return ErrSegmentedCompactHeader;
  }
  options.seed = seed;
  parts.segment_max_nodes = segment_max_nodes;
  parts.delta_nodes = delta_nodes;

  std::vector<std::shared_ptr<GraphIndex>>& sealed = parts.sealed;
  std::shared_ptr<GraphIndex>& delta = parts.delta;
  // Each segment takes at least its size word.
  sealed.reserve(std::min<uint64_t>(static_cast<uint64_t>(segment_count), c.remaining() / 8));
  // Closes whatever sealed segments and delta were opened so far, so an error leaves nothing open.
  auto fail = [&](Error err) -> SegmentedPartsResult {
    CloseAll(sealed);
    if (delta) (void)delta->Close();
    return err;
  };
  auto read_segment = [&](std::shared_ptr<GraphIndex>* out) -> Error {
    uint64_t size = 0;
    // Read through the file where there is one, as the segment readers
    // check their bytes: the word's page is not mapped in for it.
    uint8_t word[8];
    const uint8_t* word_at = data.data() + sizeof(kMagic) + c.pos();
    // When the read through the file is unavailable or fails, the cursor reads the word where it
    // lies instead.
    if (c.remaining() >= 8 && view.owner && view.owner->ReadThroughFile(word_at, word)) {
      size = LoadU64LE(word);
      (void)c.Skip(8);
    } else if (Error err = c.ReadU64(&size); !err.ok()) {
      return err;
    }
    if (size > c.remaining()) return ErrUnexpectedEOF;
    // The segment's offset in data is taken before the skip. view.Sub keeps the owner, so
    // quantised segments can view these bytes in place.
    const size_t at = sizeof(kMagic) + c.pos();
    (void)c.Skip(size);
    GraphIndexResult r = UnmarshalCompactBinary(view.Sub(at, size));
    if (!r.ok()) return r.error();
    *out = std::move(r.value());
    return {};
  };

  for (int64_t i = 0; i < segment_count; ++i) {
    std::shared_ptr<GraphIndex> s;
    if (Error err = read_segment(&s); !err.ok()) return fail(err);
    sealed.push_back(std::move(s));
  }
  if (Error err = read_segment(&delta); !err.ok()) return fail(err);
  // A quantised delta could never take an insert; our writer never makes one.
  if (!c.AtEnd() || delta->Stats().nodes != delta_nodes || !delta->ExactDistances()) {
    return fail(ErrSegmentedCompactDelta);
  }
  // A dimension of -1 means two segments with nodes disagree.
  parts.dimension = CommonDimension(sealed, *delta);
  if (parts.dimension < 0) return fail(ErrSegmentedCompactHeader);
  return parts;
}

SegmentedPartsResult ReadSegmentedBinary(std::string_view text) {
  JsonParser parser;
  JsonDocument doc;
  JsonSegmented s;
  // The parser and document stay alive until the function returns, because the raw segment texts
  // point into them.
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  if (Error err = DecodeSegmented(doc, &s); !err.ok()) return err;
  // Only version 1 is read, and segment_max_nodes must be at least 1.
  if (s.version != 1 || s.segment_max_nodes < 1 || s.delta_nodes < 0) return ErrSegmentedSnapshot;

  SegmentedSnapshotParts parts;
  parts.options = s.options;
  parts.segment_max_nodes = s.segment_max_nodes;
  parts.delta_nodes = s.delta_nodes;
  std::vector<std::shared_ptr<GraphIndex>>& sealed = parts.sealed;
  std::shared_ptr<GraphIndex>& delta = parts.delta;
  sealed.reserve(s.segments.size());
  auto fail = [&](Error err) -> SegmentedPartsResult {
    CloseAll(sealed);
    if (delta) (void)delta->Close();
    return err;
  };
  for (std::string_view raw : s.segments) {
    GraphIndexResult r = UnmarshalBinary(raw);
    if (!r.ok()) return fail(r.error());
    sealed.push_back(std::move(r.value()));
  }
  GraphIndexResult r = UnmarshalBinary(s.delta);
  if (!r.ok()) return fail(r.error());
  delta = std::move(r.value());
  // The JSON form reports a count mismatch with its own error, distinct from the compact form's
  // delta error.
  if (delta->Stats().nodes != s.delta_nodes) return fail(ErrSegmentedDeltaCount);
  parts.dimension = CommonDimension(sealed, *delta);
  // A dimension of -1 means two segments with nodes disagree; everything opened is closed before
  // returning.
  if (parts.dimension < 0) return fail(ErrSegmentedSnapshot);
  return parts;
}

}  // namespace brindlow::ann
