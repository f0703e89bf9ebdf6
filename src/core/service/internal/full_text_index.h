// FullTextIndex: the in-memory text index of one shard, for structured search.
//
// Two halves, each under the index's one reader-writer lock:
//   - tokens: every word (a run of Unicode letters and numbers, lower-cased)
//     of a document's texts, and every substring of 2 to 32 code points of
//     such a word, maps to the documents holding it;
//   - exact pairs: every metadata key/value pair, compared byte for byte,
//     maps to the documents carrying it.
// Tokens, pairs and document IDs are interned to dense numbers, so posting
// lists are sorted vectors of integers and each string is held once.
//
// Substring tokens make a substring query a set intersection, paid for at
// indexing time: a word of m code points yields up to 31 * m tokens. A word
// longer than kMaxSubstringStarts code points contributes its whole form and
// only the substrings that start in its first kMaxSubstringStarts code
// points, so one huge word cannot make an unbounded number of tokens; a
// substring query deeper inside such a word does not find it.
//
// Nothing here is persisted: the service feeds the index at start and after
// every change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/rw_lock.h"

namespace brindlow::core {

using IDSet = absl::flat_hash_set<std::string>;

inline constexpr size_t kMinSubstringLength = 2;
inline constexpr size_t kMaxSubstringLength = 32;
inline constexpr size_t kMaxSubstringStarts = 256;

// The distinct tokens of value, in no defined order: each lower-cased word
// whole and its substrings of 2 to 32 code points. A byte that is not valid
// UTF-8 reads as U+FFFD, which separates words.
std::vector<std::string> TokenizeText(std::string_view value);

// Maps strings to dense numbers and back; each string is held once. Numbers
// of released strings are handed out again.
class InternTable {
 public:
  InternTable();
  InternTable(const InternTable&) = delete;
  InternTable& operator=(const InternTable&) = delete;

  std::optional<uint32_t> Find(std::string_view key) const;
  // The key's number; *created tells whether it is new.
  uint32_t Intern(std::string_view key, bool* created);
  // Forgets the key of a number in use.
  void Release(uint32_t n);
  std::string_view Key(uint32_t n) const { return keys_[n]; }
  // Every number in use is below this.
  size_t Capacity() const { return keys_.size(); }

 private:
  // The set holds numbers but hashes and compares them by their keys, so
  // a lookup by string needs no copy of it.
  struct Hash {
    using is_transparent = void;
    const std::vector<std::string>* keys;
    size_t operator()(uint32_t n) const;
    size_t operator()(std::string_view s) const;
  };
  struct Eq {
    using is_transparent = void;
    const std::vector<std::string>* keys;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t a, std::string_view b) const { return (*keys)[a] == b; }
    bool operator()(std::string_view a, uint32_t b) const { return a == (*keys)[b]; }
  };

  std::vector<std::string> keys_;
  std::vector<uint32_t> free_;
  absl::flat_hash_set<uint32_t, Hash, Eq> set_;
};

class FullTextIndex {
 public:
  FullTextIndex() = default;
  FullTextIndex(const FullTextIndex&) = delete;
  FullTextIndex& operator=(const FullTextIndex&) = delete;

  // Replaces the tokens of id by those of texts. Nothing for an empty id.
  void Add(std::string_view id, std::span<const std::string_view> texts);
  // Add with the ID itself, then each key and value of metadata (may be null).
  void AddDocument(std::string_view id, const std::map<std::string, std::string>* metadata);
  // Replaces the exact pairs of id by those of metadata. Nothing for an
  // empty id.
  void AddMetadata(std::string_view id, const std::map<std::string, std::string>& metadata);

  // The IDs holding every word of query (each word matches any indexed word
  // that contains it, up to 32 code points; a longer word only itself; a
  // one-character word only one-character words). No set when the query has
  // no word; an empty set when nobody holds one of them.
  std::optional<IDSet> Search(std::string_view query) const;
  // The IDs carrying exactly this pair; a fresh set the caller may change.
  IDSet SearchMetadata(std::string_view key, std::string_view value) const;
  std::vector<std::string> SearchMetadataIDs(std::string_view key, std::string_view value) const;

  // Drops id from both halves; an unknown id changes nothing.
  void Remove(std::string_view id);

  // Numbers of documents, tokens and pairs in use (for tests of release).
  struct Counts {
    size_t docs = 0, tokens = 0, pairs = 0;
  };
  Counts CountsForTest() const;

 private:
  struct Doc {
    std::vector<uint32_t> tokens;  // sorted
    std::vector<uint32_t> pairs;   // sorted
  };
  // One half: interned keys with their sorted posting lists of documents.
  struct Postings {
    InternTable keys;
    std::vector<std::vector<uint32_t>> docs;  // by key number
    size_t live = 0;

    uint32_t Intern(std::string_view key);
    void Add(uint32_t key, uint32_t doc);
    // Releases the key once no document holds it.
    void Remove(uint32_t key, uint32_t doc);
    const std::vector<uint32_t>* Find(std::string_view key) const;
  };

  // Makes the document's list in half equal to wanted (sorted, distinct).
  static void Replace(Postings& half, std::vector<uint32_t>& have, std::span<const uint32_t> wanted, uint32_t doc);
  uint32_t InternDoc(std::string_view id);
  // Forgets a document that holds nothing any more.
  void MaybeReleaseDoc(uint32_t doc);
  // mu_ held.
  const std::vector<uint32_t>& ExactDocs(std::string_view key, std::string_view value) const;

  mutable WriterPreferringMutex mu_;  // searches must not keep writers out
  InternTable doc_ids_;
  std::vector<Doc> docs_;  // by document number
  size_t live_docs_ = 0;
  Postings tokens_;
  Postings pairs_;
};

}  // namespace brindlow::core
