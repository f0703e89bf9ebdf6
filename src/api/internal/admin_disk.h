// The disk the node's store takes, for the administration overview: the
// store's own figure counts one file (the file store) or the segments alone
// (the segment store), and nothing for the memory store's snapshot and log.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/file_system.h"
#include "front/server_options.h"

namespace brindlow::api {

// Adds up file sizes, each file once however it is reached.
class DiskUse {
 public:
  explicit DiskUse(FileSystem& fs) : fs_(fs) {}

  // path and, when it is a directory, everything beneath it, down to
  // kMaxDepth levels and kMaxEntries entries in all (a link loop or a
  // directory too large for a glance ends the walk, not the process).
  void AddTree(const std::string& path);
  // The files of path's directory whose names begin with path's own: the
  // file and those its writer keeps beside it (an offset, a copy being
  // written).
  void AddFileFamily(const std::string& path);

  uint64_t bytes() const { return bytes_; }

  static constexpr int kMaxDepth = 8;
  static constexpr size_t kMaxEntries = 200000;

 private:
  void AddTreeAt(const std::string& path, int depth);
  void AddFile(const std::string& path);

  FileSystem& fs_;
  std::set<std::string> seen_;
  size_t entries_ = 0;
  uint64_t bytes_ = 0;
};

// Everything the store of completed options keeps on disk: the vector
// directory (each shard's directory lies beneath it), and the snapshot and
// the log with the files beside them, each shard's in its "shard-NNNN"
// directory beside them.
uint64_t StoreDiskBytes(FileSystem& fs, const front::ServerOptions& opts);

}  // namespace brindlow::api
