// MappedFile: a shared mapping of the start of one open file, so that a
// table's reads and writes touch only the pages they need and the operating
// system writes them back, or so that a walk reads records in place.
//
// The mapping is released by Close or at destruction. It must never reach
// beyond the file's end (a touch there raises SIGBUS): the owner sets the
// file's length, and reserves its blocks, before mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"

namespace brindlow::core {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The mapped bytes; null and 0 when nothing is mapped.
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool mapped() const { return data_ != nullptr; }

  // msync of the whole mapping with MS_SYNC. ErrFileClosed when nothing is
  // mapped.
  Error Flush() const;
  // munmap. The mapping is forgotten whether or not munmap fails; unmapping
  // nothing succeeds.
  Error Close();

 private:
  friend Result<MappedFile> MapReadWriteFile(const File& file, uint64_t size);
// Maps the first size bytes of file read-only and shared; size 0 maps
// nothing and answers an empty MappedFile. The mapping outlives the file's
// descriptor.
Result<MappedFile> MapReadOnlyFile(const File& file, uint64_t size);
  friend Result<MappedFile> MapReadOnlyFile(const File& file, uint64_t size);
  MappedFile(uint8_t* data, size_t size, std::string path) : data_(data), size_(size), path_(std::move(path)) {}

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;  // for errors
};

// Maps the first size bytes of file (size above 0) read-write and shared.
Result<MappedFile> MapReadWriteFile(const File& file, uint64_t size);
// Maps the first size bytes of file read-only and shared; size 0 maps
// nothing and answers an empty MappedFile. The mapping outlives the file's
// descriptor.
Result<MappedFile> MapReadOnlyFile(const File& file, uint64_t size);

}  // namespace brindlow::core
