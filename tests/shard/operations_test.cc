// Every operation of the layout over fake shards: which shard call each
// makes for what the shard offers, the merge of search answers, listings,
// statistics, health and the input the layout refuses itself.
#include <gtest/gtest.h>

#include <functional>

#include "fake_shard.h"

namespace brindlow::core {
namespace {

using testing::Fakes;
using testing::FakeShard;
using testing::IDOn;
using testing::Metadata;
using testing::ModuloOver;

using Cap = ServiceCapability;

// Two fakes with default capabilities, yet the layout must claim the eight search, ingest,
// warm-up, checkpoint and checked-page capabilities, because it falls back or refuses per shard
// (as the next test traces); the five it must never claim are checked absent.
TEST(ShardedServiceTest, OffersWhatItDoesOverAnyShards) {
  auto layout = ModuloOver(Fakes(2));
  const ServiceCapabilities caps = layout->Capabilities();
  for (Cap c : {Cap::kMetadataIngest, Cap::kBatchMetadataIngest, Cap::kFiltered,
                Cap::kFilteredMetric, Cap::kStructured, Cap::kMetricWarmup, Cap::kCheckpoint, Cap::kCheckedPage}) {
    EXPECT_TRUE(caps.Has(c)) << static_cast<int>(c);
  }
  for (Cap c : {Cap::kFloat32Batch, Cap::kVectorCount, Cap::kMetadataRead, Cap::kMetadataBatchRead, Cap::kDeltaReplay}) {
    EXPECT_FALSE(caps.Has(c)) << static_cast<int>(c);
  }
  // What it does not offer answers "not offered" and reaches no shard.
  EXPECT_EQ(layout->AddVectors32({{"a", {1}}}).code(), ErrorCode::kUnimplemented);
  // Each call the layout does not offer must answer kUnimplemented; the float32 add above gets the
  // same answer.
  EXPECT_EQ(layout->VectorCount().error().code(), ErrorCode::kUnimplemented);
  EXPECT_EQ(layout->VectorMetadata("a").error().code(), ErrorCode::kUnimplemented);
  EXPECT_EQ(layout->VectorMetadataBatch({"a"}).error().code(), ErrorCode::kUnimplemented);
  EXPECT_EQ(layout->ReplayDeltasSince(0, [](const DeltaRecord&) { return Error(); }).code(), ErrorCode::kUnimplemented);
  // No error is checked for the delta offset; the layout is simply expected to report offset 0.
  EXPECT_EQ(layout->CurrentDeltaOffset(), 0u);
}

// One operation against a shard offering caps: the shard call it made, or
// the error it returned.
TEST(ShardedServiceTest, EachOperationFallsBackOrRefusesByWhatTheShardOffers) {
  // The filter passes everything, but it must not be null: a null filter turns filtered search
  // into plain Search (case two), while this one forces the filtered path.
  const VectorFilter keep_all = [](const VectorView&) { return true; };
  // One case runs op on a layout over a single fake shard given caps, then expects exactly the
  // named shard call and either success or an error matched by Is.
  struct Case {
    std::string name;
    ServiceCapabilities caps;
    std::function<Error(ShardedService&)> op;
    std::string call;  // the shard call made; empty: none of the named ones
    Error want;        // success, or the error found in the answer
  } cases[] = {
      {"filtered search", {Cap::kFiltered},
       [&](ShardedService& s) { return s.SearchFiltered({1}, 1, keep_all).error(); }, "SearchFiltered", {}},
      {"filtered search without a filter", {},
       [](ShardedService& s) { return s.SearchFiltered({1}, 1, nullptr).error(); }, "Search", {}},
      {"filtered search, shard cannot filter", {},
       [&](ShardedService& s) { return s.SearchFiltered({1}, 1, keep_all).error(); }, "", ErrFilteredUnsupported},
      {"metric search", {Cap::kFilteredMetric},
       [](ShardedService& s) { return s.SearchFilteredMetric({1}, 1, nullptr, "cosine").error(); },
       "SearchFilteredMetric", {}},
      {"metric search, plain l2", {},
       [](ShardedService& s) { return s.SearchFilteredMetric({1}, 1, nullptr, "l2").error(); }, "Search", {}},
      {"metric search, cosine", {},
       [](ShardedService& s) { return s.SearchFilteredMetric({1}, 1, nullptr, "cosine").error(); }, "",
       ErrFilteredUnsupported},
      {"metric search, l2 with a filter", {},
       [&](ShardedService& s) { return s.SearchFilteredMetric({1}, 1, keep_all, "l2").error(); }, "",
       ErrFilteredUnsupported},
      {"structured search", {Cap::kStructured, Cap::kFilteredMetric},
       [](ShardedService& s) { return s.SearchStructured({1}, 1, {}, "l2").error(); }, "SearchStructured", {}},
      {"structured search by metric", {Cap::kFilteredMetric},
       [](ShardedService& s) { return s.SearchStructured({1}, 1, {}, "l2").error(); }, "SearchFilteredMetric", {}},
      {"structured search, neither", {Cap::kFiltered},
       [](ShardedService& s) { return s.SearchStructured({1}, 1, {}, "l2").error(); }, "", ErrFilteredUnsupported},
      {"warm-up", {Cap::kMetricWarmup}, [](ShardedService& s) { return s.WarmMetricANN({"cosine"}); },
       "WarmMetricANN", {}},
      {"warm-up, not offered", {}, [](ShardedService& s) { return s.WarmMetricANN({"cosine"}); }, "",
       ErrFilteredUnsupported},
      {"batch with metadata", {Cap::kBatchMetadataIngest, Cap::kMetadataIngest},
       [](ShardedService& s) { return s.AddVectors({{"m", {1}, {{"k", "v"}}}}); }, "AddVectorsWithMetadata", {}},
      {"batch with metadata one by one", {Cap::kMetadataIngest},
       [](ShardedService& s) { return s.AddVectors({{"m", {1}, {{"k", "v"}}}}); }, "AddVectorWithMetadata", {}},
      {"batch with metadata, not offered", {},
       [](ShardedService& s) { return s.AddVectors({{"m", {1}, {{"k", "v"}}}}); }, "", ErrShardMetadataUnsupported},
      {"one with metadata", {Cap::kMetadataIngest},
       [](ShardedService& s) { return s.AddVectorWithMetadata("m", {1}, {{"k", "v"}}); }, "AddVectorWithMetadata",
       {}},
      {"one without metadata needs nothing", {},
       [](ShardedService& s) { return s.AddVectorWithMetadata("m", {1}, {}); }, "AddVector", {}},
      // Refused, not stored without its metadata.
      {"one with metadata, not offered", {},
       [](ShardedService& s) { return s.AddVectorWithMetadata("m", {1}, {{"k", "v"}}); }, "",
       ErrShardMetadataUnsupported},
      {"float32 stream", {Cap::kFloat32Batch},
       [](ShardedService& s) {
         // The flag makes the source yield one batch and then an empty optional, which ends the
         // stream, so exactly one AddVectors32 call is expected.
         bool sent = false;
         return s.AddVectorsStream32([&]() -> Result<std::optional<std::vector<VectorBatch32>>> {
           if (sent) return std::optional<std::vector<VectorBatch32>>();
           sent = true;
           return std::optional<std::vector<VectorBatch32>>(std::vector<VectorBatch32>{{"f", {1.5f}}});
         });
       },
       "AddVectors32", {}},
      {"float32 stream, not offered", {},
       [](ShardedService& s) {
         // This source never ends, so the expected refusal also shows the layout stops at the
         // first batch instead of pulling forever.
         return s.AddVectorsStream32([]() -> Result<std::optional<std::vector<VectorBatch32>>> {
           return std::optional<std::vector<VectorBatch32>>(std::vector<VectorBatch32>{{"f", {1.5f}}});
         });
       },
       "", ErrShardFloat32Unsupported},
      {"checked page", {Cap::kCheckedPage},
       [](ShardedService& s) { return s.ListVectorsPageChecked({.limit = 5}).error(); }, "ListVectorsPageChecked",
       {}},
      {"page", {}, [](ShardedService& s) { return s.ListVectorsPageChecked({.limit = 5}).error(); },
       "ListVectorsPage", {}},
      {"checkpoint", {Cap::kCheckpoint}, [](ShardedService& s) { return s.Checkpoint(); }, "Checkpoint", {}},
  };
  // Every case is checked against this whole list: its own call must have happened once and every
  // other named call not at all, so an empty call means none of these reached the shard.
  const std::vector<std::string> named = {"Search", "SearchFiltered", "SearchFilteredMetric", "SearchStructured",
                                          "WarmMetricANN", "AddVector", "AddVectorsWithMetadata",
                                          "AddVectorWithMetadata", "AddVectors32", "ListVectorsPage",
                                          "ListVectorsPageChecked", "Checkpoint"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps call counts at zero, and the stored vector gives searches and
    // pages something to return.
    auto shard = std::make_shared<FakeShard>(c.caps);
    shard->Put("stored", {1});
    // With one shard, every ID routes to it, so the counts below see every shard call the
    // operation made.
    auto layout = ModuloOver({shard});
    Error err = c.op(*layout);
    if (c.want.ok()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.Is(c.want)) << err.message();
    }
    // Catches both a missing fallback and a double call, such as a plain Search made after
    // SearchFilteredMetric.
    for (const std::string& call : named) EXPECT_EQ(shard->Count(call), call == c.call ? 1 : 0) << call;
  }
}

// The shard offers only filtered-metric search, so the layout must filter results itself: apple
// has no note, berry is blue, and cherry's "sweet" matches the padded, upper-case "  SWEET ",
// showing the text query is trimmed and compared without case.
TEST(ShardedServiceTest, StructuredSearchByMetricAppliesTheFilterItself) {
  auto shard = std::make_shared<FakeShard>(ServiceCapabilities{Cap::kFilteredMetric});
  shard->Put("apple", {1}, {{"colour", "red"}});
  shard->Put("berry", {1.1}, {{"colour", "blue"}, {"note", "Sweet"}});
  shard->Put("cherry", {1.2}, {{"colour", "red"}, {"note", "sweet"}});
  auto layout = ModuloOver({shard});
  StructuredFilter f;
  f.metadata = {{"colour", "red"}};
  f.text_query = "  SWEET ";
  auto got = layout->SearchStructured({1}, 5, f, "l2");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, "cherry");
}

TEST(ShardedServiceTest, MergeKeepsEachIDOnceNearestFirst) {
  using Hits = std::vector<SearchResult>;
  auto ids = [](const Hits& hits) {
    std::vector<std::string> out;
    for (const SearchResult& h : hits) out.push_back(h.id + "@" + std::to_string(h.distance).substr(0, 3));
    return out;
  };
  // Traced cases: "B" (byte 0x42) sorts before "a" and "b" at equal distance; the duplicate "a" at
  // 1 and 2 is kept once at 1 and does not use up k=3, so b and c follow; k of 0 or less returns
  // every distinct ID.
  struct Case {
    std::string name;
    std::vector<Hits> groups;
    int64_t k;
    std::vector<std::string> want;
  } cases[] = {
      {"one ID at its smallest distance", {{{"x", 0.5}}, {{"x", 0.2}}}, 5, {"x@0.2"}},
      {"ties by ID byte-wise", {{{"b", 1}, {"B", 1}}, {{"a", 1}}}, 5, {"B@1.0", "a@1.0", "b@1.0"}},
      {"k of three over three shards", {{{"a", 1}, {"b", 4}, {"c", 7}}, {{"d", 2}, {"e", 5}, {"f", 8}},
                                         {{"g", 3}, {"h", 6}, {"i", 9}}},
       3, {"a@1.0", "d@2.0", "g@3.0"}},
      {"a duplicate does not use up k", {{{"a", 1}, {"b", 3}}, {{"a", 2}, {"c", 4}}}, 3, {"a@1.0", "b@3.0", "c@4.0"}},
      {"k of 0 takes all", {{{"a", 2}}, {{"b", 1}, {"a", 3}}}, 0, {"b@1.0", "a@2.0"}},
      {"negative k takes all", {{{"a", 2}}, {{"b", 1}}}, -1, {"b@1.0", "a@2.0"}},
      {"nothing", {{}, {}}, 3, {}},
  };
  // The merge is called directly on per-shard hit groups, with no layout or shards involved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(MergeSearchResults(c.groups, c.k)), c.want);
  }
}

TEST(ShardedServiceTest, SearchAsksEveryShardAndMerges) {
  auto fakes = Fakes(3);
  auto layout = ModuloOver(fakes);
  // Each vN goes to its routed shard with the value N, so the twelve vectors are spread over all
  // three fakes.
  for (int n = 0; n < 12; n++) {
    const std::string id = "v" + std::to_string(n);
    fakes[layout->ShardForID(id)]->Put(id, {double(n)});
  }
  // From 4.2 the distances are v4 0.2, v5 0.8 and v3 1.2, next v6 at 1.8, so the top three must be
  // gathered across shards.
  auto got = layout->Search({4.2}, 3);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "v4");
  EXPECT_EQ((*got)[1].id, "v5");
  EXPECT_EQ((*got)[2].id, "v3");
  // A shard's input error comes back, found by identity; no partial answer.
  EXPECT_TRUE(layout->Search({1}, 0).error().Is(ErrInvalidK));
  // One failing shard fails the whole search; Is matches the injected error by identity, not by
  // text.
  fakes[1]->search_error = Error::New(ErrorCode::kIOError, "read failed");
  auto failed = layout->Search({4.2}, 3);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(fakes[1]->search_error));
}

TEST(ShardedServiceTest, BatchSearchMergesPerQueryAndNamesUnnamedQueries) {
  auto fakes = Fakes(2);
  auto layout = ModuloOver(fakes);
  for (int n = 0; n < 8; n++) {
    const std::string id = "v" + std::to_string(n);
    fakes[layout->ShardForID(id)]->Put(id, {double(n)});
  }
  // The first query, at 0 with k 2, expects v0 and v1; the unnamed one, at 7 with k 1, expects v7.
  auto got = layout->SearchBatch({{"first", {0}, {}, 2}, {"", {7}, {}, 1}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "first");
  ASSERT_EQ((*got)[0].results.size(), 2u);
  EXPECT_EQ((*got)[0].results[0].id, "v0");
  EXPECT_EQ((*got)[0].results[1].id, "v1");
  EXPECT_EQ((*got)[1].id, "query-1");  // the first shard's name for it
  ASSERT_EQ((*got)[1].results.size(), 1u);
  EXPECT_EQ((*got)[1].results[0].id, "v7");
  // An empty batch is refused as invalid values rather than answered with an empty list.
  EXPECT_TRUE(layout->SearchBatch({}).error().Is(ErrInvalidValues));
  // A failure on one shard fails the batch, carrying that shard's own error.
  fakes[0]->search_error = Error::New(ErrorCode::kIOError, "batch failed");
  EXPECT_TRUE(layout->SearchBatch({{"q", {0}, {}, 1}}).error().Is(fakes[0]->search_error));
}

TEST(ShardedServiceTest, RoutedCallsReachTheOwningShardOnly) {
  auto fakes = Fakes(3);
  auto layout = ModuloOver(fakes);
  // IDOn gives an ID with the prefix that routes to shard 2, so the checks below can tell which
  // fake received the write.
  const std::string id = IDOn(*layout, 2, "doc-");
  ASSERT_TRUE(layout->AddVector(id, {1, 2}).ok());
  EXPECT_TRUE(fakes[2]->Has(id));
  EXPECT_FALSE(fakes[0]->Has(id) || fakes[1]->Has(id));
  auto got = layout->GetVector(id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->values, (std::vector<double>{1, 2}));
  EXPECT_TRUE(layout->AddVector(id, {3}).Is(index::ErrVectorExists));  // the shard's answer unchanged
  EXPECT_TRUE(layout->DeleteVector(id).ok());
  EXPECT_TRUE(layout->GetVector(id).error().Is(index::ErrVectorNotFound));
  // Reads are routed too: the two shards that do not own the ID never saw a GetVector.
  EXPECT_EQ(fakes[0]->Count("GetVector") + fakes[1]->Count("GetVector"), 0);
}

TEST(ShardedServiceTest, RefusesInputWithoutAskingTheShards) {
  // A layout over no shards: writes, searches and streams are refused with ErrNoShardsConfigured,
  // while reads and deletes answer not found.
  auto none = ModuloOver({});
  EXPECT_TRUE(none->AddVector("a", {1}).Is(ErrNoShardsConfigured));
  EXPECT_TRUE(none->AddVectorWithMetadata("a", {1}, {{"k", "v"}}).Is(ErrNoShardsConfigured));
  EXPECT_TRUE(none->GetVector("a").error().Is(index::ErrVectorNotFound));
  EXPECT_TRUE(none->DeleteVector("a").Is(index::ErrVectorNotFound));
  EXPECT_TRUE(none->AddVectors({{"a", {1}, {}}}).Is(ErrNoShardsConfigured));
  EXPECT_TRUE(none->Search({1}, 1).error().Is(ErrNoShardsConfigured));
  // The stream source is pulled exactly once before the refusal, so a source that never ends does
  // not loop.
  int pulls = 0;
  EXPECT_TRUE(none->AddVectorsStream32([&]() -> Result<std::optional<std::vector<VectorBatch32>>> {
                    pulls++;
                    return std::optional<std::vector<VectorBatch32>>(std::vector<VectorBatch32>{{"a", {1}}});
                  })
                  .Is(ErrNoShardsConfigured));
  EXPECT_EQ(pulls, 1);

  auto fakes = Fakes(2);
  auto layout = ModuloOver(fakes);
  // Over real fakes, an empty batch and a null stream source are refused as invalid values.
  EXPECT_TRUE(layout->AddVectors({}).Is(ErrInvalidValues));
  EXPECT_TRUE(layout->AddVectorsStream(nullptr).Is(ErrInvalidValues));
  EXPECT_TRUE(layout->AddVectorsStream32(nullptr).Is(ErrInvalidValues));
  // Two vectors with a metadata list of one entry is refused, with both counts named in the
  // message.
  Error mismatch = layout->AddVectorsWithMetadata({{"a", {1}, {}}, {"b", {1}, {}}}, {{}});
  EXPECT_EQ(mismatch.message(), "metadata count 1 does not match vector count 2");
  // None of the refusals above reached a shard: every fake's call log is empty.
  for (const auto& f : fakes) EXPECT_TRUE(f->calls.empty());
}

// A request every shard would refuse alike is refused once, before any
// shard is asked; a refusal the shards share (their own limit) comes back
// once, while different ones are all reported.
TEST(ShardedServiceTest, ARequestErrorComesBackOnce) {
  // All three fakes offer every search kind, so each refusal below comes from input checks, not
  // from a missing capability.
  const ServiceCapabilities all{Cap::kFiltered, Cap::kFilteredMetric, Cap::kStructured};
  auto fakes = Fakes(3, all);
  auto layout = ModuloOver(fakes);
  const VectorFilter any = [](const VectorView&) { return true; };
  const struct {
    const char* name;
    std::function<Error()> call;
    Error want;
  } refused[] = {
      {"search k 0", [&] { return layout->Search({1}, 0).error(); }, ErrInvalidK},
      {"search k -1", [&] { return layout->Search({1}, -1).error(); }, ErrInvalidK},
      {"search no values", [&] { return layout->Search({}, 3).error(); }, ErrInvalidValues},
      {"filtered", [&] { return layout->SearchFiltered({1}, 0, any).error(); }, ErrInvalidK},
      {"by metric", [&] { return layout->SearchFilteredMetric({1}, 0, any, "cosine").error(); }, ErrInvalidK},
      {"structured", [&] { return layout->SearchStructured({1}, 0, {}, "l2").error(); }, ErrInvalidK},
      {"batch", [&] { return layout->SearchBatch({{"q", {1}, {}, 2}, {"r", {1}, {}, 0}}).error(); }, ErrInvalidK},
      {"batch no values", [&] { return layout->SearchBatch({{"q", {}, {}, 2}}).error(); }, ErrInvalidValues},
      {"batch add blank ID", [&] { return layout->AddVectors({{IDOn(*layout, 0, "a"), {1}, {}}, {" ", {2}, {}}}); },
       ErrInvalidID},
      {"batch add no values", [&] { return layout->AddVectors({{IDOn(*layout, 0, "a"), {1}, {}}, {IDOn(*layout, 1, "b"), {}, {}}}); },
       ErrInvalidValues},
      {"batch add infinite", [&] { return layout->AddVectors({{IDOn(*layout, 0, "a"), {1}, {}}, {IDOn(*layout, 1, "b"), {1e300}, {}}}); },
       ErrValuesNotFinite},
  };
  // EXPECT_EQ requires the very sentinel error, not one that merely wraps it.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    EXPECT_EQ(err, c.want) << err.message();
  }
  // Each refusal happened before any shard was asked.
  for (const auto& f : fakes) EXPECT_TRUE(f->calls.empty());

  // The shards' own limit, each its own error with one text.
  for (const auto& f : fakes) f->search_error = Error::New(ErrorCode::kInvalidArgument, "k exceeds configured max (5)");
  // Three distinct errors with one text collapse to a single message, and the result still matches
  // shard 0's error by Is.
  Error err = layout->Search({1}, 6).error();
  EXPECT_EQ(err.message(), "k exceeds configured max (5)");
  EXPECT_TRUE(err.Is(fakes[0]->search_error));
  err = layout->SearchBatch({{"q", {1}, {}, 6}}).error();
  EXPECT_EQ(err.message(), "k exceeds configured max (5)");
  // Once one shard fails differently, two members remain: the shared text once plus shard 2's own
  // error.
  fakes[2]->search_error = Error::New(ErrorCode::kIOError, "shard 2 is gone");
  err = layout->Search({1}, 6).error();
  EXPECT_EQ(err.Members().size(), 2u) << err.message();
  EXPECT_TRUE(err.Is(fakes[2]->search_error));
}

TEST(ShardedServiceTest, BatchAddSplitsByShardAndMetadata) {
  // Both fakes take metadata batches; a is on shard 0, and b and c are on shard 1.
  auto fakes = Fakes(2, {Cap::kBatchMetadataIngest});
  auto layout = ModuloOver(fakes);
  const std::string a = IDOn(*layout, 0, "a"), b = IDOn(*layout, 1, "b"), c = IDOn(*layout, 1, "c");
  // The metadata list lines up with the vectors by position, so b gets {"k","b"} in place of its
  // inline {"old","x"}.
  ASSERT_TRUE(layout->AddVectorsWithMetadata({{a, {1}, {}}, {b, {2}, {{"old", "x"}}}, {c, {3}, {}}},
                                             {{}, {{"k", "b"}}, {}})
                  .ok());
  EXPECT_EQ(fakes[0]->At(a).metadata, Metadata{});
  EXPECT_EQ(fakes[1]->At(b).metadata, (Metadata{{"k", "b"}}));  // replaced by the list's entry
  EXPECT_TRUE(fakes[1]->Has(c));
  // Shard 0 holds only a, which has no metadata, so it gets a plain AddVectors; shard 1 gets one
  // call of each kind, c plain and b with metadata.
  EXPECT_EQ(fakes[0]->Count("AddVectors"), 1);
  EXPECT_EQ(fakes[0]->Count("AddVectorsWithMetadata"), 0);  // nothing with metadata there
  EXPECT_EQ(fakes[1]->Count("AddVectors"), 1);
  EXPECT_EQ(fakes[1]->Count("AddVectorsWithMetadata"), 1);
}

TEST(ShardedServiceTest, StreamsWriteBatchByBatchAndKeepWhatWasWritten) {
  auto fakes = Fakes(2);
  auto layout = ModuloOver(fakes);
  const Error source_failed = Error::New(ErrorCode::kIOError, "connection reset");
  int pulls = 0;
  // Pull 0 yields s1 and s2, pull 1 an empty batch that is skipped, pull 2 yields s3, and pull 3
  // the source error.
  Error err = layout->AddVectorsStream([&]() -> Result<std::optional<std::vector<index::Vector>>> {
    switch (pulls++) {
      case 0:
        return std::optional<std::vector<index::Vector>>(std::vector<index::Vector>{{"s1", {1}, {}}, {"s2", {2}, {}}});
      case 1:
        return std::optional<std::vector<index::Vector>>(std::vector<index::Vector>{});  // passed over
      case 2:
        return std::optional<std::vector<index::Vector>>(std::vector<index::Vector>{{"s3", {3}, {}}});
      default:
        return source_failed;
    }
  });
  // The source's error comes back unchanged, and the three vectors already written stay stored.
  EXPECT_EQ(err, source_failed);
  EXPECT_EQ(layout->ListVectors().size(), 3u);
}

TEST(ShardedServiceTest, ListingsAreSortedWithTheirMetadata) {
  struct Case {
    std::string name;
    ServiceCapabilities caps;
    std::string read_call;
  } cases[] = {
      {"batch read", {Cap::kMetadataBatchRead, Cap::kMetadataRead}, "VectorMetadataBatch"},
      {"one by one", {Cap::kMetadataRead}, "VectorMetadata"},
      {"no reads", {}, ""},
  };
  // The same listing runs with batch metadata reads, single reads, or none; read_call names the
  // shard call expected to fetch metadata.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fakes = Fakes(2, c.caps);
    auto layout = ModuloOver(fakes);
    // IDs are put out of order, and the listing must still come back as a, b, c, d.
    for (const char* id : {"d", "a", "c", "b"}) fakes[layout->ShardForID(id)]->Put(id, {1}, {{"name", id}});
    std::vector<index::Vector> all = layout->ListVectors();
    ASSERT_EQ(all.size(), 4u);
    for (size_t i = 0; i < all.size(); i++) {
      EXPECT_EQ(all[i].id, std::string(1, static_cast<char>('a' + i)));
      // With no metadata read capability, listings carry empty metadata instead of failing.
      EXPECT_EQ(all[i].metadata, c.read_call.empty() ? Metadata{} : (Metadata{{"name", all[i].id}}));
    }
    auto page = layout->ListVectorsPageChecked({.limit = 10});
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->vectors.size(), 4u);
    EXPECT_EQ(page->vectors[0].metadata, c.read_call.empty() ? Metadata{} : (Metadata{{"name", "a"}}));
    // An ID-only page reads no metadata.
    int reads = c.read_call.empty() ? 0 : fakes[0]->Count(c.read_call) + fakes[1]->Count(c.read_call);
    // The read count taken just before must not grow, because an ids_only page fetches no
    // metadata.
    ASSERT_TRUE(layout->ListVectorsPageChecked({.limit = 10, .ids_only = true}).ok());
    if (!c.read_call.empty()) {
      EXPECT_EQ(fakes[0]->Count(c.read_call) + fakes[1]->Count(c.read_call), reads);
    }
  }
}

TEST(ShardedServiceTest, PagesFollowTheirCursorAcrossShards) {
  auto fakes = Fakes(2);
  auto layout = ModuloOver(fakes);
  // a and c route to shard 0, b and d to shard 1.
  ASSERT_EQ(layout->ShardForID("a"), 0);
  ASSERT_EQ(layout->ShardForID("c"), 0);
  ASSERT_EQ(layout->ShardForID("b"), 1);
  ASSERT_EQ(layout->ShardForID("d"), 1);
  for (const char* id : {"a", "b", "c", "d"}) fakes[layout->ShardForID(id)]->Put(id, {1});
  auto first = layout->ListVectorsPageChecked({.limit = 2});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->vectors.size(), 2u);
  EXPECT_EQ(first->vectors[0].id, "a");
  EXPECT_EQ(first->vectors[1].id, "b");
  EXPECT_EQ(first->next_cursor, "b");
  // Resuming after "b" must skip a and b on both shards, leaving c from shard 0 and d from shard
  // 1.
  auto second = layout->ListVectorsPageChecked({.after_id = "b", .limit = 2});
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->vectors.size(), 2u);
  EXPECT_EQ(second->vectors[0].id, "c");
  EXPECT_EQ(second->vectors[1].id, "d");
  EXPECT_EQ(second->next_cursor, "");
  // A limit of 0 or less is an empty page without asking.
  auto empty = layout->ListVectorsPageChecked({.limit = 0});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->vectors.empty());
  // Shard 0 was asked once for each of the two real pages, so the limit-0 request reached no
  // shard.
  EXPECT_EQ(fakes[0]->Count("ListVectorsPage"), 2);
}

TEST(ShardedServiceTest, StatsSumTheShards) {
  auto fakes = Fakes(2);
  // The expected sums trace as follows: term is the larger (3, 5 → 5); requests 10+32=42, disk
  // records 7+8=15 and ANN nodes 4+6=10 are summed.
  fakes[0]->stats.replication_term = 3;
  fakes[1]->stats.replication_term = 5;
  fakes[0]->stats.search_requests_total = 10;
  fakes[1]->stats.search_requests_total = 32;
  fakes[0]->stats.disk_records = 7;
  fakes[1]->stats.disk_records = 8;
  fakes[0]->stats.ann_nodes = 4;
  fakes[1]->stats.ann_nodes = 6;
  fakes[0]->stats.ann_checkpoint_loaded = true;
  fakes[1]->stats.ann_checkpoint_loaded = false;
  fakes[0]->stats.ann_profile = "fast";
  fakes[1]->stats.ann_profile = "quality";
  fakes[0]->stats.ann_m = 8;
  fakes[1]->stats.ann_m = 32;
  fakes[0]->stats.ann_vector_bytes = 100;  // left at zero
  fakes[1]->stats.disk_compaction_active = true;
  auto layout = ModuloOver(fakes);
  ServiceStats s = layout->Stats();
  EXPECT_EQ(s.shard_count, 2);
  EXPECT_EQ(s.replication_term, 5u);
  EXPECT_EQ(s.search_requests_total, 42u);
  EXPECT_EQ(s.disk_records, 15u);
  EXPECT_EQ(s.ann_nodes, 10);
  EXPECT_FALSE(s.ann_checkpoint_loaded);
  // Profile "fast" and m 8 match shard 0's values, not shard 1's.
  EXPECT_EQ(s.ann_profile, "fast");
  EXPECT_EQ(s.ann_m, 8);
  EXPECT_EQ(s.ann_vector_bytes, 0u);
  // Only shard 1 compacting still yields false for the layout.
  EXPECT_FALSE(s.disk_compaction_active);

  fakes[1]->stats.ann_checkpoint_loaded = true;
  EXPECT_TRUE(layout->Stats().ann_checkpoint_loaded);
  // With no shards, the checkpoint flag is false and the shard count is 0.
  EXPECT_FALSE(ModuloOver({})->Stats().ann_checkpoint_loaded);
  EXPECT_EQ(ModuloOver({})->Stats().shard_count, 0);
}

TEST(ShardedServiceTest, HealthReportsEveryFailingShard) {
  auto fakes = Fakes(3);
  auto layout = ModuloOver(fakes);
  EXPECT_TRUE(layout->PersistenceHealth().ok());
  EXPECT_TRUE(layout->Health().ok());
  fakes[2]->persistence_health = Error::New(ErrorCode::kIOError, "snapshot: disk full");
  fakes[0]->store_health = Error::New(ErrorCode::kIOError, "vectors: read-only");
  // Only shard 2 fails persistence, so the layout's persistence health is that very error.
  EXPECT_EQ(layout->PersistenceHealth(), fakes[2]->persistence_health);
  Error health = layout->Health();
  EXPECT_TRUE(health.Is(fakes[0]->store_health));
  EXPECT_TRUE(health.Is(fakes[2]->persistence_health));
  // Health joins every failure with a newline, store health as given and persistence prefixed
  // "persistence is failing: ", and still matches each source error by Is.
  EXPECT_EQ(health.message(), "vectors: read-only\npersistence is failing: snapshot: disk full");
}

}  // namespace
}  // namespace brindlow::core
