/*
 * Keeps a catalog of segment manifests in a JSON file holding a version and a segments array,
 * keyed by segment ID. OpenSegmentCatalog reads the file (a missing file gives an empty catalog),
 * requires version 1, validates every listed manifest and keeps the publishable ones, a later
 * entry with the same ID replacing an earlier one. PublishBatch validates a batch, merges it into
 * a copy of the map under the exclusive lock, trims the oldest entries outside the batch when a
 * limit is set, writes the copy atomically and swaps it in only after the write succeeds. Snapshot
 * copies the map under the shared lock.
 */
#include "index/ann/transfer/segment_catalog.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace brindlow::ann {
namespace {

const Error ErrCatalogVersion = Error::New(ErrorCode::kDataLoss, "unsupported segment catalog version");

bool PublishableState(const SegmentState& state) {
  return state == kSegmentStateSealed || state == kSegmentStatePublished;
}

// A null value gives an empty list and any other non-array is refused; the first manifest that
// fails to decode ends the walk with its error, leaving the entries decoded before it in out.
Error DecodeManifestList(JsonValue& value, std::vector<SegmentManifest>* out) {
  simdjson::ondemand::json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  out->clear();
  if (type == simdjson::ondemand::json_type::null) return Error();
  if (type != simdjson::ondemand::json_type::array) {
    return WrapText(ErrInvalidJSON, "json: cannot unmarshal into Go value of type []ann.SegmentManifest");
  }
  simdjson::ondemand::array array;
  if (auto code = value.get_array().get(array)) return JsonError(code);
  for (auto element : array) {
    JsonValue item;
    if (auto code = element.get(item)) return JsonError(code);
    SegmentManifest m;
    if (Error err = DecodeSegmentManifestJSON(item, &m); !err.ok()) return err;
    out->push_back(std::move(m));
  }
  return Error();
}

}  // namespace

brindlow::Result<std::unique_ptr<SegmentCatalog>> OpenSegmentCatalog(const std::string& path,
                                                                     const SegmentCatalogOptions& options) {
  auto catalog = std::make_unique<SegmentCatalog>(path, options);
  std::string text;
  // The text is read with simdjson's padding reserved after it, which the parser needs to read
  // past the end of the input.
  if (Error err = ReadWholeFile(*options.file_system, path, &text, simdjson::SIMDJSON_PADDING); !err.ok()) {
    if (err.Is(ErrNotExist)) return catalog;
    return err;
  }
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.ParseOwned(std::move(text), &doc); !err.ok()) return err;
  int64_t version = 0;
  std::vector<SegmentManifest> listed;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) {
    if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &version);
    if (JsonNameMatches(name, "segments")) return DecodeManifestList(v, &listed);
    return SkipJsonValue(v);
  });
  if (!err.ok()) return err;
  // A file without a "version" key leaves version at 0 and is refused as version 0.
  if (version != 1) return WrapText(ErrCatalogVersion, fmt::format("unsupported segment catalog version {}", version));
  for (SegmentManifest& m : listed) {
    // One invalid manifest fails the whole open, even one whose state would have been skipped.
    if (Error invalid = m.Validate(); !invalid.ok()) return invalid;
    // States this catalog does not know are left out, not refused.
    if (!PublishableState(m.state)) continue;
    std::string id = m.segment_id;
    catalog->segments_.insert_or_assign(std::move(id), std::move(m));
  }
  return catalog;
}

std::vector<SegmentManifest> SegmentCatalog::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<SegmentManifest> out;
  out.reserve(segments_.size());
  for (const auto& [id, m] : segments_) out.push_back(m);
  return out;
}

Error SegmentCatalog::PublishBatch(const std::vector<SegmentManifest>& manifests) {
  if (manifests.empty()) return Error();
  for (const SegmentManifest& m : manifests) {
    // Every manifest is checked before the lock is taken, so a single bad entry leaves both the
    // map and the file untouched.
    if (!PublishableState(m.state)) return ErrSegmentNotPublishable;
    if (Error err = m.Validate(); !err.ok()) return err;
  }
  std::unique_lock lock(mu_);
  // The batch goes into a copy that replaces the live map only once the
  // file holds it, so Snapshot never reports what a restart would forget.
  SegmentMap next = segments_;
  for (const SegmentManifest& m : manifests) next.insert_or_assign(m.segment_id, m);
  // A max_segments_ of 0 means no limit.
  if (max_segments_ > 0 && next.size() > max_segments_) DropOldest(next, manifests);
  if (Error err = PersistLocked(next); !err.ok()) return err;
  segments_ = std::move(next);
  return Error();
}

void SegmentCatalog::DropOldest(SegmentMap& segments, const std::vector<SegmentManifest>& batch) const {
  std::set<std::string_view> kept;
  for (const SegmentManifest& m : batch) kept.insert(m.segment_id);
  std::vector<SegmentMap::iterator> older;
  for (auto it = segments.begin(); it != segments.end(); ++it) {
    if (!kept.contains(it->first)) older.push_back(it);
  }
  // An unset time (the zero time) counts as the oldest.
  auto earlier = [](SegmentMap::iterator a, SegmentMap::iterator b) {
    const Timestamp& x = a->second.updated_at;
    const Timestamp& y = b->second.updated_at;
    return x.unix != y.unix ? x.unix < y.unix : x.nanos < y.nanos;
  };
  // The overshoot is capped by the entries outside the batch: with a limit of 5, 8 entries after
  // the merge and 4 of them from the batch, 3 of the 4 older entries go; if the batch alone
  // exceeds the limit, the map stays above it.
  const size_t excess = std::min(segments.size() - max_segments_, older.size());
  std::partial_sort(older.begin(), older.begin() + static_cast<ptrdiff_t>(excess), older.end(), earlier);
  for (size_t i = 0; i < excess; i++) segments.erase(older[i]);
}

Error SegmentCatalog::PersistLocked(const SegmentMap& segments) const {
  std::string text;
  JsonWriter w(&text, "  ");
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("segments");
  w.BeginArray();
  for (const auto& [id, m] : segments) {
    if (Error err = WriteSegmentManifestJSON(w, m); !err.ok()) return err;
  }
  w.EndArray();
  w.EndObject();
  if (Error err = w.error(); !err.ok()) return err;
  // The parent directory is created first, so the write into path_ does not fail on a first
  // publication.
  if (Error err = fs_->CreateDirectories(DirName(path_), 0755, nullptr); !err.ok()) return err;
  AtomicFileOptions options;
  options.unique_prefix = ".segment-catalog-";
  options.sync_dir = false;
  options.file_system = fs_;
  return WriteFileAtomic(path_, text, options);
}

}  // namespace brindlow::ann
