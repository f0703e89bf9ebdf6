/*
 * Measures the disk a store takes by adding up file sizes through the FileSystem, counting each
 * resolved path once. DiskUse holds the running byte total, the entry count and the set of seen
 * paths across calls, so overlapping trees and families add nothing twice. StoreDiskBytes walks
 * the vector path as a tree. It then adds the snapshot and WAL file families, and with more than
 * one shard the same names under each numbered shard directory.
 */
#include "api/internal/admin_disk.h"

#include <filesystem>

#include <fmt/format.h>

namespace brindlow::api {
namespace {

// The path as one spelling, links resolved, so a file reached twice (or
// through a link) counts once.
std::string Key(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) p = std::filesystem::path(path).lexically_normal();
  return p.string();
}

}  // namespace

void DiskUse::AddTree(const std::string& path) { AddTreeAt(path, 0); }

// A path ListDirectory refuses is sized as a file instead. Walking stops at kMaxEntries entries or
// kMaxDepth levels, and a directory whose key was already seen is not walked again, so link loops
// end.
void DiskUse::AddTreeAt(const std::string& path, int depth) {
  if (entries_ >= kMaxEntries) return;
  Result<std::vector<std::string>> names = fs_.ListDirectory(path);
  if (!names.ok()) {
    AddFile(path);  // not a directory, or gone
    return;
  }
  if (depth >= kMaxDepth || !seen_.insert(Key(path)).second) return;
  for (const std::string& name : *names) {
    if (++entries_ > kMaxEntries) return;
    AddTreeAt((std::filesystem::path(path) / name).string(), depth + 1);
  }
}

void DiskUse::AddFileFamily(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string base = p.filename().string();
  if (base.empty()) return;
  const std::filesystem::path dir = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
  Result<std::vector<std::string>> names = fs_.ListDirectory(dir.string());
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    // Every name starting with the base counts, so a base of "wal" also takes in "wal.1" or
    // "wal-old".
    if (name.starts_with(base)) AddFile((dir / name).string());
  }
}

void DiskUse::AddFile(const std::string& path) {
  Result<uint64_t> size = fs_.FileSize(path);
  if (!size.ok() || !seen_.insert(Key(path)).second) return;
  bytes_ += *size;
}

uint64_t StoreDiskBytes(FileSystem& fs, const front::ServerOptions& opts) {
  DiskUse use(fs);
  if (!opts.shard.vector_path.empty()) use.AddTree(opts.shard.vector_path);
  for (const std::string& path : {opts.shard.snapshot_path, opts.shard.wal_path}) {
    if (path.empty()) continue;
    use.AddFileFamily(path);
    const std::filesystem::path p(path);
    // Only with more than one shard. For example, three shards add dir/shard-0000/name through
    // dir/shard-0002/name.
    for (int64_t i = 0; opts.shard_count > 1 && i < opts.shard_count; i++) {
      use.AddFileFamily((p.parent_path() / fmt::format("shard-{:04d}", i) / p.filename()).string());
    }
  }
  return use.bytes();
}

}  // namespace brindlow::api
