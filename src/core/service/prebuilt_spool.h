// The record spool (core/storage/prebuilt_record_spool.h) in the terms of a
// prebuilt segment: created from the segment's manifest, filled from and
// read back as PrebuiltANNRecord streams.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/storage/prebuilt_record_spool.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::core {

// A spool of the manifest's segment in dir: the manifest's validation error
// comes first, unchanged; then as NewPrebuiltRecordSpool with the segment ID
// and dimension, taking at most the manifest's node count of records.
inline Result<std::unique_ptr<PrebuiltRecordSpool>> NewPrebuiltANNRecordSpool(const std::string& dir,
                                                                             const ann::SegmentManifest& manifest,
                                                                             FileSystem* fs = FileSystem::Default()) {
  if (Error err = manifest.Validate(); !err.ok()) return err;
  return NewPrebuiltRecordSpool(dir, manifest.segment_id, manifest.dimension,
                                PrebuiltSpoolOptions{.file_system = fs, .max_records = manifest.nodes});
}

// A record visitor that appends to spool, so that running a replay with it
// fills the spool.
inline PrebuiltANNRecordVisitor PrebuiltSpoolAppender(PrebuiltRecordSpool& spool) {
  return [&spool](const PrebuiltANNRecord& record) {
    return spool.Append(record.id, record.internal_id, record.values);
  };
}

// A file reader's runs as record streams; one record buffer per run,
// reused for every record.
inline PrebuiltANNReplay AsPrebuiltANNReplay(PrebuiltRecordReplay replay) {
  return [replay = std::move(replay)](const PrebuiltANNRecordVisitor& visit) -> Error {
    PrebuiltANNRecord record;
    return replay([&](std::string_view id, int64_t internal_id, std::span<const double> values) {
      record.id.assign(id);
      record.internal_id = internal_id;
      record.values.assign(values.begin(), values.end());
      return visit(record);
    });
  };
}

// The sealed spool as a record source (a partition transfer's source, say);
// the spool must outlive the replay.
inline PrebuiltANNReplay PrebuiltSpoolReplay(const PrebuiltRecordSpool& spool) {
  return AsPrebuiltANNReplay([&spool](const PrebuiltRecordVisitor& visit) { return spool.Replay(visit); });
}

// The reader of a ".records" file of the manifest's segment.
inline Result<PrebuiltANNReplay> OpenPrebuiltANNRecordReplay(const std::string& path,
                                                             const ann::SegmentManifest& manifest,
                                                             FileSystem* fs = FileSystem::Default()) {
  auto replay = OpenPrebuiltRecordReplay(path, manifest.dimension, PrebuiltSpoolOptions{.file_system = fs});
  if (!replay.ok()) return replay.error();
  return AsPrebuiltANNReplay(std::move(*replay));
}

}  // namespace brindlow::core
