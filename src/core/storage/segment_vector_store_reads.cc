// The walks and ID pages of SegmentVectorStore. A walk copies the locations
// it needs under the read lock, sorts them so that each file is read front to
// back, and reads the records with the lock released: files never change
// after their rename, so the records a walk was given stay readable.
#include <fcntl.h>

#include <algorithm>
#include <array>

#include "core/storage/internal/mapped_file.h"
#include "core/storage/segment_vector_store.h"
#include "fmt/format.h"

namespace brindlow::core {

namespace {

// Bytes one read of the by-ID walk brings in at most for a run of records
// that follow each other in one file; larger records are read whole.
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


// Sorts entries by file, then by offset, without comparing whole entries:
// the entries are counted into one bucket per file, each bucket's offsets
// are sorted as small keys, and every entry is moved once.
template <typename Entry>
void SortByFileAndOffset(std::vector<Entry>* entries) {
  const size_t n = entries->size();
  absl::flat_hash_map<FileKey, uint32_t> file_ids;
  std::vector<FileKey> files;
  std::vector<uint32_t> file_of(n);
  for (size_t i = 0; i < n; i++) {
    const FileKey key = FileOf((*entries)[i]);
    auto [it, added] = file_ids.try_emplace(key, static_cast<uint32_t>(files.size()));
    if (added) files.push_back(key);
    file_of[i] = it->second;
  }
  std::vector<uint32_t> order(files.size());
  for (uint32_t f = 0; f < order.size(); f++) order[f] = f;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return files[a] < files[b]; });
  // start[f]: where file f's bucket begins.
  std::vector<size_t> start(files.size() + 1, 0);
  for (uint32_t f : file_of) start[f + 1]++;
  std::vector<size_t> begin(files.size());
  size_t at = 0;
  for (uint32_t f : order) {
    begin[f] = at;
    at += start[f + 1];
  }
  struct Key {
    int64_t offset;
    size_t index;
  };
  std::vector<Key> keys(n);
  std::vector<size_t> fill = begin;
  for (size_t i = 0; i < n; i++) keys[fill[file_of[i]]++] = Key{(*entries)[i].offset, i};
  for (uint32_t f = 0; f < files.size(); f++) {
    std::sort(keys.begin() + static_cast<ptrdiff_t>(begin[f]), keys.begin() + static_cast<ptrdiff_t>(fill[f]),
              [](const Key& a, const Key& b) { return a.offset < b.offset; });
  }
  std::vector<Entry> sorted;
  sorted.reserve(n);
  for (const Key& k : keys) sorted.push_back(std::move((*entries)[k.index]));
  *entries = std::move(sorted);
}

// The parsed names of the files a walk meets, by the last two characters
// before ".dat" (the low digits of the generation): records of one file
// share a slot, and a hit costs one comparison rather than a parse.
class NameMemo {
 public:
  Result<SegmentName> Parse(std::string_view name) {
    Slot& slot = slots_[SlotOf(name)];
    if (slot.valid && slot.name == name) return slot.parsed;
    Result<SegmentName> parsed = ParseSegmentLocationName(name);
    if (!parsed.ok()) return parsed;
    slot = Slot{name, *parsed, true};
    return parsed;
  }

 private:
  static constexpr size_t kSlots = 128;
  struct Slot {
    std::string_view name;  // lives as long as the locations it came from
    SegmentName parsed;
    bool valid = false;
  };
  static size_t SlotOf(std::string_view name) {
    if (name.size() < 6) return 0;
    const auto a = static_cast<unsigned char>(name[name.size() - 5]);
    const auto b = static_cast<unsigned char>(name[name.size() - 6]);
    return (a + size_t{10} * b) % kSlots;
  }
  std::array<Slot, kSlots> slots_{};
};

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
  NameMemo names;
  for (const auto& [id, location] : locations_) {
    Result<SegmentName> name = names.Parse(location.segment);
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

Result<std::shared_ptr<const MappedFile>> SegmentVectorStore::MappedSegment(bool compact, uint64_t generation) const {
  std::lock_guard lock(maps_mu_);
  auto it = maps_.find(std::make_pair(compact, generation));
  if (it != maps_.end()) return it->second;
  Result<std::unique_ptr<File>> opened = fs_->Open(PathOf(SegmentFileName(generation, compact)), OpenOptions{O_RDONLY});
  if (!opened.ok()) return opened.error();
  File& file = **opened;
  Result<uint64_t> size = file.Size();
  Result<MappedFile> map = size.ok() ? MapReadOnlyFile(file, *size) : Result<MappedFile>(size.error());
  Error closed = file.Close();
  if (!map.ok()) return map.error();
  if (!closed.ok()) return closed;
  auto shared = std::make_shared<const MappedFile>(std::move(*map));
  maps_.emplace(std::make_pair(compact, generation), shared);
  return shared;
}

void SegmentVectorStore::DropMappings(std::span<const std::string> files) const {
  std::lock_guard lock(maps_mu_);
  for (const std::string& f : files) {
    Result<SegmentName> name = ParseSegmentLocationName(f);
    if (name.ok()) maps_.erase(std::make_pair(name->compact, name->generation));
  }
}

Error SegmentVectorStore::WalkFiles(std::span<const WalkEntry> entries, uint64_t skip, Vector32Visitor fn) const {
  // Values that cannot be answered in place (unaligned, or stored as
  // doubles) are decoded here, one record at a time.
  std::vector<float> scratch;
  return WalkSpots(entries, skip, [&](const WalkEntry& e, std::string_view payload, bool* more) -> Error {
    Result<std::span<const float>> values = ViewFileVectorPayload32(payload, &scratch);
    if (!values.ok()) return values.error();
    *more = fn(e.id, *values);
    return {};
  });
}

Result<std::shared_ptr<const SegmentVectorStore::WalkList>> SegmentVectorStore::FileOrderWalk(ReadPin* pin) const {
  std::vector<WalkEntry> entries;
  uint64_t version = 0;
  bool keep = false;
  {
    std::shared_lock lock(mu_);
    if (!closed_) {
      std::lock_guard kept(walk_mu_);
      if (walk_list_ && walk_list_version_ == locations_version_) {
        *pin = PinLocked();
        return walk_list_;
      }
    }
    if (Error err = CollectAllLocked(&entries); !err.ok()) return err;
    version = locations_version_;
    keep = !closed_;
    *pin = PinLocked();
  }
  SortByFileAndOffset(&entries);
  // A file whose records do not already lie in ID order is sorted by ID.
  const auto by_id = [](const WalkEntry& a, const WalkEntry& b) { return a.id < b.id; };
  for (auto run = entries.begin(); run != entries.end();) {
    const FileKey key = FileOf(*run);
    auto end = std::find_if(run, entries.end(), [&](const WalkEntry& e) { return FileOf(e) != key; });
    if (!std::is_sorted(run, end, by_id)) std::sort(run, end, by_id);
    run = end;
  }
  auto list = std::make_shared<WalkList>();
  list->reserve(entries.size());
  for (const WalkEntry& e : entries) list->push_back(WalkSpot{e.generation, e.offset, e.length, e.compact});
  if (keep) {
    std::lock_guard kept(walk_mu_);
    // A walk that collected later may have kept its newer list already.
    if (!walk_list_ || walk_list_version_ <= version) {
      walk_list_ = list;
      walk_list_version_ = version;
    }
  }
  return std::shared_ptr<const WalkList>(std::move(list));
}

template <typename Spot, typename Visit>
Error SegmentVectorStore::WalkSpots(std::span<const Spot> spots, uint64_t skip, Visit visit) const {
  std::shared_ptr<const MappedFile> map;
  FileKey mapped_key{};
  for (size_t i = std::min<uint64_t>(skip, spots.size()); i < spots.size(); i++) {
    const Spot& e = spots[i];
    if (!map || FileOf(e) != mapped_key) {
      Result<std::shared_ptr<const MappedFile>> got = MappedSegment(e.compact, e.generation);
      if (!got.ok()) return OpenError(got.error(), e.compact, e.generation);
      map = std::move(*got);
      mapped_key = FileOf(e);
    }
    // The location must lie inside the file as mapped, as a read would
    // have found it there.
    if (e.offset < 0 || static_cast<uint64_t>(e.offset) > map->size() ||
        e.length > map->size() - static_cast<uint64_t>(e.offset)) {
      return ReadError(ErrEOF, e.compact, e.generation);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(map->data()) + e.offset, e.length);
    Result<std::string_view> payload = FileVectorRecordPayload(bytes);
    if (!payload.ok()) return ReadError(payload.error(), e.compact, e.generation);
    bool more = true;
    if (Error err = visit(e, *payload, &more); !err.ok()) return ReadError(err, e.compact, e.generation);
    if (!more) return {};
  }
  return {};
}

Error SegmentVectorStore::RangeVectors32(Vector32Visitor fn) const { return RangeVectors32From(0, fn); }

Error SegmentVectorStore::RangeVectors32From(uint64_t n, Vector32Visitor fn) const {
  ReadPin pin;
  Result<std::shared_ptr<const WalkList>> list = FileOrderWalk(&pin);
  if (!list.ok()) return list.error();
  if (n >= (*list)->size()) return {};
  // Values that cannot be answered in place (unaligned, or stored as
  // doubles) are decoded here, one record at a time.
  std::vector<float> scratch;
  const std::span<const WalkSpot> spots(**list);
  return WalkSpots(spots, n, [&](const WalkSpot&, std::string_view payload, bool* more) -> Error {
    std::string_view id;
    Result<std::span<const float>> values = ViewFileVectorPayload32(payload, &scratch, &id);
    if (!values.ok()) return values.error();
    *more = fn(id, *values);
    return {};
  });
}

Error SegmentVectorStore::RangePackedVectors32(PackedVector32Visitor fn) const {
  ReadPin pin;
  Result<std::shared_ptr<const WalkList>> list = FileOrderWalk(&pin);
  if (!list.ok()) return list.error();
  std::vector<float> scratch;  // values stored as doubles only
  const std::span<const WalkSpot> spots(**list);
  return WalkSpots(spots, 0, [&](const WalkSpot&, std::string_view payload, bool* more) -> Error {
    std::string_view id;
    Result<vector::PackedFloats> values = ViewFileVectorPayloadPacked32(payload, &scratch, &id);
    if (!values.ok()) return values.error();
    *more = fn(id, *values);
    return {};
  });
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
