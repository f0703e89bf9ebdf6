// PowerCutFileSystem: a FileSystem that forwards every call to another one
// and models what a power loss may take back. A rename reaches stable storage
// only with a sync of its directory; until then it is pending, and
// UndoRenames may take it back in a copy of the files, in any combination
// (the file system may have written some directory changes and not others).
// File data is kept as written: the code under test syncs what it renames.
//
//   PowerCutFileSystem fs;
//   fs.DieAtSync(3);  // the third file or directory sync from now never returns
//   ... the write under test fails; fs.Pending() lists the renames at risk ...
//   UndoRenames(fs.Pending(), lost_mask, dir, copy_dir);
//
// Once dead, every call that would change or sync a file fails with EIO, so
// nothing after the cut reaches the files. Thread-safe.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_util.h"
#include "common/forwarding_file_system.h"

namespace brindlow::testing {

// A rename not yet covered by a sync of its directory.
struct PendingRename {
  std::string from;
  std::string to;
  std::optional<std::string> replaced;  // the content the rename replaced at to
};

class PowerCutFileSystem final : public ForwardingFileSystem {
 public:
  explicit PowerCutFileSystem(FileSystem* base = FileSystem::Default()) : ForwardingFileSystem(base) {}

  // Counting from now, the n-th call of File::Sync, File::DataSync or
  // SyncDir (1: the next one) fails without syncing, and the power is gone.
  void DieAtSync(int n) {
    std::lock_guard lock(mu_);
    die_at_ = n;
  }
  bool dead() const {
    std::lock_guard lock(mu_);
    return dead_;
  }
  std::vector<PendingRename> Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

  // Every sync call goes here first: an error once the power is gone.
  Error SyncPoint(std::string_view path) {
    std::lock_guard lock(mu_);
    if (!dead_ && die_at_ > 0 && --die_at_ == 0) dead_ = true;
    return dead_ ? PathError("sync", path, EIO) : Error();
  }
  Error CheckAlive(std::string_view op, std::string_view path) const {
    return dead() ? PathError(op, path, EIO) : Error();
  }

  Result<std::unique_ptr<File>> Open(std::string_view path, const OpenOptions& options) override;
  Result<std::unique_ptr<File>> CreateUniqueFile(std::string_view dir, std::string_view prefix,
                                                 std::string_view suffix) override;
  Result<std::string> CreateUniqueDirectory(std::string_view dir, std::string_view prefix) override {
    if (Error err = CheckAlive("mkdir", dir); !err.ok()) return err;
    return base()->CreateUniqueDirectory(dir, prefix);
  }
  Error RemoveAll(std::string_view path) override {
    if (Error err = CheckAlive("remove", path); !err.ok()) return err;
    return base()->RemoveAll(path);
  }
  Error Remove(std::string_view path) override {
    if (Error err = CheckAlive("remove", path); !err.ok()) return err;
    return base()->Remove(path);
  }
  Error Rename(std::string_view from, std::string_view to) override { return RenameWith(from, to, false); }
  Error RenameNoReplace(std::string_view from, std::string_view to) override { return RenameWith(from, to, true); }
  Error SyncDir(std::string_view dir) override {
    if (Error err = SyncPoint(dir); !err.ok()) return err;
    if (Error err = base()->SyncDir(dir); !err.ok()) return err;
    std::lock_guard lock(mu_);
    const std::filesystem::path synced = std::filesystem::path(dir).lexically_normal();
    std::erase_if(pending_, [&](const PendingRename& r) {
      return std::filesystem::path(r.to).parent_path().lexically_normal() == synced;
    });
    return {};
  }
  Error CreateDirectories(std::string_view dir, uint32_t mode, std::vector<std::string>* created) override {
    if (Error err = CheckAlive("mkdir", dir); !err.ok()) return err;
    return base()->CreateDirectories(dir, mode, created);
  }

 private:
  Error RenameWith(std::string_view from, std::string_view to, bool no_replace) {
    if (Error err = CheckAlive("rename", from); !err.ok()) return err;
    std::optional<std::string> replaced;
    if (std::ifstream in{std::string(to), std::ios::binary}) {
      replaced.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Error err = no_replace ? base()->RenameNoReplace(from, to) : base()->Rename(from, to);
    if (!err.ok()) return err;
    std::lock_guard lock(mu_);
    pending_.push_back({std::string(from), std::string(to), std::move(replaced)});
    return {};
  }

  mutable std::mutex mu_;
  int die_at_ = 0;
  bool dead_ = false;
  std::vector<PendingRename> pending_;
};

// A file whose writes and syncs stop with the power.
class PowerCutFile final : public ForwardingFile {
 public:
  PowerCutFile(std::unique_ptr<File> inner, PowerCutFileSystem* fs) : ForwardingFile(std::move(inner)), fs_(fs) {}

  Error Append(std::string_view data) override {
    if (Error err = fs_->CheckAlive("write", path()); !err.ok()) return err;
    return ForwardingFile::Append(data);
  }
  Error WriteAt(uint64_t offset, std::string_view data) override {
    if (Error err = fs_->CheckAlive("write", path()); !err.ok()) return err;
    return ForwardingFile::WriteAt(offset, data);
  }
  Error Sync() override {
    if (Error err = fs_->SyncPoint(path()); !err.ok()) return err;
    return ForwardingFile::Sync();
  }
  Error DataSync() override {
    if (Error err = fs_->SyncPoint(path()); !err.ok()) return err;
    return ForwardingFile::DataSync();
  }
  Error Truncate(uint64_t size) override {
    if (Error err = fs_->CheckAlive("truncate", path()); !err.ok()) return err;
    return ForwardingFile::Truncate(size);
  }
  Error Allocate(uint64_t offset, uint64_t length) override {
    if (Error err = fs_->CheckAlive("allocate", path()); !err.ok()) return err;
    return ForwardingFile::Allocate(offset, length);
  }

 private:
  PowerCutFileSystem* const fs_;
};

inline Result<std::unique_ptr<File>> PowerCutFileSystem::Open(std::string_view path, const OpenOptions& options) {
  if ((options.flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) {
    if (Error err = CheckAlive("open", path); !err.ok()) return err;
  }
  Result<std::unique_ptr<File>> file = base()->Open(path, options);
  if (!file.ok()) return file.error();
  return std::unique_ptr<File>(std::make_unique<PowerCutFile>(std::move(*file), this));
}

inline Result<std::unique_ptr<File>> PowerCutFileSystem::CreateUniqueFile(std::string_view dir, std::string_view prefix,
                                                                         std::string_view suffix) {
  if (Error err = CheckAlive("open", dir); !err.ok()) return err;
  Result<std::unique_ptr<File>> file = base()->CreateUniqueFile(dir, prefix, suffix);
  if (!file.ok()) return file.error();
  return std::unique_ptr<File>(std::make_unique<PowerCutFile>(std::move(*file), this));
}

// Takes back, newest first, each rename of renames whose bit is set in lost,
// in the copy of the files at to_root of what lies at from_root: the file
// goes back to its old name and the content it replaced comes back.
inline void UndoRenames(std::span<const PendingRename> renames, uint32_t lost, const std::string& from_root,
                        const std::string& to_root) {
  auto in_copy = [&](const std::string& p) { return to_root + p.substr(from_root.size()); };
  for (size_t i = renames.size(); i-- > 0;) {
    if ((lost & (1u << i)) == 0) continue;
    const PendingRename& r = renames[i];
    std::filesystem::rename(in_copy(r.to), in_copy(r.from));
    if (r.replaced) std::ofstream(in_copy(r.to), std::ios::binary | std::ios::trunc) << *r.replaced;
  }
}

}  // namespace brindlow::testing
