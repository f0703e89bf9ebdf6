// SegmentManifest: the record that travels with a prebuilt graph segment.
//
// A segment moves between shards and nodes as a payload file (a compact ANN
// snapshot) next to its manifest, which names the segment, states its ID
// range and graph shape, and carries the payload's exact size and SHA-256.
// Every receiver validates the manifest and checks the payload against it
// before use.
//
// JSON form: the members below in declaration order, all always present;
// "updated_at" is RFC 3339 text with 0 to 9 fractional digits. Manifest
// files are written through a hidden unique temporary
// (".segment-manifest-*.tmp", mode 0600) that is flushed and renamed over
// the target, so a crash leaves the old or the new file whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/sha256.h"

namespace brindlow::ann {

// The state of a segment. Only two values are used: "sealed" (built and
// frozen) and "published" (made live in a shard).
using SegmentState = std::string;
inline constexpr std::string_view kSegmentStateSealed = "sealed";
inline constexpr std::string_view kSegmentStatePublished = "published";

inline const Error ErrInvalidSegmentIdentity = Error::New(ErrorCode::kDataLoss, "invalid segment manifest identity or dimensions");
inline const Error ErrInvalidSegmentBounds = Error::New(ErrorCode::kDataLoss, "invalid segment manifest bounds or checksum");
inline const Error ErrSegmentPayloadMismatch = Error::New(ErrorCode::kDataLoss, "segment payload checksum or size mismatch");
inline const Error ErrSegmentPayloadChecksum = Error::New(ErrorCode::kDataLoss, "segment payload checksum mismatch");

// An instant with the UTC offset it was written in. The default value is the
// zero time, 0001-01-01T00:00:00Z.
struct Timestamp {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0 to 999999999
  int32_t offset = 0;        // seconds east of UTC; 0 is written "Z"

  static Timestamp NowUTC();
  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 with as many fractional digits as needed (none for whole
// seconds), in the timestamp's own offset. A year outside 0..9999 in that
// offset cannot be written and is an error.
brindlow::Result<std::string> FormatRFC3339Nano(const Timestamp& t);

// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS", optional "." and digits (beyond
// nine ignored), then "Z" or "+HH:MM"/"-HH:MM"; fields range-checked.
brindlow::Result<Timestamp> ParseRFC3339(std::string_view text);

struct SegmentManifest {
  int64_t version = 0;         // must be 1
  std::string segment_id;       // unique within a catalog; not empty
  SegmentState state;          // "sealed" or "published"
  int64_t first_id = 0;         // smallest internal vector ID
  int64_t last_id = 0;          // largest internal vector ID
  int64_t nodes = 0;           // number of vectors
  int64_t dimension = 0;       // vector dimension
  std::string metric;          // the producer's metric name; not checked
  int64_t m = 0;               // graph degree
  int64_t ef_construction = 0;  // build beam width
  int64_t payload_bytes = 0;    // exact payload size
  std::string payload_sha256;   // 64 hexadecimal digits, lowercase as produced
  Timestamp updated_at;         // zero time when never set

  // The first rule the manifest breaks, in this order: version, identity
  // and dimensions, bounds and checksum length, checksum digits. Any
  // non-empty state, any metric, m, ef_construction and updated_at pass.
  Error Validate() const;

  // Validates, then checks an in-memory payload's size and digest. The digest
  // is compared as exact text, so an uppercase checksum never matches.
  Error VerifyPayload(std::string_view payload) const;

  // Validates, then checks a payload file: its size first (no byte is hashed
  // when it differs), then its streamed digest. File errors pass unchanged.
  Error VerifyPayloadFile(const std::string& path, FileSystem* fs = FileSystem::Default()) const;
  // The same checks and errors for a payload file's bytes already in memory
  // (mapped): whoever uses those bytes afterwards uses what was verified.
  Error VerifyPayloadBytes(std::span<const uint8_t> payload) const;
  Error VerifyArtifactFile(const std::string& path) const { return VerifyPayloadFile(path); }

  // Validates, then replaces the file at path with the indented JSON form,
  // creating its directory (0755) when missing.
  Error WriteAtomically(const std::string& path) const;

  friend bool operator==(const SegmentManifest&, const SegmentManifest&) = default;
};

// Writes the manifest's JSON object into w. A timestamp that cannot be
// written is returned as the error.
Error WriteSegmentManifestJSON(JsonWriter& w, const SegmentManifest& m);

// The whole JSON text; indent "  " gives the manifest file's layout.
brindlow::Result<std::string> EncodeSegmentManifest(const SegmentManifest& m, std::string indent = "");

// Fills *m from a JSON object: member names match case-insensitively,
// unknown members are skipped, null leaves a field unchanged.
Error DecodeSegmentManifestJSON(JsonValue& value, SegmentManifest* m);
brindlow::Result<SegmentManifest> DecodeSegmentManifest(std::string_view text);

}  // namespace brindlow::ann
