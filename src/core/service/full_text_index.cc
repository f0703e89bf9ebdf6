#include "core/service/internal/full_text_index.h"

#include <utf8proc.h>

#include <algorithm>
#include <mutex>

#include "absl/hash/hash.h"
#include "base/utf8.h"

namespace brindlow::core {

namespace {

// Letters (L*) and numbers (N*, Nl and No included).
bool IsWordRune(utf8proc_int32_t r) {
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The lower-cased words of a text, appended to one buffer; bounds holds the
// byte offset of every code point of the current word and its end.
class WordScanner {
 public:
  // Calls fn(word, bounds) for each word of text, left to right.
  template <typename Fn>
  void Scan(std::string_view text, Fn&& fn) {
    word_.clear();
    bounds_.clear();
    for (size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        // ASCII without the tables: most IDs and metadata are plain ASCII.
        i++;
        if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') {
          bounds_.push_back(static_cast<uint32_t>(word_.size()));
          word_.push_back(static_cast<char>(b | 0x20));
        } else if (b >= '0' && b <= '9') {
          bounds_.push_back(static_cast<uint32_t>(word_.size()));
          word_.push_back(static_cast<char>(b));
        } else {
          Flush(fn);
        }
        continue;
      }
      uint32_t rune;
      size_t n = DecodeRune(text, i, &rune);
      if (n == 0) {
        rune = 0xFFFD;  // one invalid byte, a separator
        n = 1;
      }
      i += n;
      utf8proc_int32_t lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(rune));
      if (!IsWordRune(lower)) {
        Flush(fn);
        continue;
      }
      bounds_.push_back(static_cast<uint32_t>(word_.size()));
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t len = utf8proc_encode_char(lower, buf);
      word_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    Flush(fn);
  }

 private:
  template <typename Fn>
  void Flush(Fn& fn) {
    if (bounds_.empty()) return;
    bounds_.push_back(static_cast<uint32_t>(word_.size()));
    fn(std::string_view(word_), std::span<const uint32_t>(bounds_));
    word_.clear();
    bounds_.clear();
  }

  std::string word_;
  std::vector<uint32_t> bounds_;
};

// Calls emit(token) for the word and each of its substrings of 2 to 32 code
// points that starts in its first kMaxSubstringStarts code points. Repeats
// are the caller's to drop.
template <typename Emit>
void EmitTokens(std::string_view word, std::span<const uint32_t> bounds, Emit&& emit) {
  const size_t runes = bounds.size() - 1;
  emit(word);
  const size_t starts = std::min(runes, kMaxSubstringStarts);
  for (size_t s = 0; s < starts; s++) {
    const size_t longest = std::min(kMaxSubstringLength, runes - s);
    for (size_t n = kMinSubstringLength; n <= longest; n++) {
      if (s == 0 && n == runes) continue;  // the word itself
      emit(word.substr(bounds[s], bounds[s + n] - bounds[s]));
    }
  }
}

// Tokens of several texts, each held once in one buffer.
class TokenSet {
 public:
  void Clear() {
    buf_.clear();
    spans_.clear();
  }
  void AddText(std::string_view text) {
    scanner_.Scan(text, [&](std::string_view word, std::span<const uint32_t> bounds) {
      EmitTokens(word, bounds, [&](std::string_view token) {
        // Views into buf_ would move with it; offsets stay valid.
        spans_.emplace_back(buf_.size(), token.size());
        buf_.append(token);
      });
    });
  }
  // Calls fn for each token, repeats included; valid until the next AddText.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& [at, len] : spans_) fn(std::string_view(buf_.data() + at, len));
  }
  // The distinct tokens; valid until the next AddText.
  std::vector<std::string_view> Distinct() const {
    absl::flat_hash_set<std::string_view> seen;
    seen.reserve(spans_.size());
    std::vector<std::string_view> out;
    for (const auto& [at, len] : spans_) {
      std::string_view t(buf_.data() + at, len);
      if (seen.insert(t).second) out.push_back(t);
    }
    return out;
  }

 private:
  WordScanner scanner_;
  std::string buf_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

// The exact key of a pair: the key's length first, so no key or value can
// be mistaken for another split of the same bytes.
std::string PairKey(std::string_view key, std::string_view value) {
  std::string out = std::to_string(key.size());
  out.push_back(':');
  out.append(key);
  out.append(value);
  return out;
}

void SortDistinct(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::vector<std::string> TokenizeText(std::string_view value) {
  TokenSet set;
  set.AddText(value);
  std::vector<std::string> out;
  for (std::string_view t : set.Distinct()) out.emplace_back(t);
  return out;
}

// ---- InternTable ----------------------------------------------------------------

size_t InternTable::Hash::operator()(uint32_t n) const { return absl::Hash<std::string_view>{}((*keys)[n]); }
size_t InternTable::Hash::operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }

InternTable::InternTable() : set_(0, Hash{&keys_}, Eq{&keys_}) {}

std::optional<uint32_t> InternTable::Find(std::string_view key) const {
  auto it = set_.find(key);
  if (it == set_.end()) return std::nullopt;
  return *it;
}

uint32_t InternTable::Intern(std::string_view key, bool* created) {
  if (auto it = set_.find(key); it != set_.end()) {
    *created = false;
    return *it;
  }
  uint32_t n;
  if (!free_.empty()) {
    n = free_.back();
    free_.pop_back();
    keys_[n].assign(key);
  } else {
    n = static_cast<uint32_t>(keys_.size());
    keys_.emplace_back(key);
  }
  set_.insert(n);  // hashes keys_[n], which is in place
  *created = true;
  return n;
}

void InternTable::Release(uint32_t n) {
  set_.erase(n);
  std::string().swap(keys_[n]);
  free_.push_back(n);
}

// ---- FullTextIndex ----------------------------------------------------------------

uint32_t FullTextIndex::Postings::Intern(std::string_view key) {
  bool created = false;
  uint32_t n = keys.Intern(key, &created);
  if (n >= docs.size()) docs.resize(n + 1);
  if (created) live++;
  return n;
}

void FullTextIndex::Postings::Add(uint32_t key, uint32_t doc) {
  std::vector<uint32_t>& list = docs[key];
  // New documents take the highest numbers, so this is mostly an append.
  if (list.empty() || list.back() < doc) {
    list.push_back(doc);
    return;
  }
  auto it = std::lower_bound(list.begin(), list.end(), doc);
  if (it == list.end() || *it != doc) list.insert(it, doc);
}

void FullTextIndex::Postings::Remove(uint32_t key, uint32_t doc) {
  std::vector<uint32_t>& list = docs[key];
  auto it = std::lower_bound(list.begin(), list.end(), doc);
  if (it != list.end() && *it == doc) list.erase(it);
  if (list.empty()) {
    std::vector<uint32_t>().swap(list);
    keys.Release(key);
    live--;
  }
}

const std::vector<uint32_t>* FullTextIndex::Postings::Find(std::string_view key) const {
  std::optional<uint32_t> n = keys.Find(key);
  return n ? &docs[*n] : nullptr;
}

void FullTextIndex::Replace(Postings& half, std::vector<uint32_t>& have, std::span<const uint32_t> wanted,
                            uint32_t doc) {
  // Only the difference touches the posting lists, so indexing a document
  // again with the same texts costs no list changes.
  size_t i = 0, j = 0;
  while (i < have.size() || j < wanted.size()) {
    if (j == wanted.size() || (i < have.size() && have[i] < wanted[j])) {
      half.Remove(have[i++], doc);
    } else if (i == have.size() || wanted[j] < have[i]) {
      half.Add(wanted[j++], doc);
    } else {
      i++, j++;
    }
  }
  // An exact-size copy: wanted is scratch with room to spare.
  if (!std::equal(have.begin(), have.end(), wanted.begin(), wanted.end())) {
    std::vector<uint32_t>(wanted.begin(), wanted.end()).swap(have);
  }
}

uint32_t FullTextIndex::InternDoc(std::string_view id) {
  bool created = false;
  uint32_t n = doc_ids_.Intern(id, &created);
  if (n >= docs_.size()) docs_.resize(n + 1);
  if (created) live_docs_++;
  return n;
}

void FullTextIndex::MaybeReleaseDoc(uint32_t doc) {
  if (!docs_[doc].tokens.empty() || !docs_[doc].pairs.empty()) return;
  docs_[doc] = Doc{};
  doc_ids_.Release(doc);
  live_docs_--;
}

void FullTextIndex::Add(std::string_view id, std::span<const std::string_view> texts) {
  if (id.empty()) return;
  // Scratch kept per thread: indexing runs once per written vector.
  thread_local TokenSet set;
  thread_local std::vector<uint32_t> wanted;
  set.Clear();
  for (std::string_view t : texts) set.AddText(t);

  std::unique_lock lock(mu_);
  // Interning the new tokens before the old ones are let go keeps the
  // numbers of tokens the document keeps. Repeats are dropped by number.
  wanted.clear();
  set.ForEach([&](std::string_view t) { wanted.push_back(tokens_.Intern(t)); });
  SortDistinct(wanted);
  uint32_t doc = InternDoc(id);
  Replace(tokens_, docs_[doc].tokens, wanted, doc);
  MaybeReleaseDoc(doc);
}

void FullTextIndex::AddDocument(std::string_view id, const std::map<std::string, std::string>* metadata) {
  std::vector<std::string_view> texts;
  texts.reserve(1 + (metadata != nullptr ? 2 * metadata->size() : 0));
  texts.push_back(id);
  if (metadata != nullptr) {
    for (const auto& [key, value] : *metadata) {
      texts.push_back(key);
      texts.push_back(value);
    }
  }
  Add(id, texts);
}

void FullTextIndex::AddMetadata(std::string_view id, const std::map<std::string, std::string>& metadata) {
  if (id.empty()) return;
  std::vector<std::string> keys;
  keys.reserve(metadata.size());
  for (const auto& [key, value] : metadata) keys.push_back(PairKey(key, value));

  std::unique_lock lock(mu_);
  std::vector<uint32_t> wanted;
  wanted.reserve(keys.size());
  for (const std::string& k : keys) wanted.push_back(pairs_.Intern(k));
  SortDistinct(wanted);
  uint32_t doc = InternDoc(id);
  Replace(pairs_, docs_[doc].pairs, wanted, doc);
  MaybeReleaseDoc(doc);
}

void FullTextIndex::Remove(std::string_view id) {
  std::unique_lock lock(mu_);
  std::optional<uint32_t> doc = doc_ids_.Find(id);
  if (!doc) return;
  Replace(tokens_, docs_[*doc].tokens, {}, *doc);
  Replace(pairs_, docs_[*doc].pairs, {}, *doc);
  MaybeReleaseDoc(*doc);
}

std::optional<IDSet> FullTextIndex::Search(std::string_view query) const {
  // A document holding a word holds all of its substring tokens too, so
  // each query word is looked up whole: the answer is the same as asking
  // for all of the word's tokens.
  std::vector<std::string> words;
  WordScanner scanner;
  scanner.Scan(query, [&](std::string_view word, std::span<const uint32_t>) { words.emplace_back(word); });
  if (words.empty()) return std::nullopt;

  std::shared_lock lock(mu_);
  std::vector<const std::vector<uint32_t>*> lists;
  lists.reserve(words.size());
  for (const std::string& w : words) {
    const std::vector<uint32_t>* list = tokens_.Find(w);
    if (list == nullptr || list->empty()) return IDSet();
    lists.push_back(list);
  }
  // The shortest list first: the result can only shrink.
  std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  std::vector<uint32_t> result = *lists[0];
  for (size_t i = 1; i < lists.size() && !result.empty(); i++) {
    const std::vector<uint32_t>& other = *lists[i];
    auto kept = std::remove_if(result.begin(), result.end(),
                               [&](uint32_t d) { return !std::binary_search(other.begin(), other.end(), d); });
    result.erase(kept, result.end());
  }
  IDSet out;
  out.reserve(result.size());
  for (uint32_t d : result) out.emplace(doc_ids_.Key(d));
  return out;
}

const std::vector<uint32_t>& FullTextIndex::ExactDocs(std::string_view key, std::string_view value) const {
  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>* list = pairs_.Find(PairKey(key, value));
  return list != nullptr ? *list : kNone;
}

IDSet FullTextIndex::SearchMetadata(std::string_view key, std::string_view value) const {
  std::shared_lock lock(mu_);
  IDSet out;
  for (uint32_t d : ExactDocs(key, value)) out.emplace(doc_ids_.Key(d));
  return out;
}

std::vector<std::string> FullTextIndex::SearchMetadataIDs(std::string_view key, std::string_view value) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (uint32_t d : ExactDocs(key, value)) out.emplace_back(doc_ids_.Key(d));
  return out;
}

FullTextIndex::Counts FullTextIndex::CountsForTest() const {
  std::shared_lock lock(mu_);
  return Counts{live_docs_, tokens_.live, pairs_.live};
}

}  // namespace brindlow::core
