/*
 * Wraps mmap, msync and munmap: the two Map functions check that the size fits size_t, map the
 * file from offset 0 with MAP_SHARED, and hand the range to a MappedFile, which moves but never
 * copies and unmaps at Close or destruction.
 */
#include "core/storage/internal/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "base/file_util.h"
#include "base/io_errors.h"

namespace brindlow::core {

// A destructor cannot report failure, so an munmap error is dropped here.
MappedFile::~MappedFile() { (void)Close(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      path_(std::move(other.path_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this check, x = std::move(x) would unmap x's own range and then take over the nulled
  // fields.
  if (this != &other) {
    (void)Close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error MappedFile::Flush() const {
  if (data_ == nullptr) return ErrFileClosed;
  if (::msync(data_, size_, MS_SYNC) != 0) return PathError("msync", path_, errno);
  return {};
}

Error MappedFile::Close() {
  if (data_ == nullptr) return {};
  // Fields are cleared before munmap, so a failed munmap still forgets the range and a second
  // Close returns success.
  void* data = std::exchange(data_, nullptr);
  const size_t size = std::exchange(size_, 0);
  if (::munmap(data, size) != 0) return PathError("munmap", path_, errno);
  return {};
}

Result<MappedFile> MapReadWriteFile(const File& file, uint64_t size) {
  // Read-write refuses size 0 with EINVAL, and a size beyond size_t would be cut short by the
  // casts below.
  if (size == 0 || size > std::numeric_limits<size_t>::max()) return PathError("mmap", file.path(), EINVAL);
  void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
  if (data == MAP_FAILED) return PathError("mmap", file.path(), errno);
  return MappedFile(static_cast<uint8_t*>(data), static_cast<size_t>(size), file.path());
}

Result<MappedFile> MapReadOnlyFile(const File& file, uint64_t size) {
  if (size == 0) return MappedFile();
  if (size > std::numeric_limits<size_t>::max()) return PathError("mmap", file.path(), EINVAL);
  void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, file.fd(), 0);
  if (data == MAP_FAILED) return PathError("mmap", file.path(), errno);
  return MappedFile(static_cast<uint8_t*>(data), static_cast<size_t>(size), file.path());
}

}  // namespace brindlow::core
