// SegmentCatalog: a durable set of segment manifests keyed by segment ID.
//
// The prebuilt transfer keeps one to remember which segments it has
// committed; the catalog itself compares nothing. Every successful
// PublishBatch rewrites the whole file: {"version": 1, "segments": [...]}
// with the manifests sorted by segment ID in byte order, indented by two
// spaces, no final line feed, written through a hidden unique temporary
// (".segment-catalog-*.tmp", mode 0600) that is flushed and renamed over the
// file. A crash leaves the old or the new file whole.
//
// Memory always matches the file: a batch is applied to a copy that is
// installed only once the file holding it is in place, so a failed write
// changes nothing.
//
// All file work goes through the options' FileSystem.
//
// Thread safety: Snapshot calls run together under a shared lock; one
// PublishBatch at a time holds the lock exclusively through the write and
// the rename. The catalog holds no open file.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::ann {

inline const Error ErrSegmentNotPublishable = Error::New(ErrorCode::kFailedPrecondition, "only sealed segments can be published");

struct SegmentCatalogOptions {
  FileSystem* file_system = FileSystem::Default();
  // The most manifests kept; 0: no limit. Past it a PublishBatch drops the
  // ones updated longest ago (never one of its own batch), so that a file
  // rewritten whole at every publication stays bounded.
  size_t max_segments = 0;
};

class SegmentCatalog {
 public:
  explicit SegmentCatalog(std::string path, const SegmentCatalogOptions& options = {})
      : path_(std::move(path)), fs_(options.file_system), max_segments_(options.max_segments) {}

  SegmentCatalog(const SegmentCatalog&) = delete;
  SegmentCatalog& operator=(const SegmentCatalog&) = delete;

  // Every manifest, sorted by segment ID in byte order.
  std::vector<SegmentManifest> Snapshot() const;

  // Checks every manifest first (state "sealed" or "published", then
  // Validate; the first failure is returned and nothing changes), then
  // enters each under its segment ID as given, a later one replacing an
  // earlier one, drops the oldest past max_segments, and rewrites the
  // file. An empty list writes nothing.
  Error PublishBatch(const std::vector<SegmentManifest>& manifests);
  Error Publish(const SegmentManifest& manifest) { return PublishBatch({manifest}); }

 private:
  friend brindlow::Result<std::unique_ptr<SegmentCatalog>> OpenSegmentCatalog(const std::string& path,
                                                                               const SegmentCatalogOptions& options);

  using SegmentMap = std::map<std::string, SegmentManifest>;  // byte order of IDs

  Error PersistLocked(const SegmentMap& segments) const;
  // Erases the manifests updated longest ago, not in batch, until at most
  // max_segments_ are left (or only batch's).
  void DropOldest(SegmentMap& segments, const std::vector<SegmentManifest>& batch) const;

  const std::string path_;
  FileSystem* const fs_;
  const size_t max_segments_;
  mutable std::shared_mutex mu_;
  SegmentMap segments_;
};

// Reads the catalog file at path. A missing file gives an empty catalog. A
// "version" other than 1 and any manifest that fails Validate are errors;
// a manifest whose state is neither "sealed" nor "published" is dropped;
// for a repeated ID the later entry wins.
brindlow::Result<std::unique_ptr<SegmentCatalog>> OpenSegmentCatalog(const std::string& path,
                                                                     const SegmentCatalogOptions& options = {});

}  // namespace brindlow::ann
