/*
 * Turns a ReshardCheckpoint into its JSON file form and back, and saves or loads it through a
 * FileSystem. A save fills in defaults, validates, then encodes and writes the whole file
 * atomically; a load reads, decodes and then validates. Decoding alone never validates, so
 * Validate is the single gate shared by both paths. DecodeMember assigns fields by key, and
 * DecodeTime handles the one field that is not a plain JSON scalar.
 */
#include "core/shard/reshard_checkpoint.h"

#include "base/atomic_file.h"
#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace brindlow::core {
namespace {

Error DecodeTime(JsonValue& value, ann::Timestamp* out) {
  std::string text;
  simdjson::ondemand::json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  // A JSON null goes to CheckJsonNull and *out is never written, so updated_at keeps its zero
  // time.
  if (type == simdjson::ondemand::json_type::null) return CheckJsonNull(value);
  if (Error err = DecodeJsonString(value, &text); !err.ok()) return err;
  Result<ann::Timestamp> t = ann::ParseRFC3339(text);
  // A string that is not RFC 3339 is reported as ErrInvalidJSON, carrying the parser's message.
  if (!t.ok()) return WrapText(ErrInvalidJSON, t.error().message());
  *out = *t;
  return {};
}

Error DecodeMember(std::string_view name, JsonValue& v, ReshardCheckpoint* c) {
  if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &c->version);
  if (JsonNameMatches(name, "migration_id")) return DecodeJsonString(v, &c->migration_id);
  if (JsonNameMatches(name, "source_generation")) return DecodeJsonUint64(v, &c->source_generation);
  if (JsonNameMatches(name, "target_shard")) return DecodeJsonInt64(v, &c->target_shard);
  if (JsonNameMatches(name, "cursor")) return DecodeJsonString(v, &c->cursor);
  if (JsonNameMatches(name, "applied_wal")) return DecodeJsonUint64(v, &c->applied_wal);
  if (JsonNameMatches(name, "vectors_copied")) return DecodeJsonUint64(v, &c->vectors_copied);
  if (JsonNameMatches(name, "state")) return DecodeJsonString(v, &c->state);
  if (JsonNameMatches(name, "updated_at")) return DecodeTime(v, &c->updated_at);
  // Keys no field names are skipped rather than rejected, so a file with extra keys still loads.
  return SkipJsonValue(v);
}

}  // namespace

Error ReshardCheckpoint::Validate() const {
  // Version must be exactly 1. A stored 0 fails here on load, because only a save turns 0 into 1.
  if (version != 1 || migration_id.empty() || target_shard < 0) return ErrInvalidReshardCheckpointIdentity;
  // The state must match one of the three constants byte for byte: "Copying" or an empty state
  // fails.
  if (state != kReshardStateCopying && state != kReshardStateDraining && state != kReshardStateComplete) {
    return WrapText(ErrInvalidReshardCheckpointState, "invalid reshard checkpoint state " + QuoteGo(state));
  }
  return {};
}

Result<std::string> EncodeReshardCheckpoint(const ReshardCheckpoint& c) {
  // The time is formatted first, so a time that cannot be formatted returns before any output is
  // built.
  Result<std::string> updated = ann::FormatRFC3339Nano(c.updated_at);
  if (!updated.ok()) return updated.error();
  std::string out;
  JsonWriter w(&out, "  ");
  w.BeginObject();
  w.Key("version");
  w.Int(c.version);
  w.Key("migration_id");
  w.String(c.migration_id);
  w.Key("source_generation");
  w.Uint(c.source_generation);
  w.Key("target_shard");
  w.Int(c.target_shard);
  // An empty cursor is left out, and decoding leaves a missing cursor empty, so the round trip
  // keeps it equal.
  if (!c.cursor.empty()) {
    w.Key("cursor");
    w.String(c.cursor);
  }
  w.Key("applied_wal");
  w.Uint(c.applied_wal);
  w.Key("vectors_copied");
  w.Uint(c.vectors_copied);
  w.Key("state");
  w.String(c.state);
  w.Key("updated_at");
  w.String(*updated);
  w.EndObject();
  // Writer errors are checked once, after the whole object has been written.
  if (!w.error().ok()) return w.error();
  return out;
}

Result<ReshardCheckpoint> DecodeReshardCheckpoint(std::string_view text) {
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  ReshardCheckpoint c;
  Error err = DecodeJsonObjectDocument(doc, [&c](std::string_view name, JsonValue& v) { return DecodeMember(name, v, &c); });
  if (!err.ok()) return err;
  return c;
}

// The record is taken by value, so filling in the version and time never changes the caller's
// copy.
Error SaveReshardCheckpoint(const std::string& path, ReshardCheckpoint checkpoint, FileSystem* fs) {
  if (checkpoint.version == 0) checkpoint.version = 1;
  if (checkpoint.updated_at.IsZero()) {
    checkpoint.updated_at = ann::Timestamp::NowUTC();
  } else {
    // The file holds UTC only; the instant stays the same.
    checkpoint.updated_at.offset = 0;
  }
  // Validation comes before the directory is created, so an invalid record leaves nothing on disk.
  if (Error err = checkpoint.Validate(); !err.ok()) return err;
  if (Error err = fs->CreateDirectories(DirName(path), 0755, nullptr); !err.ok()) return err;
  Result<std::string> text = EncodeReshardCheckpoint(checkpoint);
  if (!text.ok()) return text.error();
  AtomicFileOptions options;
  options.unique_prefix = ".reshard-checkpoint-";
  options.file_system = fs;
  return WriteFileAtomic(path, *text, options);
}

Result<ReshardCheckpoint> LoadReshardCheckpoint(const std::string& path, FileSystem* fs) {
  std::string text;
  if (Error err = ReadWholeFile(*fs, path, &text); !err.ok()) return err;
  Result<ReshardCheckpoint> c = DecodeReshardCheckpoint(text);
  if (!c.ok()) return c.error();
  // An unknown state or a missing migration_id in the file is an error even though decoding
  // succeeded.
  if (Error err = c->Validate(); !err.ok()) return err;
  return c;
}

}  // namespace brindlow::core
