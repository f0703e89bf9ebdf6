// The answer budget alone, and the answer writer that holds its bytes in it.
#include "api/http/internal/answer_budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "api/http/internal/transport.h"

namespace brindlow::api::http_internal {
namespace {

constexpr size_t kMiB = 1 << 20;

TEST(AnswerBudgetTest, AnAccountIsFullOnlyAtItsShare) {
  AnswerBudget budget(8 * kMiB, 4 * kMiB);
  AnswerBudget::Account hog, honest;
  struct Case {
    const char* what;
    size_t hog_held;      // what the other account holds
    size_t honest_held;   // what this account holds
    size_t pending;       // what its answers under way may add
    bool full;
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, false},
      {"within its share", 0, 3 * kMiB, 0, false},
      {"its share used up", 0, 4 * kMiB, 0, true},
      {"its share used up by answers under way", 0, 3 * kMiB, kMiB, true},
      {"the whole used up by another, holding nothing", 8 * kMiB, 0, 0, false},
      // What others hold past the whole is theirs to wait for, not this one's.
      {"the whole used up by another, holding something", 8 * kMiB, 1, 0, false},
      {"the whole used up by another, answers under way", 8 * kMiB, 0, 1, false},
      {"the whole used up by another, its share used up", 8 * kMiB, 4 * kMiB, 0, true},
  };
  for (const Case& c : cases) {
    AnswerHold a(&budget, &hog), b(&budget, &honest);
    a.Set(c.hog_held);
    b.Set(c.honest_held);
    EXPECT_EQ(budget.Full(&honest, c.pending), c.full) << c.what;
    EXPECT_EQ(budget.Held(), c.hog_held + c.honest_held) << c.what;
  }
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(hog.held.load(), 0u);
}

TEST(AnswerBudgetTest, SharesFollowTheAccountsThatHoldSomething) {
  // 2 MiB each at most; past 32 holders the whole split among them, never
  // below 512 KiB.
  AnswerBudget budget(64 * kMiB, 2 * kMiB);
  struct Case {
    size_t holders;
    size_t share;
  };
  const Case cases[] = {
      {0, 2 * kMiB}, {1, 2 * kMiB}, {32, 2 * kMiB}, {64, kMiB}, {100, 64 * kMiB / 100}, {128, kMiB / 2}, {1000, kMiB / 2},
  };
  for (const Case& c : cases) {
    std::vector<AnswerBudget::Account> accounts(c.holders + 1);
    {
      std::vector<AnswerHold> holds;
      for (size_t i = 0; i < c.holders; i++) {
        holds.emplace_back(&budget, &accounts[i]);
        holds.back().Set(100);
        holds.back().Set(10);  // an account counts once, whatever it holds
      }
      // One that held and let go counts no more.
      AnswerHold gone(&budget, &accounts[c.holders]);
      gone.Set(1);
      gone.Set(0);
      EXPECT_EQ(budget.Holders(), c.holders);
      EXPECT_EQ(budget.Share(), c.share) << c.holders << " holders";
    }
    EXPECT_EQ(budget.Holders(), 0u);
  }
  // A small budget's share stays what it was given.
  AnswerBudget small(4 * kMiB, 128 << 10);
  std::vector<AnswerBudget::Account> accounts(100);
  std::vector<AnswerHold> holds;
  for (auto& a : accounts) holds.emplace_back(&small, &a).Set(1);
  EXPECT_EQ(small.Share(), size_t{128} << 10);
}

TEST(AnswerBudgetTest, OneHoldingLessThanItsShareGoesOnHoweverMuchTheOthersHold) {
  // 64 connections each holding 1.5 MiB, under the most a connection may
  // hold but 96 MiB in all, past the whole: each one's share is now
  // 1 MiB.
  AnswerBudget budget(64 * kMiB, 2 * kMiB);
  std::vector<AnswerBudget::Account> hogs(63);
  std::vector<AnswerHold> holds;
  for (auto& a : hogs) holds.emplace_back(&budget, &a).Set(3 * kMiB / 2);
  AnswerBudget::Account honest;
  AnswerHold mine(&budget, &honest);
  mine.Set(256 << 10);
  EXPECT_GT(budget.Held(), budget.Limit());
  EXPECT_EQ(budget.Share(), kMiB);
  EXPECT_TRUE(budget.Full(&hogs[0]));
  EXPECT_FALSE(budget.Full(&honest));
  EXPECT_FALSE(budget.Full(&honest, 512 << 10));
  EXPECT_TRUE(budget.Full(&honest, 768 << 10));
  // As the others let go, the shares grow back.
  holds.resize(31);
  EXPECT_EQ(budget.Share(), 2 * kMiB);
  EXPECT_FALSE(budget.Full(&hogs[0]));
}

TEST(AnswerBudgetTest, DrainingAHighMarkAsksOnceForTheMemoryBack) {
  AnswerBudget budget(256 * kMiB, 256 * kMiB);
  int drained = 0;
  budget.OnDrained([&] { drained++; });
  budget.Add(nullptr, 4 * kMiB);
  budget.Release(nullptr, 4 * kMiB);
  EXPECT_EQ(drained, 0);  // below the mark worth a trim
  budget.Add(nullptr, 32 * kMiB);
  budget.Release(nullptr, 24 * kMiB);
  EXPECT_EQ(drained, 0);  // a quarter is still held
  budget.Release(nullptr, 4 * kMiB);
  EXPECT_EQ(drained, 1);
  budget.Release(nullptr, 4 * kMiB);
  EXPECT_EQ(drained, 1);
}

// Pieces "a", "b", ... of n bytes each; fails on the piece numbered fail.
class Pieces : public AnswerPieces {
 public:
  Pieces(int count, size_t n, int fail = -1) : count_(count), n_(n), fail_(fail) {}
  Result<bool> Next(std::string* piece) override {
    if (made_ == fail_) return Error::New(ErrorCode::kIOError, "unreadable");
    piece->assign(n_, static_cast<char>('a' + made_));
    return ++made_ < count_;
  }
  int made() const { return made_; }

 private:
  const int count_;
  const size_t n_;
  const int fail_;
  int made_ = 0;
};

TEST(AnswerBudgetTest, TheWriterHoldsWhatItBuffersAndMakesOnlyTheFirstPiece) {
  AnswerBudget budget(2 * kMiB, 2 * kMiB);
  Clock::time_point deadline = Clock::now();
  {
    // Counted as written, past the limit if need be: nobody waits.
    ConnWriter w(deadline, AnswerHold(&budget, nullptr));
    w.Write(std::string(1000, 'a'));
    w.Write(std::string(3 * kMiB, 'b'));
    EXPECT_EQ(budget.Held(), 3 * kMiB + 1000);
    EXPECT_FALSE(w.Streamed());
    AnswerHold taken = w.TakeHold();
    EXPECT_EQ(taken.bytes(), 3 * kMiB + 1000);
  }
  EXPECT_EQ(budget.Held(), 0u);
  {
    ConnWriter w(deadline, AnswerHold(&budget, nullptr));
    auto pieces = std::make_unique<Pieces>(3, 1000);
    Pieces* p = pieces.get();
    ASSERT_TRUE(w.WriteStream(std::move(pieces)).ok());
    EXPECT_EQ(p->made(), 1);
    EXPECT_TRUE(w.Streamed());
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), std::string(1000, 'a'));
    EXPECT_EQ(budget.Held(), 1000u);
    std::unique_ptr<AnswerPieces> rest = w.TakePieces();
    ASSERT_NE(rest, nullptr);
    std::string piece;
    EXPECT_TRUE(*rest->Next(&piece));
    EXPECT_FALSE(*rest->Next(&piece));
    EXPECT_EQ(piece, std::string(1000, 'c'));
  }
  {
    // A first piece that fails is the handler's to answer: nothing is written.
    ConnWriter w(deadline, AnswerHold(&budget, nullptr));
    EXPECT_EQ(w.WriteStream(std::make_unique<Pieces>(3, 1000, 0)).message(), "unreadable");
    EXPECT_FALSE(w.Streamed());
    EXPECT_EQ(w.TakePieces(), nullptr);
    w.WriteHeader(500);
    EXPECT_EQ(w.Status(), 500);
  }
  {
    // A single piece leaves nothing to make.
    ConnWriter w(deadline, AnswerHold(&budget, nullptr));
    ASSERT_TRUE(w.WriteStream(std::make_unique<Pieces>(1, 10)).ok());
    EXPECT_EQ(w.TakePieces(), nullptr);
    EXPECT_TRUE(w.Streamed());
  }
}

TEST(AnswerBudgetTest, AWriterWithoutPiecesMakesThemAllOrAnswersNone) {
  class Whole : public ResponseWriter {
   public:
    Headers& Header() override { return h; }
    void WriteHeader(int s) override { status = s; }
    void Write(std::string_view d) override { body += d; }
    Headers h;
    int status = 0;
    std::string body;
  };
  Whole ok;
  ASSERT_TRUE(ok.WriteStream(std::make_unique<Pieces>(3, 2)).ok());
  EXPECT_EQ(ok.body, "aabbcc");
  Whole failed;
  EXPECT_FALSE(failed.WriteStream(std::make_unique<Pieces>(3, 2, 2)).ok());
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(failed.status, 0);
}

}  // namespace
}  // namespace brindlow::api::http_internal
