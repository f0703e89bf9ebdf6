// ForwardingFileSystem and ForwardingFile: every call goes to another file
// system or file unchanged. A test's file system derives from them and
// overrides only the calls it changes, so a new operation of the seam needs
// one forwarding line here instead of one in every wrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_system.h"

namespace brindlow::testing {

// Forwards through a raw pointer that nothing here deletes, so the base file system must outlive
// this object and every file it opened.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem* base) : base_(base) {}

  // The file comes back as the base's own object, unwrapped, so a subclass that changes file calls
  // must also override Open and CreateUniqueFile and wrap each result in a ForwardingFile
  // subclass.
  Result<std::unique_ptr<File>> Open(std::string_view path, const OpenOptions& options) override {
    return base_->Open(path, options);
  }
  Result<std::unique_ptr<File>> LockFile(std::string_view path, uint32_t mode) override {
    return base_->LockFile(path, mode);
  }
  Result<std::unique_ptr<File>> CreateUniqueFile(std::string_view dir, std::string_view prefix,
                                                 std::string_view suffix) override {
    return base_->CreateUniqueFile(dir, prefix, suffix);
  }
  Result<std::string> CreateUniqueDirectory(std::string_view dir, std::string_view prefix) override {
    return base_->CreateUniqueDirectory(dir, prefix);
  }
  Error RemoveAll(std::string_view path) override { return base_->RemoveAll(path); }
  Error Rename(std::string_view from, std::string_view to) override { return base_->Rename(from, to); }
  Error RenameNoReplace(std::string_view from, std::string_view to) override {
    return base_->RenameNoReplace(from, to);
  }
  Result<std::vector<std::string>> ListDirectory(std::string_view dir) override { return base_->ListDirectory(dir); }
  Error Remove(std::string_view path) override { return base_->Remove(path); }
  Error SyncDir(std::string_view dir) override { return base_->SyncDir(dir); }
  // The created list is handed to the base as is, so whatever the base records in it reaches the
  // caller unchanged.
  Error CreateDirectories(std::string_view dir, uint32_t mode, std::vector<std::string>* created) override {
    return base_->CreateDirectories(dir, mode, created);
  }
  Result<bool> FileExists(std::string_view path) override { return base_->FileExists(path); }
  Result<uint64_t> FileSize(std::string_view path) override { return base_->FileSize(path); }
  Result<FileStatus> Lstat(std::string_view path) override { return base_->Lstat(path); }
  Error Chmod(std::string_view path, uint32_t mode) override { return base_->Chmod(path, mode); }
  Error EnsureWritableDir(std::string_view dir) override { return base_->EnsureWritableDir(dir); }
  Result<uint64_t> AvailableBytes(std::string_view path) override { return base_->AvailableBytes(path); }

 protected:
  // Lets a subclass reach the base directly after its own checks; its overrides replace the
  // forwarding ones here, so it cannot call them for the base.
  FileSystem* base() const { return base_; }

 private:
  FileSystem* const base_;
};

// Owns the inner file: destroying the wrapper destroys the inner object, whatever Close returned.
class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}

  // The reference belongs to the inner file, so it stays valid only while this wrapper lives;
  // subclasses use it to match or name the file in their errors.
  const std::string& path() const override { return inner_->path(); }
  int fd() const override { return inner_->fd(); }
  Result<size_t> ReadAt(uint64_t offset, std::span<char> dst) override { return inner_->ReadAt(offset, dst); }
  Error Append(std::string_view data) override { return inner_->Append(data); }
  Error WriteAt(uint64_t offset, std::string_view data) override { return inner_->WriteAt(offset, data); }
  Error Sync() override { return inner_->Sync(); }
  Error DataSync() override { return inner_->DataSync(); }
  Error Truncate(uint64_t size) override { return inner_->Truncate(size); }
  Error Allocate(uint64_t offset, uint64_t length) override { return inner_->Allocate(offset, length); }
  Result<uint64_t> Size() override { return inner_->Size(); }
  Error Close() override { return inner_->Close(); }

 private:
  // Being const, the pointer ties the wrapper to one inner file for its whole life and leaves the
  // wrapper neither copyable nor movable, so it is passed around as a std::unique_ptr<File>.
  const std::unique_ptr<File> inner_;
};

}  // namespace brindlow::testing
