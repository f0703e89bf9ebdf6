#include "index/ann/format/mapped_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_util.h"

namespace brindlow::ann {

std::shared_ptr<MappedSnapshot> MappedSnapshot::FromBuffer(std::vector<uint8_t> bytes) {
  std::shared_ptr<MappedSnapshot> s(new MappedSnapshot());
  s->buffer_ = std::move(bytes);
  s->data_ = s->buffer_.data();
  s->size_ = s->buffer_.size();
  return s;
}

MappedSnapshot::~MappedSnapshot() { (void)Close(); }

Error MappedSnapshot::Close() {
  fd_.Reset();
  if (mapped_) {
    void* addr = const_cast<uint8_t*>(data_);
    const size_t size = size_;
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
    if (::munmap(addr, size) != 0) return PathError("munmap", path_, errno);
    return {};
  }
  data_ = nullptr;
  size_ = 0;
  std::vector<uint8_t>().swap(buffer_);
  return {};
}

bool MappedSnapshot::ReadThroughFile(const uint8_t* at, std::span<uint8_t> out) const {
  if (!fd_.valid() || at < data_ || static_cast<size_t>(at - data_) > size_ ||
      out.size() > size_ - static_cast<size_t>(at - data_)) {
    return false;
  }
  // The mapping starts at the file's first byte.
  off_t offset = static_cast<off_t>(at - data_);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

brindlow::Result<std::shared_ptr<MappedSnapshot>> MapSnapshotFile(const std::string& path, bool populate,
                                                                  bool keep_descriptor) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (st.st_size <= 0) return ErrSnapshotFileSize;
  const size_t size = static_cast<size_t>(st.st_size);
  // Populated up front when the reader validates and indexes nearly every
  // page straight away: one populate costs a fraction of as many faults.
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd.get(), 0);
  if (addr == MAP_FAILED) return PathError("mmap", path, errno);
  std::shared_ptr<MappedSnapshot> s(new MappedSnapshot());
  s->data_ = static_cast<const uint8_t*>(addr);
  s->size_ = size;
  s->mapped_ = true;
  s->path_ = path;
  // Unless kept, the descriptor closes here; the mapping keeps the file's
  // pages either way.
  if (keep_descriptor) s->fd_ = std::move(fd);
  return s;
}

void PrefaultForRead(const void* p, size_t n) {
  if (n == 0) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
}

Error ReleaseSnapshotReference(std::shared_ptr<MappedSnapshot> owner) {
  if (!owner) return {};
  // use_count 1: no other holder exists, and none can appear, since every
  // copy would be made from a reference that no longer exists.
  if (owner.use_count() == 1) return owner->Close();
  return {};
}

namespace {

class SharedSnapshotOwner final : public SnapshotMapping {
 public:
  explicit SharedSnapshotOwner(std::shared_ptr<MappedSnapshot> owner) : owner_(std::move(owner)) {}
  Error Close() override { return ReleaseSnapshotReference(std::move(owner_)); }

 private:
  std::shared_ptr<MappedSnapshot> owner_;
};

}  // namespace

std::unique_ptr<SnapshotMapping> ShareSnapshotMapping(std::shared_ptr<MappedSnapshot> owner) {
  return std::make_unique<SharedSnapshotOwner>(std::move(owner));
}

}  // namespace brindlow::ann
