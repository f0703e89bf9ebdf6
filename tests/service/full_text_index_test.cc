// The text index: the tokeniser, word and substring queries, exact pairs,
// and the index staying consistent through replacements and removals.
#include "core/service/internal/full_text_index.h"

#include <algorithm>
#include <random>
#include <set>

#include "gtest/gtest.h"

namespace brindlow::core {
namespace {

std::set<std::string> Tokens(std::string_view text) {
  std::vector<std::string> v = TokenizeText(text);
  std::set<std::string> s(v.begin(), v.end());
  EXPECT_EQ(s.size(), v.size()) << "repeated tokens for " << text;
  return s;
}

size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(TokenizeText, Table) {
  struct Case {
    std::string text;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"Red-Car 42", {"red", "re", "ed", "car", "ca", "ar", "42"}},
      {"", {}},
      {"!!! -- ...", {}},
      {"a b", {"a", "b"}},  // one-character words are tokens whole
      {"ÄPFEL", {"äpfel", "äp", "pf", "fe", "el", "äpf", "pfe", "fel", "äpfe", "pfel"}},
      {"ΣΟΦ", {"σοφ", "σο", "οφ"}},    // simple per-code-point mapping: no final sigma
      {"\u216B", {"\u217B"}},          // ROMAN NUMERAL TWELVE, category Nl, lowered
      {"x\u00B2", {"x\u00B2"}},        // SUPERSCRIPT TWO, category No
      {"ab\xff" "cd", {"ab", "cd"}},   // an invalid byte separates words
      {"ab\xe2\x82" "cd", {"ab", "cd"}},  // so does a cut sequence
      {"go go GO", {"go"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
}

TEST(TokenizeText, LongWordsGiveSubstringsUpTo32) {
  // 40 distinct code points: every substring is a distinct token.
  const std::string word = "abcdefghijklmnopqrstuvwxyz0123456789αβγδ";
  ASSERT_EQ(CodePoints(word), 40u);
  std::set<std::string> got = Tokens(word);
  size_t want = 1;  // the word itself
  for (size_t n = 2; n <= 32; n++) want += 40 - n + 1;
  EXPECT_EQ(got.size(), want);
  EXPECT_TRUE(got.count(word));
  for (const std::string& t : got) {
    size_t len = CodePoints(t);
    EXPECT_TRUE(len == 40 || (len >= 2 && len <= 32)) << t;
  }
}

TEST(TokenizeText, HugeWordsStopSubstringsAfter256Starts) {
  const std::string word = std::string(256, 'x') + "yz";
  std::set<std::string> got = Tokens(word);
  EXPECT_TRUE(got.count(word));
  EXPECT_TRUE(got.count("xyz"));  // starts at code point 255
  EXPECT_FALSE(got.count("yz"));  // starts at 256
  // A 1 MiB word stays bounded: its whole form plus at most 31 per start.
  const std::string huge(1 << 20, 'q');
  EXPECT_LE(TokenizeText(huge).size(), 1 + 31 * kMaxSubstringStarts);
}

class FullTextIndexTest : public ::testing::Test {
 protected:
  void AddDoc(const std::string& id, const std::map<std::string, std::string>& md = {}) {
    idx.AddDocument(id, &md);
    idx.AddMetadata(id, md);
  }
  IDSet Ids(std::initializer_list<const char*> ids) {
    IDSet s;
    for (const char* id : ids) s.emplace(id);
    return s;
  }
  FullTextIndex idx;
};

TEST_F(FullTextIndexTest, SearchWordsAndSubstrings) {
  AddDoc("doc-alpha");
  AddDoc("item-7", {{"Color", "Red"}, {"size", "Large"}});
  AddDoc("single", {{"k", "a b"}});
  struct Case {
    const char* query;
    std::optional<IDSet> want;
  };
  const Case cases[] = {
      {"alp", Ids({"doc-alpha"})},
      {"doc alpha", Ids({"doc-alpha"})},
      {"ALPHA", Ids({"doc-alpha"})},
      {"a", Ids({"single"})},              // only one-character words
      {"item large", Ids({"item-7"})},      // ID and value of one vector
      {"color RED", Ids({"item-7"})},       // key and value
      {"arg", Ids({"item-7"})},             // inside "large"
      {"doc large", Ids({})},               // words of different vectors
      {"zzz", Ids({})},
      {"!! --", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(idx.Search(c.query), c.want) << c.query;
}

TEST_F(FullTextIndexTest, ExactPairs) {
  AddDoc("v1", {{"Color", "Red"}});
  AddDoc("v2", {{"Color", "Red"}, {"a", ""}});
  AddDoc(std::string("v3"), {{std::string("k\0x", 3), "y"}});
  struct Case {
    std::string key, value;
    IDSet want;
  };
  const Case cases[] = {
      {"Color", "Red", Ids({"v1", "v2"})},
      {"color", "red", Ids({})},  // case matters
      {"Color", "Red ", Ids({})}, // nothing is trimmed
      {"a", "", Ids({"v2"})},
      {std::string("k\0x", 3), "y", Ids({"v3"})},
      {"k", std::string("x\0y", 3), Ids({})},  // the same bytes split elsewhere
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idx.SearchMetadata(c.key, c.value), c.want) << c.key << "=" << c.value;
    std::vector<std::string> ids = idx.SearchMetadataIDs(c.key, c.value);
    EXPECT_EQ(IDSet(ids.begin(), ids.end()), c.want);
  }

  // A second map replaces the pairs; removal drops them all.
  idx.AddMetadata("v1", {{"Color", "Blue"}});
  EXPECT_EQ(idx.SearchMetadata("Color", "Red"), Ids({"v2"}));
  EXPECT_EQ(idx.SearchMetadata("Color", "Blue"), Ids({"v1"}));
  idx.AddMetadata("v2", {});
  EXPECT_EQ(idx.SearchMetadata("Color", "Red"), Ids({}));
  idx.Remove("v1");
  EXPECT_EQ(idx.SearchMetadata("Color", "Blue"), Ids({}));
}

TEST_F(FullTextIndexTest, EmptyIDsAndUnknownRemovalsChangeNothing) {
  AddDoc("a", {{"k", "v"}});
  const FullTextIndex::Counts before = idx.CountsForTest();
  const std::string_view texts[] = {"word"};
  idx.Add("", texts);
  idx.AddMetadata("", {{"x", "y"}});
  idx.Remove("never-indexed");
  const FullTextIndex::Counts after = idx.CountsForTest();
  EXPECT_EQ(after.docs, before.docs);
  EXPECT_EQ(after.tokens, before.tokens);
  EXPECT_EQ(after.pairs, before.pairs);
  EXPECT_EQ(idx.Search("word"), Ids({}));
}

TEST_F(FullTextIndexTest, ReplacementDropsOldTokensAndRemovalReleasesEverything) {
  const std::string_view first[] = {"apple pie"};
  const std::string_view second[] = {"banana"};
  idx.Add("d", first);
  idx.AddMetadata("d", {{"k", "v"}});
  idx.Add("d", second);
  EXPECT_EQ(idx.Search("pie"), Ids({}));
  EXPECT_EQ(idx.Search("nan"), Ids({"d"}));
  idx.Remove("d");
  EXPECT_EQ(idx.Search("nan"), Ids({}));
  const FullTextIndex::Counts c = idx.CountsForTest();
  EXPECT_EQ(c.docs, 0u);
  EXPECT_EQ(c.tokens, 0u);
  EXPECT_EQ(c.pairs, 0u);
}

// Random adds, replacements and removals against a plain model of the
// matching rule: every query word must be contained in some word of the
// document (whole when it has one character).
TEST_F(FullTextIndexTest, StaysConsistentWithAModelThroughChurn) {
  const std::vector<std::string> vocab = {"a", "ab", "abc", "bca", "cab", "abcabc", "b", "ca", "c", "bb"};
  std::mt19937 rng(7);
  std::map<std::string, std::vector<std::string>> model;  // doc -> words
  for (int step = 0; step < 3000; step++) {
    std::string id = "d" + std::to_string(rng() % 40);
    if (rng() % 4 == 0) {
      idx.Remove(id);
      model.erase(id);
      continue;
    }
    std::vector<std::string> words;
    std::string text;
    for (int w = rng() % 4; w > 0; w--) {
      words.push_back(vocab[rng() % vocab.size()]);
      text += words.back() + " ";
    }
    const std::string_view texts[] = {text};
    idx.Add(id, texts);
    if (words.empty()) {
      model.erase(id);
    } else {
      model[id] = words;
    }
    if (step % 50 != 0) continue;
    for (const std::string& q1 : vocab) {
      for (const std::string& q2 : {std::string(), std::string("b")}) {
        IDSet want;
        for (const auto& [doc, ws] : model) {
          auto holds = [&](const std::string& q) {
            return std::any_of(ws.begin(), ws.end(), [&](const std::string& w) {
              return q.size() == 1 ? w == q : w.find(q) != std::string::npos;
            });
          };
          if (holds(q1) && (q2.empty() || holds(q2))) want.insert(doc);
        }
        EXPECT_EQ(idx.Search(q1 + " " + q2), want) << "step " << step << " query " << q1 << " " << q2;
      }
    }
  }
  for (const auto& [doc, ws] : model) idx.Remove(doc);
  for (int i = 0; i < 40; i++) idx.Remove("d" + std::to_string(i));
  EXPECT_EQ(idx.CountsForTest().tokens, 0u);
  EXPECT_EQ(idx.CountsForTest().docs, 0u);
}

}  // namespace
}  // namespace brindlow::core
