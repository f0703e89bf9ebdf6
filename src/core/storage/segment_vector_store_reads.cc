// The walks and ID pages of SegmentVectorStore. A walk copies the locations
// it needs under the read lock, sorts them so that each file is read front to
// back, and reads the records with the lock released: files never change
// after their rename, so the records a walk was given stay readable.
#include <fcntl.h>

#include <algorithm>

#include "core/storage/segment_vector_store.h"
#include "fmt/format.h"

namespace brindlow::core {

namespace {

// Bytes one read of a walk brings in at most when the records of a file are
// visited in offset order; larger records are read whole.
constexpr uint64_t kWalkWindowBytes = uint64_t{1} << 20;

using FileKey = std::pair<bool, uint64_t>;  // (not compact, generation): compact files sort first

template <typename Entry>
FileKey FileOf(const Entry& e) {
  return {!e.compact, e.generation};
}

Error OpenError(const Error& err, bool compact, uint64_t generation) {
  return Wrap(err, fmt::format("open segment \"{}\"", SegmentFileName(generation, compact)));
}

Error ReadError(const Error& err, bool compact, uint64_t generation) {
  return Wrap(err, fmt::format("read segment \"{}\"", SegmentFileName(generation, compact)));
}

// Decodes the record held by bytes into *record, values only.
Error DecodeRecord(std::string_view bytes, FileVectorRecord32* record) {
  Result<std::string_view> payload = FileVectorRecordPayload(bytes);
  if (!payload.ok()) return payload.error();
  return DecodeFileVectorPayload32Options(*payload, false, record);
}

// Reads exactly buffer.size() bytes at offset; a file that ends first is ErrEOF.
Error ReadExactly(File& file, int64_t offset, std::span<char> buffer) {
  if (offset < 0) return ErrEOF;
  Result<size_t> n = file.ReadAt(static_cast<uint64_t>(offset), buffer);
  if (!n.ok()) return n.error();
  return *n < buffer.size() ? ErrEOF : Error();
}

}  // namespace

// ---- collecting the work list ----------------------------------------------------

Error SegmentVectorStore::CollectAllLocked(std::vector<WalkEntry>* out) const {
  out->clear();
  if (table_) {
    out->reserve(table_->Count());
    Error err = table_->Range([&](std::string_view key, const DiskLocationValue& v) {
      out->push_back(WalkEntry{std::string(key), v.segment_generation, v.compact, v.record_offset, v.record_length});
      return true;
    });
    return TableErrorLocked(err);
  }
  out->reserve(locations_.size());
  for (const auto& [id, location] : locations_) {
    Result<SegmentName> name = ParseSegmentLocationName(location.segment);
    if (!name.ok()) return name.error();
    out->push_back(WalkEntry{id, name->generation, name->compact, location.meta.record_offset,
                             location.meta.record_length});
  }
  return {};
}

Error SegmentVectorStore::CollectSelectedLocked(std::string_view id, std::vector<WalkEntry>* out) const {
  if (table_) {
    Result<std::optional<DiskLocationValue>> got = table_->Get(id);
    if (!got.ok()) return TableErrorLocked(got.error());
    if (!got->has_value()) return {};
    const DiskLocationValue& v = **got;
    out->push_back(WalkEntry{std::string(id), v.segment_generation, v.compact, v.record_offset, v.record_length});
    return {};
  }
  auto it = locations_.find(ordered_internal::Key(id));
  if (it == locations_.end()) return {};
  Result<SegmentName> name = ParseSegmentLocationName(it->second.segment);
  if (!name.ok()) return name.error();
  out->push_back(WalkEntry{std::string(id), name->generation, name->compact, it->second.meta.record_offset,
                           it->second.meta.record_length});
  return {};
}

// ---- reading the records -------------------------------------------------------------

Error SegmentVectorStore::WalkFiles(std::span<const WalkEntry> entries, uint64_t skip, Vector32Visitor fn) const {
  std::unique_ptr<File> file;
  FileKey open_key{};
  // Whether the open file's entries come in ascending offset order: then
  // one read serves every record that lies in the window it covers.
  bool ascending = false;
  std::vector<char> window;
  int64_t window_offset = 0;
  size_t window_len = 0;
  FileVectorRecord32 record;
  auto close_open = [&]() -> Error {
    if (!file) return {};
    Error err = file->Close();
    file.reset();
    return err;
  };
  for (size_t i = 0; i < entries.size(); i++) {
    const WalkEntry& e = entries[i];
    if (skip > 0) {
      skip--;
      continue;
    }
    if (!file || FileOf(e) != open_key) {
      if (Error err = close_open(); !err.ok()) return err;
      Result<std::unique_ptr<File>> opened = fs_->Open(PathOf(SegmentFileName(e.generation, e.compact)),
                                                       OpenOptions{O_RDONLY});
      if (!opened.ok()) return OpenError(opened.error(), e.compact, e.generation);
      file = std::move(*opened);
      open_key = FileOf(e);
      ascending = true;
      for (size_t j = i + 1; j < entries.size() && FileOf(entries[j]) == open_key; j++) {
        if (entries[j].offset < entries[j - 1].offset) {
          ascending = false;
          break;
        }
      }
      window_len = 0;
    }
    std::string_view bytes;
    const bool in_window = window_len > 0 && e.offset >= window_offset &&
                           static_cast<uint64_t>(e.offset - window_offset) + e.length <= window_len;
    if (in_window) {
      bytes = std::string_view(window.data() + (e.offset - window_offset), e.length);
    } else {
      // Ascending: one read up to the furthest following record of this
      // file that fits the window, so sparse records are not read around.
      uint64_t end = static_cast<uint64_t>(e.offset) + e.length;
      if (ascending) {
        for (size_t j = i + 1; j < entries.size() && FileOf(entries[j]) == open_key; j++) {
          const uint64_t next_end = static_cast<uint64_t>(entries[j].offset) + entries[j].length;
          if (next_end - static_cast<uint64_t>(e.offset) > kWalkWindowBytes) break;
          end = std::max(end, next_end);
        }
      }
      const size_t want = static_cast<size_t>(end - static_cast<uint64_t>(e.offset));
      if (window.size() < want) window.resize(want);
      if (Error err = ReadExactly(*file, e.offset, {window.data(), want}); !err.ok()) {
        (void)close_open();
        return ReadError(err, e.compact, e.generation);
      }
      window_offset = e.offset;
      window_len = ascending ? want : 0;  // a scattered file keeps nothing for later
      bytes = std::string_view(window.data(), e.length);
    }
    if (Error err = DecodeRecord(bytes, &record); !err.ok()) {
      (void)close_open();
      return ReadError(err, e.compact, e.generation);
    }
    if (!fn(e.id, record.values)) return close_open();
  }
  return close_open();
}

Error SegmentVectorStore::RangeVectors32(Vector32Visitor fn) const { return RangeVectors32From(0, fn); }

Error SegmentVectorStore::RangeVectors32From(uint64_t n, Vector32Visitor fn) const {
  std::vector<WalkEntry> entries;
  ReadPin pin;
  {
    std::shared_lock lock(mu_);
    if (Error err = CollectAllLocked(&entries); !err.ok()) return err;
    pin = PinLocked();
  }
  if (n >= entries.size()) return {};
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) {
    return FileOf(a) != FileOf(b) ? FileOf(a) < FileOf(b) : a.id < b.id;
  });
  return WalkFiles(entries, n, fn);
}

Error SegmentVectorStore::RangeVectorsByID32(Vector32Visitor fn) const {
  std::vector<WalkEntry> entries;
  ReadPin pin;
  {
    std::shared_lock lock(mu_);
    if (Error err = CollectAllLocked(&entries); !err.ok()) return err;
    pin = PinLocked();
  }
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.id < b.id; });
  return WalkByID(entries, fn);
}

Error SegmentVectorStore::WalkByID(std::span<const WalkEntry> entries, Vector32Visitor fn) const {
  // ID order jumps between files: a few handles stay open, the least
  // recently used one making room for the next file.
  struct OpenFile {
    FileKey key;
    std::unique_ptr<File> file;
    uint64_t last_use = 0;
  };
  std::vector<OpenFile> open;
  open.reserve(std::min(entries.size(), kSegmentWalkOpenFiles));
  auto close_all = [&]() -> Error {
    Error first;
    for (OpenFile& f : open) {
      Error err = f.file->Close();
      if (first.ok()) first = err;
    }
    open.clear();
    return first;
  };
  // Runs of IDs whose records follow each other in one file (IDs written in
  // order) are read with one read, as the file-order walk does.
  std::vector<char> window;
  FileKey window_key{};
  int64_t window_offset = 0;
  size_t window_len = 0;
  FileVectorRecord32 record;
  uint64_t tick = 0;
  for (size_t i = 0; i < entries.size(); i++) {
    const WalkEntry& e = entries[i];
    const FileKey key = FileOf(e);
    auto it = std::find_if(open.begin(), open.end(), [&](const OpenFile& f) { return f.key == key; });
    if (it == open.end()) {
      if (open.size() == kSegmentWalkOpenFiles) {
        auto lru = std::min_element(open.begin(), open.end(),
                                    [](const OpenFile& a, const OpenFile& b) { return a.last_use < b.last_use; });
        (void)lru->file->Close();  // read-only: nothing to lose
        open.erase(lru);
      }
      Result<std::unique_ptr<File>> opened =
          fs_->Open(PathOf(SegmentFileName(e.generation, e.compact)), OpenOptions{O_RDONLY});
      if (!opened.ok()) {
        (void)close_all();
        return OpenError(opened.error(), e.compact, e.generation);
      }
      open.push_back(OpenFile{key, std::move(*opened), 0});
      it = open.end() - 1;
    }
    it->last_use = ++tick;
    Error err;
    std::string_view bytes;
    if (window_len > 0 && key == window_key && e.offset >= window_offset &&
        static_cast<uint64_t>(e.offset - window_offset) + e.length <= window_len) {
      bytes = std::string_view(window.data() + (e.offset - window_offset), e.length);
    } else {
      uint64_t end = static_cast<uint64_t>(e.offset) + e.length;
      for (size_t j = i + 1;
           j < entries.size() && FileOf(entries[j]) == key && entries[j].offset >= entries[j - 1].offset; j++) {
        const uint64_t next_end = static_cast<uint64_t>(entries[j].offset) + entries[j].length;
        if (next_end - static_cast<uint64_t>(e.offset) > kWalkWindowBytes) break;
        end = std::max(end, next_end);
      }
      const size_t want = static_cast<size_t>(end - static_cast<uint64_t>(e.offset));
      if (window.size() < want) window.resize(want);
      err = ReadExactly(*it->file, e.offset, {window.data(), want});
      window_key = key;
      window_offset = e.offset;
      window_len = err.ok() ? want : 0;
      bytes = std::string_view(window.data(), e.length);
    }
    if (err.ok()) err = DecodeRecord(bytes, &record);
    if (!err.ok()) {
      (void)close_all();
      return ReadError(err, e.compact, e.generation);
    }
    if (!fn(e.id, record.values)) break;
  }
  return close_all();
}

Error SegmentVectorStore::WalkSelected(std::vector<WalkEntry> entries, Vector32Visitor fn) const {
  // Stable: an ID listed twice keeps its two visits.
  std::stable_sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) {
    return FileOf(a) != FileOf(b) ? FileOf(a) < FileOf(b) : a.offset < b.offset;
  });
  return WalkFiles(entries, 0, fn);
}

Error SegmentVectorStore::RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids,
                                                 Vector32Visitor fn) const {
  if (ids.empty()) return {};
  std::vector<WalkEntry> entries;
  entries.reserve(ids.size());
  ReadPin pin;
  {
    std::shared_lock lock(mu_);
    for (const std::string& id : ids) {
      if (Error err = CollectSelectedLocked(id, &entries); !err.ok()) return err;
    }
    pin = PinLocked();
  }
  return WalkSelected(std::move(entries), fn);
}

Error SegmentVectorStore::RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const {
  if (ids.empty()) return {};
  std::vector<WalkEntry> entries;
  entries.reserve(ids.size());
  ReadPin pin;
  {
    std::shared_lock lock(mu_);
    for (const std::string& id : ids) {
      if (Error err = CollectSelectedLocked(id, &entries); !err.ok()) return err;
    }
    pin = PinLocked();
  }
  return WalkSelected(std::move(entries), fn);
}

// ---- ordered IDs -----------------------------------------------------------------------

Error SegmentVectorStore::EnsureOrderedIDs() const {
  std::unique_lock lock(mu_);
  if (ids_) return {};
  auto built = std::make_unique<OrderedIDIndex>();
  if (table_) {
    Error err = table_->Range([&](std::string_view key, const DiskLocationValue&) {
      built->Upsert(key);
      return true;
    });
    // Nothing is installed: the next call tries again rather than answering
    // from a set that lacks the stored IDs.
    if (!err.ok()) return TableErrorLocked(err);
  } else {
    *built = OrderedIDIndex::FromMap(locations_);
  }
  ids_ = std::move(built);
  return {};
}

Error SegmentVectorStore::RangeVectorIDs(VectorIDVisitor fn) const {
  for (;;) {
    if (Error err = EnsureOrderedIDs(); !err.ok()) return err;
    std::shared_lock lock(mu_);
    if (!ids_) continue;  // the locations were rebuilt in between
    ids_->Range(fn);
    return {};
  }
}

Result<std::vector<std::string>> SegmentVectorStore::PageVectorIDs(std::string_view after_id, int limit) const {
  if (limit <= 0) return std::vector<std::string>();
  for (;;) {
    if (Error err = EnsureOrderedIDs(); !err.ok()) return err;
    std::shared_lock lock(mu_);
    if (!ids_) continue;
    return ids_->PageAfter(after_id, limit);
  }
}

}  // namespace brindlow::core
