// Construction, ingest with its rollback, and search.
#include <cmath>
#include <limits>
#include <random>

#include "base/file_util.h"
#include "core/storage/startup_trace.h"
#include "index/ann/graph/graph_index.h"
#include "index/index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyANN;
using testing::SpyPersistence;
using testing::SpyStore;
using testing::TempDir;

// ---- construction -------------------------------------------------------------

TEST(ServiceConstruction, ProfilesAndTheOptionsThatOverrideThem) {
  // Each row gives a profile name and the options passed with it, then the m, ef_construction,
  // ef_search and metric that ApplyANNProfile should return and the name NormalizeANNProfile
  // should give.
  struct Case {
    std::string profile;
    ann::Options given;
    int m, efc, efs;
    std::string metric;
    std::string normalised;
  };
  // Under "quality" the given m of 48 replaces the profile's own, while the row expects an empty
  // metric even though cosine was given; only the "custom" row expects the given metric back.
  ann::Options m48;
  m48.m = 48;
  m48.metric = "cosine";
  ann::Options custom;
  custom.m = 5, custom.ef_construction = 6, custom.ef_search = 7, custom.metric = "cosine";
  ann::Options efs_only;
  efs_only.ef_search = 200;
  // Unknown names such as "turbo", and the empty name, fall back to balanced (16, 64, 64).
  // Surrounding spaces and letter case are ignored, so "  QUALITY " normalises to "quality".
  // "Fast" with ef_search 200 keeps the fast m 8 and ef_construction 32 but searches with 200.
  const Case cases[] = {
      {"  QUALITY ", m48, 48, 128, 128, "", "quality"},
      {"custom", custom, 5, 6, 7, "cosine", "custom"},
      {"turbo", {}, 16, 64, 64, "", "balanced"},
      {"", {}, 16, 64, 64, "", "balanced"},
      {"Fast", efs_only, 8, 32, 200, "", "fast"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels each failure with the row's raw profile text, spaces included.
    SCOPED_TRACE(c.profile);
    ann::Options got = ApplyANNProfile(c.profile, c.given);
    EXPECT_EQ(got.m, c.m);
    EXPECT_EQ(got.ef_construction, c.efc);
    EXPECT_EQ(got.ef_search, c.efs);
    EXPECT_EQ(got.metric, c.metric);
    EXPECT_EQ(NormalizeANNProfile(c.profile), c.normalised);
  }
  // Fields the profile does not set, here the seed and two boolean switches, pass through
  // ApplyANNProfile unchanged.
  ann::Options seeded;
  seeded.seed = 7, seeded.diversified_pruning = true, seeded.segment_routing = true;
  ann::Options got = ApplyANNProfile("balanced", seeded);
  EXPECT_EQ(got.seed, 7);
  EXPECT_TRUE(got.diversified_pruning);
  EXPECT_TRUE(got.segment_routing);

  // Search modes are trimmed and lowercased. Only "ann" names the approximate mode; anything else,
  // "approximate" and the empty string included, becomes "exact".
  EXPECT_EQ(NormalizeSearchMode(" ANN "), "ann");
  EXPECT_EQ(NormalizeSearchMode("approximate"), "exact");
  EXPECT_EQ(NormalizeSearchMode(""), "exact");
}

// Opening replaces out-of-range settings, and Stats reports the values in effect rather than the
// ones passed in.
TEST(ServiceConstruction, SettingsAreNormalisedAndReported) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.ann_profile = "turbo";
  // A negative sample rate is raised to 0; the second service below shows 250 lowered to 100, so
  // the rate stays within 0..100.
  o.ann_eval_sample_rate = -5;
  // With max_k 0 the ANN result buffer is sized 64, while the max_k of 10 further down gives 10.
  o.max_k = 0;
  auto s = MustOpen(o);
  EXPECT_EQ(Internals(*s).settings().ann_eval_sample_rate, 0);
  EXPECT_EQ(Internals(*s).search().ann_result_buffer_capacity(), 64u);
  ServiceStats st = s->Stats();
  EXPECT_EQ(st.shard_count, 1);
  // The unknown profile "turbo" is reported under its normalised name, with the balanced numbers
  // below.
  EXPECT_EQ(st.ann_profile, "balanced");
  EXPECT_EQ(st.ann_m, 16);
  EXPECT_EQ(st.ann_ef_construction, 64);
  EXPECT_EQ(st.ann_ef_search, 64);
  EXPECT_EQ(st.ann_segments, 0);
  EXPECT_EQ(st.search_requests_total, 0u);
  EXPECT_TRUE(st.ann_diversified_pruning);  // on by default

  TempDir dir2;
  o = SmallOptions(dir2);
  o.ann_eval_sample_rate = 250;
  o.max_k = 10;
  // Turning diversified pruning off in the given ANN options reaches both the stored settings and
  // Stats.
  o.ann_options.diversified_pruning = false;
  s = MustOpen(o);
  EXPECT_EQ(Internals(*s).settings().ann_eval_sample_rate, 100);
  EXPECT_FALSE(s->Stats().ann_diversified_pruning);
  EXPECT_FALSE(Internals(*s).settings().ann_options.diversified_pruning);
  EXPECT_EQ(Internals(*s).search().ann_result_buffer_capacity(), 10u);
}

TEST(ServiceConstruction, BuilderFailureLeavesTheGraphIndex) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  int calls = 0;
  // The builder refuses fewer than three vectors, and calls counts every attempt, so the test can
  // see when the service stops asking.
  o.ann_builder = [&](const std::vector<index::Vector>& vs) -> Result<std::shared_ptr<ann::ApproximateIndex>> {
    calls++;
    if (vs.size() < 3) return Error::New(ErrorCode::kFailedPrecondition, "not enough vectors to train");
    return std::shared_ptr<ann::ApproximateIndex>(std::make_shared<SpyANN>());
  };
  auto s = MustOpen(o);
  // Opening an empty store asks the builder with nothing to train on. Its refusal does not fail
  // the open, and the built-in GraphIndex stays current.
  EXPECT_FALSE(Internals(*s).ann().BuilderActive());
  EXPECT_NE(dynamic_cast<ann::GraphIndex*>(Internals(*s).ann().Current().get()), nullptr);
  // Every add tries the builder again until it succeeds.
  ASSERT_TRUE(s->AddVector("a", {1, 2}).ok());
  // One stored vector is still below the builder's threshold, so the graph index remains.
  EXPECT_FALSE(Internals(*s).ann().BuilderActive());
  ASSERT_TRUE(s->AddVectors({{"b", {1, 3}, {}}, {"c", {1, 4}, {}}}).ok());
  // With a, b and c stored the builder gets three vectors and succeeds, and its SpyANN replaces
  // the graph index.
  EXPECT_TRUE(Internals(*s).ann().BuilderActive());
  EXPECT_NE(dynamic_cast<SpyANN*>(Internals(*s).ann().Current().get()), nullptr);
  // Once a builder index is active, a further add makes no builder call.
  int before = calls;
  ASSERT_TRUE(s->AddVector("d", {1, 5}).ok());
  EXPECT_EQ(calls, before);
}

TEST(ServiceConstruction, GoDurationsAndTheStartupTrace) {
  using namespace std::chrono;
  // Durations are printed the way Go's time.Duration prints them. Trailing zeros drop (1500ms is
  // 1.5s), sub-second values use ms, µs or ns, a minute or more splits into h, m and s, and
  // negatives keep their sign.
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "0s"},           {milliseconds(1500), "1.5s"},  {milliseconds(250), "250ms"},
      {seconds(90), "1m30s"},           {hours(2), "2h0m0s"},          {nanoseconds(1234567), "1.234567ms"},
      {microseconds(500), "500µs"},     {nanoseconds(100), "100ns"},   {nanoseconds(-1500000), "-1.5ms"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatGoDuration(d), want);

  TempDir dir;
  // The flag's value is trimmed and matched without case, so "  TRUE " turns the startup trace on.
  // The block below opens a service and destroys it while stderr is being captured.
  setenv("VECTOR_DB_STARTUP_TRACE", "  TRUE ", 1);
  ::testing::internal::CaptureStderr();
  { auto s = MustOpen(SmallOptions(dir)); }
  std::string out = ::testing::internal::GetCapturedStderr();
  // Each phase line must appear, and in this order: store open, state restore, then the service
  // total.
  size_t a = out.find("brindlow startup phase=vector-store-open duration=");
  size_t b = out.find("brindlow startup phase=restore-state duration=");
  size_t c = out.find("brindlow startup phase=service-total duration=");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  // "1" is not taken as on, so the second open of the same directory prints no startup line.
  setenv("VECTOR_DB_STARTUP_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  { auto s = MustOpen(SmallOptions(dir)); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("brindlow startup"), std::string::npos);
  // Clearing the variable keeps the trace off for later tests in the same process.
  unsetenv("VECTOR_DB_STARTUP_TRACE");
}

// ---- validation -----------------------------------------------------------------

TEST(ServiceIngest, ValidationTextsAndLimits) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  // A limit of 4 makes the five-value case too long, while the four values in the last add pass.
  o.max_vector_dim = 4;
  auto s = MustOpen(o);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    index::Vector v;
    Error want;
    std::string text;
  };
  // Each bad vector follows the valid "ok" in the same batch, so the error must come from the bad
  // one. 1e39 is finite as a double but above the largest single precision value, and it is
  // refused with the same text as NaN and infinity.
  const Case cases[] = {
      {"blank id", {"  ", {1}, {}}, ErrInvalidID, "id is required"},
      {"no values", {"a", {}, {}}, ErrInvalidValues, "values are required"},
      {"too long", {"a", {1, 2, 3, 4, 5}, {}}, ErrVectorDimTooHigh, "vector dimension exceeds configured max (4)"},
      {"nan", {"a", {1, std::nan("")}, {}}, ErrValuesNotFinite, "values must be finite"},
      {"inf", {"a", {-inf}, {}}, ErrValuesNotFinite, "values must be finite"},
      {"float overflow", {"a", {1e39}, {}}, ErrValuesNotFinite, "values must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = s->AddVectors({{"ok", {1}, {}}, c.v});
    EXPECT_TRUE(err.Is(c.want)) << err.message();
    EXPECT_EQ(err.message(), c.text);
  }
  // An empty batch is refused as having no values.
  EXPECT_TRUE(s->AddVectors({}).Is(ErrInvalidValues));
  // Nothing from the refused batches was stored, "ok" included.
  EXPECT_EQ(s->ListVectors().size(), 0u);
  // The largest value single precision holds, and exactly the limit, pass.
  ASSERT_TRUE(s->AddVector("a", {3.4028234663852886e38, 1, 2, 3}).ok());
  // A second add under an existing ID is refused rather than replacing the first.
  EXPECT_TRUE(s->AddVector("a", {1}).Is(index::ErrVectorExists));
}

// A batch refused anywhere leaves nothing behind, the log included: the
// first bad vector names the error, in batch order, and the log holds only
// the batches that went in, byte for byte.
TEST(ServiceIngest, RefusedBatchesLeaveTheLogAsItWas) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.max_vector_dim = 4;
  auto s = MustOpen(o);
  ASSERT_TRUE(s->AddVectors({{"a<1>", {static_cast<double>(0.1f), -0.0, 1e-7, 255}, {}}}).ok());
  // A batch of two is logged as a batch line with its count, then one upsert per vector, whereas
  // the single vector above has no batch line. 1e20 is written as its exact integer text, and the
  // quote and U+2028 in the ID are escaped.
  ASSERT_TRUE(
      s->AddVectors({{"b", {1e20, -2.5, 0, 1}, {}}, {"c\"\u2028", {123.45, 9007199254740991.0, 1, 2}, {}}}).ok());
  const std::string log =
      "{\"op\":\"upsert\",\"id\":\"a\\u003c1\\u003e\",\"values\":[0.10000000149011612,-0,1e-7,255]}\n"
      "{\"op\":\"batch\",\"count\":2}\n"
      "{\"op\":\"upsert\",\"id\":\"b\",\"values\":[100000000000000000000,-2.5,0,1]}\n"
      "{\"op\":\"upsert\",\"id\":\"c\\\"\\u2028\",\"values\":[123.45,9007199254740991,1,2]}\n";
  std::string text;
  // ReadFile reads the whole log so it can be compared byte for byte with the expected text.
  ASSERT_TRUE(ReadFile(o.wal_path, &text).ok());
  EXPECT_EQ(text, log);

  struct Case {
    std::string name;
    std::vector<index::Vector> batch;
    std::string message;
  };
  // Every batch opens with the valid "d", so a kept prefix would show up as a stored "d". In the
  // second batch the bad vector has both a blank ID and a NaN, with a too-long vector after it;
  // the message names the ID, so the first bad vector decides, and its ID is checked before its
  // values.
  const Case cases[] = {
      {"values not finite in the middle",
       {{"d", {1, 1, 1, 1}, {}}, {"e", {1, std::nan(""), 1, 1}, {}}, {"f", {1, 1, 1, 1}, {}}},
       "values must be finite"},
      {"the first bad vector names the error",
       {{"d", {1, 1, 1, 1}, {}}, {" ", {std::nan("")}, {}}, {"f", {1, 2, 3, 4, 5}, {}}},
       "id is required"},
      {"too long after a good one", {{"d", {1, 1, 1, 1}, {}}, {"f", {1, 2, 3, 4, 5}, {}}, {"g", {}, {}}},
       "vector dimension exceeds configured max (4)"},
      {"an existing ID in the middle", {{"d", {1, 1, 1, 1}, {}}, {"b", {3, 3, 3, 3}, {}}, {"f", {1, 1, 1, 1}, {}}},
       "vector with this ID already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = s->AddVectors(c.batch);
    EXPECT_EQ(err.message(), c.message);
    // After each refusal the three earlier vectors remain, and none of the refused batch's new IDs
    // exist.
    EXPECT_EQ(s->ListVectors().size(), 3u);
    for (const char* id : {"d", "e", "f", "g"}) EXPECT_FALSE(s->GetVector(id).ok()) << id;
    // The log is read again on each pass to show that a refused batch wrote nothing.
    ASSERT_TRUE(ReadFile(o.wal_path, &text).ok());
    EXPECT_EQ(text, log);
  }
  // The earlier version of a refused existing ID stays.
  EXPECT_EQ(s->GetVector("b")->values, (std::vector<double>{static_cast<double>(1e20f), -2.5, 0, 1}));
}

// A prepared batch is written as AddVectors and AddVectorsWithMetadata
// write it, the log byte for byte, and refused as they refuse it. A batch
// prepared by another service is checked again, against the limits of the
// one that writes it.
TEST(ServiceIngest, PreparedBatchesWriteAsTheirCallsDo) {
  using Meta = std::map<std::string, std::string>;
  // plain writes with the direct calls, prepared writes the same batches through PrepareVectors
  // and AddPreparedVectors, and wide has a larger dimension limit.
  TempDir plain_dir, prepared_dir, wide_dir;
  ServiceOptions o = SmallOptions(plain_dir);
  o.max_vector_dim = 4;
  auto plain = MustOpen(o);
  ServiceOptions po = SmallOptions(prepared_dir);
  po.max_vector_dim = 4;
  auto prepared = MustOpen(po);
  // The prepared path is advertised as a capability before it is used.
  ASSERT_TRUE(prepared->Capabilities().Has(ServiceCapability::kPreparedIngest));

  const std::vector<index::Vector> batch = {{"a", {0.1, -0.0, 1e-7, 255}, {}}, {"b", {1e20, -2.5, 0, 1}, {}}};
  const std::vector<index::Vector> tagged = {{"c", {1, 2, 3, 4}, {}}, {"d", {4, 3, 2, 1}, {}}};
  // The first tagged vector carries one key and the second an empty map; untagged batches pass an
  // empty metadata list.
  const std::vector<Meta> tags = {{{"k", "v"}}, {}};
  ASSERT_TRUE(plain->AddVectors(batch).ok());
  ASSERT_TRUE(plain->AddVectorsWithMetadata(tagged, tags).ok());
  // Each batch is prepared and written in the same order plain wrote them, so the two logs should
  // match byte for byte.
  for (const auto& [vectors, metadata] : {std::pair{batch, std::vector<Meta>{}}, std::pair{tagged, tags}}) {
    Result<PreparedVectors> ready = prepared->PrepareVectors(vectors, metadata);
    ASSERT_TRUE(ready.ok()) << ready.error().message();
    ASSERT_TRUE(prepared->AddPreparedVectors(*ready).ok());
  }
  std::string want, got;
  ASSERT_TRUE(ReadFile(o.wal_path, &want).ok());
  ASSERT_TRUE(ReadFile(po.wal_path, &got).ok());
  EXPECT_EQ(got, want);
  // Both paths narrow the values the same way.
  EXPECT_EQ(prepared->GetVector("b")->values, plain->GetVector("b")->values);
  EXPECT_EQ(*prepared->VectorMetadata("c"), (Meta{{"k", "v"}}));

  struct Case {
    std::string name;
    std::vector<index::Vector> vectors;
    std::vector<Meta> metadata;
    std::string message;
  };
  // PrepareVectors refuses with the same texts the direct calls use. A metadata list is either
  // empty or as long as the vectors; one entry for two vectors is refused with both counts in the
  // message.
  const Case refused[] = {
      {"too long after a good one", {{"e", {1, 1, 1, 1}, {}}, {"f", {1, 2, 3, 4, 5}, {}}}, {},
       "vector dimension exceeds configured max (4)"},
      {"not finite", {{"e", {1, 1e39}, {}}}, {}, "values must be finite"},
      {"empty", {}, {}, "values are required"},
      {"metadata of another length", {{"e", {1}, {}}, {"f", {1}, {}}}, {{{"k", "v"}}},
       "metadata count 1 does not match vector count 2"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Result<PreparedVectors> ready = prepared->PrepareVectors(c.vectors, c.metadata);
    ASSERT_FALSE(ready.ok());
    EXPECT_EQ(ready.error().message(), c.message);
  }

  ServiceOptions wo = SmallOptions(wide_dir);
  wo.max_vector_dim = 8;
  auto wide = MustOpen(wo);
  // wide accepts a five-value vector under its limit of 8. Being prepared elsewhere does not
  // exempt the batch: prepared checks it again against its own limit of 4 and refuses it.
  Result<PreparedVectors> elsewhere = wide->PrepareVectors({{"e", {1, 2, 3, 4, 5}, {}}}, {});
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(prepared->AddPreparedVectors(*elsewhere).message(), "vector dimension exceeds configured max (4)");
  EXPECT_FALSE(prepared->GetVector("e").ok());
  // The refused write leaves prepared's log unchanged.
  ASSERT_TRUE(ReadFile(po.wal_path, &got).ok());
  EXPECT_EQ(got, want);
  // The same prepared batch is accepted by the service whose limits it meets.
  ASSERT_TRUE(wide->AddPreparedVectors(*elsewhere).ok());
  EXPECT_TRUE(wide->GetVector("e").ok());
}

// Prepared batches joined into one are written as one call: the log holds
// each batch's text as its own calls would have written it, the restart
// replays them all, and a joined batch is stored whole or not at all.
TEST(ServiceIngest, JoinedPreparedBatchesWriteAsOne) {
  using Meta = std::map<std::string, std::string>;
  TempDir plain_dir, joined_dir, wide_dir;
  ServiceOptions o = SmallOptions(plain_dir);
  o.max_vector_dim = 4;
  auto plain = MustOpen(o);
  ServiceOptions jo = SmallOptions(joined_dir);
  jo.max_vector_dim = 4;
  auto joined = MustOpen(jo);

  const std::vector<index::Vector> first = {{"a", {0.1, -0.0, 1e-7, 255}, {}}, {"b", {1e20, -2.5, 0, 1}, {}}};
  const std::vector<index::Vector> second = {{"c", {1, 2, 3, 4}, {}}, {"x", {4, 3, 2, 1}, {}}, {"d", {5, 5, 5, 5}, {}}};
  // plain writes first and second as two calls; joined prepares both and appends second to first.
  ASSERT_TRUE(plain->AddVectors(first).ok());
  ASSERT_TRUE(plain->AddVectors(second).ok());
  Result<PreparedVectors> ready = joined->PrepareVectors(first, {});
  Result<PreparedVectors> more = joined->PrepareVectors(second, {});
  ASSERT_TRUE(ready.ok() && more.ok());
  // Append moves the second batch's vectors into ready, giving five, first's two followed by
  // second's three.
  ASSERT_TRUE(ready->Append(std::move(*more)).ok());
  ASSERT_EQ(ready->vectors.size(), 5u);
  // A single write of the joined batch gives a log equal to plain's two calls, each part with its
  // own batch line and count.
  ASSERT_TRUE(joined->AddPreparedVectors(*ready).ok());
  std::string want, got;
  ASSERT_TRUE(ReadFile(o.wal_path, &want).ok());
  ASSERT_TRUE(ReadFile(jo.wal_path, &got).ok());
  EXPECT_EQ(got, want);
  // Closing and reopening replays the log, so the counts and values below come from the written
  // text.
  ASSERT_TRUE(joined->Close().ok());
  joined = MustOpen(jo);
  EXPECT_EQ(joined->ListVectors().size(), 5u);
  EXPECT_EQ(joined->GetVector("a")->values, plain->GetVector("a")->values);
  // x and d come from the second part, so the replay restored it along with the first.
  EXPECT_EQ(joined->GetVector("x")->values, (std::vector<double>{4, 3, 2, 1}));
  EXPECT_EQ(joined->GetVector("d")->values, (std::vector<double>{5, 5, 5, 5}));

  // With and without metadata never join; both stay as they were.
  Result<PreparedVectors> tagged = joined->PrepareVectors({{"t", {1, 1, 1, 1}, {}}}, {Meta{{"k", "v"}}});
  Result<PreparedVectors> bare = joined->PrepareVectors({{"u", {2, 2, 2, 2}, {}}}, {});
  ASSERT_TRUE(tagged.ok() && bare.ok());
  // One batch has metadata and the other has none, so Append refuses to join them. Despite the
  // std::move, bare still holds its one vector after the refusal and can be written on its own.
  EXPECT_FALSE(tagged->Append(std::move(*bare)).ok());
  EXPECT_EQ(tagged->vectors.size(), 1u);
  EXPECT_EQ(bare->vectors.size(), 1u);
  ASSERT_TRUE(joined->AddPreparedVectors(*bare).ok());

  // A part prepared by another service is checked again by the writer, and
  // its refusal keeps the whole joined batch out, the log included.
  ServiceOptions wo = SmallOptions(wide_dir);
  wo.max_vector_dim = 8;
  auto wide = MustOpen(wo);
  // own meets joined's limit of 4, while elsewhere was prepared under wide's 8; Append still
  // accepts the join.
  Result<PreparedVectors> own = joined->PrepareVectors({{"e", {1, 1, 1, 1}, {}}}, {});
  Result<PreparedVectors> elsewhere = wide->PrepareVectors({{"f", {1, 2, 3, 4, 5}, {}}}, {});
  ASSERT_TRUE(own.ok() && elsewhere.ok());
  ASSERT_TRUE(own->Append(std::move(*elsewhere)).ok());
  // The log is read before the write so the refusal can be shown to add nothing.
  ASSERT_TRUE(ReadFile(jo.wal_path, &want).ok());
  EXPECT_EQ(joined->AddPreparedVectors(*own).message(), "vector dimension exceeds configured max (4)");
  // e would pass on its own, but it is not stored, since the whole joined batch is refused.
  EXPECT_FALSE(joined->GetVector("e").ok());
  ASSERT_TRUE(ReadFile(jo.wal_path, &got).ok());
  EXPECT_EQ(got, want);
}

// Search applies the same value checks as ingest, plus k between 1 and max_k.
TEST(ServiceSearch, ValidationTextsAndLimits) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.max_vector_dim = 4;
  o.max_k = 10;
  auto s = MustOpen(o);
  ASSERT_TRUE(s->AddVector("a", {1, 2, 3, 4}).ok());
  // A k equal to max_k is allowed, and this is the only search here that gets counted.
  EXPECT_TRUE(s->Search({1, 2, 3, 4}, 10).ok());
  EXPECT_TRUE(s->Search({}, 1).error().Is(ErrInvalidValues));
  EXPECT_TRUE(s->Search({1}, 0).error().Is(ErrInvalidK));
  // 11 exceeds the max_k of 10, and the message includes the limit.
  EXPECT_EQ(s->Search({1}, 11).error().message(), "k exceeds configured max (10)");
  EXPECT_TRUE(s->Search({1}, 11).error().Is(ErrKTooHigh));
  EXPECT_EQ(s->Search({1, 2, 3, 4, 5}, 1).error().message(), "vector dimension exceeds configured max (4)");
  EXPECT_TRUE(s->Search({1, std::nan("")}, 1).error().Is(ErrValuesNotFinite));
  // 1e39 is refused here as it is on ingest.
  EXPECT_TRUE(s->Search({1e39}, 1).error().Is(ErrValuesNotFinite));
  // Refused requests count nothing.
  EXPECT_EQ(s->Stats().search_requests_total, 1u);
}

// ---- rollback ----------------------------------------------------------------------

// The state a failed call must leave untouched.
struct Seen {
  // stored is the store's listing, ann is the spy's live entries keyed by internal ID, and wal is
  // the number of entries the spy persistence holds.
  std::vector<index::Vector> stored;
  std::map<int64_t, std::vector<double>> ann;
  size_t wal = 0;
};

// Each dependency is a spy or a plain instance the test can inspect, wired in through ServiceDeps.
// SetUp stores a and b, so a rollback must keep existing entries as well as remove new ones.
class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.vector_store = store_;
    deps_.ann_index = ann_;
    deps_.id_resolver = resolver_;
    deps_.persistence = persistence_;
    deps_.index = index_;
    s_ = MustOpen(SmallOptions(dir_), deps_);
    ASSERT_TRUE(s_->AddVectors({{"a", {1, 1}, {}}, {"b", {2, 2}, {}}}).ok());
  }
  Seen Now() {
    // live is read under the spy's own mutex.
    std::lock_guard lock(ann_->mu);
    return Seen{store_->ListVectors(), ann_->live, persistence_->wal.size()};
  }
  // Compares position by position, so it relies on the store listing in the same order each time.
  // It also checks that the index view holds the earlier IDs and no more.
  void ExpectUnchanged(const Seen& before) {
    Seen after = Now();
    ASSERT_EQ(after.stored.size(), before.stored.size());
    for (size_t i = 0; i < before.stored.size(); i++) {
      EXPECT_EQ(after.stored[i].id, before.stored[i].id);
      EXPECT_EQ(after.stored[i].values, before.stored[i].values);
    }
    EXPECT_EQ(after.ann, before.ann);
    EXPECT_EQ(after.wal, before.wal);
    EXPECT_EQ(index_->Size(), before.stored.size());
    for (const auto& v : before.stored) EXPECT_TRUE(index_->SearchVector(v.id).ok()) << v.id;
  }

  TempDir dir_;
  std::shared_ptr<SpyStore> store_ = std::make_shared<SpyStore>();
  std::shared_ptr<SpyANN> ann_ = std::make_shared<SpyANN>();
  std::shared_ptr<MemoryIDResolver> resolver_ = std::make_shared<MemoryIDResolver>();
  std::shared_ptr<SpyPersistence> persistence_ = std::make_shared<SpyPersistence>();
  std::shared_ptr<index::Index> index_ = std::make_shared<index::Index>();
  ServiceDeps deps_;
  std::unique_ptr<Service> s_;
};

TEST_F(RollbackTest, EachFailurePointLeavesEveryStructureAsItWas) {
  const std::vector<index::Vector> batch = {{"c", {3, 3}, {}}, {"d", {4, 4}, {}}, {"e", {5, 5}, {}}};
  struct Case {
    std::string name;
    std::function<void()> arm, disarm;
  };
  // The store case fails the upsert. The ANN case arms a failure a few adds ahead, so part of the
  // batch is already in the ANN index and must be taken out. The WAL case fails the log append.
  const Case cases[] = {
      {"store", [&] { store_->fail_upsert = true; }, [&] { store_->fail_upsert = false; }},
      {"ann third insert", [&] { ann_->fail_add_at = ann_->adds + 3; }, [&] { ann_->fail_add_at = -1; }},
      {"wal", [&] { persistence_->fail_append = true; }, [&] { persistence_->fail_append = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen before = Now();
    c.arm();
    EXPECT_FALSE(s_->AddVectors(batch).ok());
    // Each fault is disarmed before the check, so the next case and the final add meet only their
    // own fault.
    c.disarm();
    ExpectUnchanged(before);
  }
  // A duplicate within the batch and an existing ID fail at the index view.
  Seen before = Now();
  // Both batches are refused with ErrVectorExists by the index view, whether the duplicate is
  // inside the batch or already stored.
  EXPECT_TRUE(s_->AddVectors({{"c", {3, 3}, {}}, {"c", {4, 4}, {}}}).Is(index::ErrVectorExists));
  EXPECT_TRUE(s_->AddVectors({{"c", {3, 3}, {}}, {"a", {9, 9}, {}}}).Is(index::ErrVectorExists));
  ExpectUnchanged(before);
  // a keeps its original values after the refused batch that repeated it.
  EXPECT_EQ(*testing::StoredValues(*store_, "a"), (std::vector<double>{1, 1}));
  // The batch goes in once the faults are gone.
  ASSERT_TRUE(s_->AddVectors(batch).ok());
  EXPECT_EQ(store_->ListVectors().size(), 5u);
}

TEST_F(RollbackTest, RollbackNeverAssignsInternalIDs) {
  // With the store failing, c and d never reach the resolver.
  store_->fail_upsert = true;
  EXPECT_FALSE(s_->AddVectors({{"c", {3, 3}, {}}, {"d", {4, 4}, {}}}).ok());
  // The store failed before the ANN stage: no internal ID was taken.
  EXPECT_FALSE(resolver_->LookupExternalID("c")->has_value());
  EXPECT_FALSE(resolver_->LookupExternalID("d")->has_value());
  // The two IDs are a and b from SetUp.
  EXPECT_EQ(resolver_->MemoryStats().ids, 2);
}

// An index view that accepts existing IDs (as a view over the store does):
// the store then replaces, and a rollback must put the earlier version back.
class AcceptingIndex : public index::VectorIndexBase {
 public:
  // Every call succeeds and nothing is ever listed or found, so the service's existence check
  // passes for an ID already in the store.
  Error AddVector(const index::Vector&) override { return {}; }
  Error DeleteVector(std::string_view) override { return {}; }
  std::vector<index::Vector> ListVectors() const override { return {}; }
  Error RangeVectors(absl::FunctionRef<bool(const index::Vector&)>) const override { return {}; }
  // SearchVector always reports not found, so "a" looks new to the service.
  Result<index::Vector> SearchVector(std::string_view) const override { return index::ErrVectorNotFound; }
};

TEST(ServiceIngestRollback, ReplacedVectorsGetTheirEarlierVersionBack) {
  TempDir dir;
  auto store = std::make_shared<SpyStore>();
  auto ann = std::make_shared<SpyANN>();
  auto persistence = std::make_shared<SpyPersistence>();
  ServiceDeps deps;
  deps.index = std::make_shared<AcceptingIndex>();
  deps.vector_store = store;
  deps.ann_index = ann;
  deps.persistence = persistence;
  auto s = MustOpen(SmallOptions(dir), deps);
  ASSERT_TRUE(s->AddVector("a", {1, 1}).ok());
  auto ann_before = ann->live;

  // The batch replaces a in the store and then fails at the log append. Rollback must restore a's
  // {1, 1}, remove b, and leave the ANN entries as they were.
  persistence->fail_append = true;
  EXPECT_FALSE(s->AddVectors({{"a", {9, 9}, {}}, {"b", {2, 2}, {}}}).ok());
  EXPECT_EQ(*testing::StoredValues(*store, "a"), (std::vector<double>{1, 1}));
  EXPECT_FALSE(testing::StoredValues(*store, "b").has_value());
  EXPECT_EQ(ann->live, ann_before);
}

// ---- search ----------------------------------------------------------------------

TEST(ServiceSearch, ExactAnswersEuclideanDistancesInOrder) {
  TempDir dir;
  // The spy index takes vectors of any length; the graph index would not.
  ServiceDeps deps;
  deps.ann_index = std::make_shared<SpyANN>();
  auto s = MustOpen(SmallOptions(dir), deps);
  // An empty store answers with an empty list, not an error.
  EXPECT_TRUE(s->Search({0, 0}, 3)->empty());
  // other-dim has three values against a two-value query and is skipped, so only two results come
  // back even with k 3.
  ASSERT_TRUE(s->AddVectors({{"far", {0, 3}, {}}, {"near", {0, 2}, {}}, {"other-dim", {0, 0, 0}, {}}}).ok());
  auto r = s->Search({0, 0}, 3);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "near");
  EXPECT_DOUBLE_EQ((*r)[0].distance, 2.0);  // squared distance 4
  EXPECT_EQ((*r)[1].id, "far");
  // Results are sorted by ascending distance, so near comes before far although far was added
  // first.
  EXPECT_DOUBLE_EQ((*r)[1].distance, 3.0);
}

TEST(TopKAccumulator, BoundaryTiesKeepTheFirstAndResultsSort) {
  // The accumulator takes squared distances, so 4 comes back as 2.0. With k 1, a second entry at
  // an equal distance does not displace the first.
  TopKAccumulator acc(1);
  acc.Add("first", 4);
  acc.Add("second", 4);
  auto r = acc.Results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, "first");
  EXPECT_DOUBLE_EQ(r[0].distance, 2.0);

  TopKAccumulator raw(3);
  // Of c, x, b, a, d at squared distances 1, 9, 1, 5, 1, the three at 1 fill k 3, and x and a are
  // pushed out. ResultsRaw lists the tied ones by ID, b, c, d, not in arrival order.
  for (auto [id, d] : std::vector<std::pair<std::string, double>>{{"c", 1}, {"x", 9}, {"b", 1}, {"a", 5}, {"d", 1}}) {
    raw.Add(id, d);
  }
  auto rr = raw.ResultsRaw();
  ASSERT_EQ(rr.size(), 3u);
  EXPECT_EQ(rr[0].id, "b");
  EXPECT_EQ(rr[1].id, "c");
  EXPECT_EQ(rr[2].id, "d");
  EXPECT_DOUBLE_EQ(rr[0].distance, 1.0);

  // k 0 keeps nothing.
  TopKAccumulator none(0);
  none.Add("a", 1);
  EXPECT_TRUE(none.Results().empty());
}

class ANNSearchTest : public ::testing::Test {
 protected:
  // A fresh service (own directory and resolver) over ann_ with v0..v19.
  std::unique_ptr<Service> Open(std::function<void(ServiceOptions&)> set = nullptr) {
    // Each Open gets its own directory, kept alive in dirs_ until the fixture ends, and a fresh
    // resolver. ann_ is shared, so tests that need a clean spy replace it before calling Open.
    dirs_.push_back(std::make_unique<TempDir>());
    resolver_ = std::make_shared<MemoryIDResolver>();
    ServiceOptions o = SmallOptions(*dirs_.back());
    o.search_mode = "ann";
    if (set) set(o);
    ServiceDeps deps;
    deps.ann_index = ann_;
    deps.id_resolver = resolver_;
    auto s = MustOpen(o, deps);
    std::vector<index::Vector> vs;
    // v0..v19 lie on the x axis at (i, 0), so the distance from (x, 0) to vi is |x - i|.
    for (int i = 0; i < 20; i++) vs.push_back({"v" + std::to_string(i), {double(i), 0}, {}});
    EXPECT_TRUE(s->AddVectors(vs).ok());
    return s;
  }
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::shared_ptr<SpyANN> ann_ = std::make_shared<SpyANN>();
  std::shared_ptr<MemoryIDResolver> resolver_ = std::make_shared<MemoryIDResolver>();
};

TEST_F(ANNSearchTest, CandidateCounts) {
  struct Case {
    std::string name;
    bool exact;
    int64_t max_k;
    bool adaptive;
    int64_t min_candidates;
    int want;
  };
  // want is the k passed to the index for a search with k 10. An exact index gets 10 and an
  // inexact one 40. Adaptive probing raises the count to min_candidates, bounded by 4 times max_k:
  // 200 becomes 40 when max_k is 10 and stays 200 when it is 100. Adaptive probing also raises an
  // exact index's 10 to 50.
  const Case cases[] = {
      {"exact distances", true, 10, false, 0, 10},
      {"inexact", false, 10, false, 0, 40},
      {"adaptive bounded by 4 maxK", false, 10, true, 200, 40},
      {"adaptive with room", false, 100, true, 200, 200},
      {"adaptive raises exact too", true, 100, true, 50, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh spy per case means asked holds only this case's requests.
    ann_ = std::make_shared<SpyANN>();
    ann_->exact = c.exact;
    auto s = Open([&](ServiceOptions& o) {
      o.max_k = c.max_k;
      o.ann_adaptive = c.adaptive;
      o.ann_min_candidates = c.min_candidates;
    });
    ASSERT_TRUE(s->Search({0, 0}, 10).ok());
    ASSERT_FALSE(ann_->asked.empty());
    EXPECT_EQ(ann_->asked.back().k, c.want);
    // The probing settings reach the index, which uses them when it can.
    EXPECT_EQ(ann_->asked.back().adaptive_probing, c.adaptive);
    EXPECT_EQ(ann_->asked.back().min_candidates, c.min_candidates);
  }
}

TEST_F(ANNSearchTest, InexactCandidatesAreRescoredAgainstStoredValues) {
  ann_->exact = false;
  auto s = Open();
  // The spy's canned answers use internal IDs, so they are looked up through the resolver.
  int64_t v3 = **resolver_->LookupExternalID("v3");
  int64_t v1 = **resolver_->LookupExternalID("v1");
  // The index claims v3 at 0 and v1 at 100. Rescoring against the stored values for the query (1,
  // 0) gives v1 at 0 and v3 at 2, and the order flips.
  ann_->answer = std::vector<ann::Neighbor>{{v3, 0.0}, {v1, 100.0}};
  auto r = s->Search({1, 0}, 2);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "v1");
  EXPECT_DOUBLE_EQ((*r)[0].distance, 0.0);
  EXPECT_EQ((*r)[1].id, "v3");
  EXPECT_DOUBLE_EQ((*r)[1].distance, 2.0);
  EXPECT_EQ(s->Stats().ann_candidates_returned, 2u);
}

TEST_F(ANNSearchTest, FallbackToTheExactScanIsCounted) {
  auto s = Open();
  // An index error: counted, never shown to the caller.
  ann_->search_err = ann::ErrInvalidVectorDim;
  // Query (2, 0) with k 1; the exact scan answers v2.
  auto r = s->Search({2, 0}, 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "v2");
  // The failed search counts one error, one fallback and one exact search, and no hit.
  ServiceStats st = s->Stats();
  EXPECT_EQ(st.ann_search_errors_total, 1u);
  EXPECT_EQ(st.ann_search_fallbacks, 1u);
  EXPECT_EQ(st.exact_searches_total, 1u);
  EXPECT_EQ(st.ann_search_hits_total, 0u);

  // Candidates the resolver does not know: fallback without an error.
  ann_->search_err = Error();
  ann_->answer = std::vector<ann::Neighbor>{{9999, 0.0}};
  r = s->Search({2, 0}, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].id, "v2");
  // The fallback count rises while the error count stays at 1, and both searches count as ANN
  // searches.
  st = s->Stats();
  EXPECT_EQ(st.ann_search_errors_total, 1u);
  EXPECT_EQ(st.ann_search_fallbacks, 2u);
  EXPECT_EQ(st.ann_searches_total, 2u);

  // A hit.
  ann_->answer.reset();
  // With the canned answer cleared, the index's own candidates resolve. The search counts as a
  // hit, and the exact-search total stays at the two fallbacks.
  r = s->Search({2, 0}, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].id, "v2");
  st = s->Stats();
  EXPECT_EQ(st.ann_search_hits_total, 1u);
  EXPECT_EQ(st.exact_searches_total, 2u);
  // Every request counts once, whichever path answered it.
  EXPECT_EQ(st.search_requests_total, 3u);
}

TEST_F(ANNSearchTest, RecallSampling) {
  struct Case {
    int64_t rate;
    int searches;
    uint64_t want_samples;
  };
  // With rate 1 only the searches whose running count is a multiple of 100.
  const Case cases[] = {{100, 5, 5}, {0, 5, 0}, {1, 150, 1}, {50, 100, 50}};
  // The rate is a percentage of searches: 100 samples all 5, 0 samples none, and 50 samples 50 of
  // 100. With rate 1, 150 searches give 1 sample.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    ann_ = std::make_shared<SpyANN>();
    auto s = Open([&](ServiceOptions& o) { o.ann_eval_sample_rate = c.rate; });
    for (int i = 0; i < c.searches; i++) ASSERT_TRUE(s->Search({0, 0}, 5).ok());
    EXPECT_EQ(s->Stats().ann_eval_samples_total, c.want_samples);
  }

  // Three approximate results against ten exact ones compare three.
  ann_ = std::make_shared<SpyANN>();
  auto s = Open([&](ServiceOptions& o) { o.ann_eval_sample_rate = 100; });
  auto id = [&](const char* name) { return **resolver_->LookupExternalID(name); };
  // For the query (0, 0) the exact top ten are v0..v9. The approximate answer has three entries,
  // all among them, so three are compared and three overlap, and v0 first in both gives one top-1
  // match.
  ann_->answer = std::vector<ann::Neighbor>{{id("v0"), 0}, {id("v1"), 1}, {id("v7"), 49}};
  ASSERT_TRUE(s->Search({0, 0}, 10).ok());
  ServiceStats st = s->Stats();
  EXPECT_EQ(st.ann_eval_samples_total, 1u);
  EXPECT_EQ(st.ann_eval_compared_results, 3u);
  EXPECT_EQ(st.ann_eval_overlap_results, 3u);
  EXPECT_EQ(st.ann_eval_top1_matches, 1u);
}

// Default dependencies, so the service's own graph index answers.
TEST(ServiceSearch, GraphIndexAnswersAndRefusesOtherDimensions) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.search_mode = "ann";
  o.max_vector_dim = 16;
  auto s = MustOpen(o);
  EXPECT_TRUE(s->Search({0, 0}, 3)->empty());  // empty store: fallback, empty answer

  // A fixed seed makes the 500 random 16-value vectors the same on every run.
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<index::Vector> vs;
  for (int i = 0; i < 500; i++) {
    index::Vector v{"v" + std::to_string(i), {}, {}};
    for (int d = 0; d < 16; d++) v.values.push_back(u(rng));
    vs.push_back(v);
  }
  ASSERT_TRUE(s->AddVectors(vs).ok());
  // Each stored vector finds itself first at distance 0.
  for (int i = 0; i < 50; i++) {
    auto r = s->Search(vs[i].values, 5);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->empty());
    EXPECT_EQ((*r)[0].id, vs[i].id);
    EXPECT_NEAR((*r)[0].distance, 0.0, 1e-6);
  }
  // The 50 self-queries are hits; the earlier search of the empty store fell back and is not one,
  // hence 51 minus 1.
  EXPECT_EQ(s->Stats().ann_search_hits_total, 51u - 1u);

  // A query of another dimension: the index refuses it, every stored vector
  // is skipped by the scan, the answer is empty without an error.
  uint64_t errors_before = s->Stats().ann_search_errors_total;
  auto r = s->Search({1, 2, 3}, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // The refused query adds exactly one index error.
  EXPECT_EQ(s->Stats().ann_search_errors_total, errors_before + 1);
}

TEST(ServiceSearch, BatchAnswersEachQueryLikeSearch) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));
  std::vector<index::Vector> vs;
  for (int i = 0; i < 30; i++) vs.push_back({"v" + std::to_string(i), {double(i), double(i % 3)}, {}});
  ASSERT_TRUE(s->AddVectors(vs).ok());
  // An empty query list is refused as having no values.
  EXPECT_TRUE(s->SearchBatch({}).error().Is(ErrInvalidValues));

  std::vector<BatchSearchQuery> queries;
  for (int i = 0; i < 11; i++) {
    BatchSearchQuery q;
    q.id = i == 0 ? "  named " : "";
    // Odd queries carry single precision values and even ones double, k cycles through 1..4, and
    // only the first query has an ID.
    if (i % 2) {
      q.values32 = {float(i) + 0.25f, 1};
    } else {
      q.values = {double(i) + 0.25, 1};
    }
    q.k = 1 + i % 4;
    queries.push_back(q);
  }
  queries[5].values32 = {1, 2, 3};  // another dimension: finds nothing
  auto r = s->SearchBatch(queries);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), queries.size());
  // The ID is trimmed, and a blank ID is named "query-" followed by its position.
  EXPECT_EQ((*r)[0].id, "named");
  EXPECT_EQ((*r)[1].id, "query-1");
  EXPECT_TRUE((*r)[5].results.empty());
  for (size_t i = 0; i < queries.size(); i++) {
    if (i == 5) continue;
    // Each answer is checked against a single Search of the same values, widened to double when
    // the query was single precision, by result count and distance.
    std::vector<double> q = queries[i].values.empty()
                                ? std::vector<double>(queries[i].values32.begin(), queries[i].values32.end())
                                : queries[i].values;
    auto single = s->Search(q, queries[i].k);
    ASSERT_TRUE(single.ok());
    ASSERT_EQ(single->size(), (*r)[i].results.size()) << i;
    for (size_t j = 0; j < single->size(); j++) {
      EXPECT_DOUBLE_EQ((*single)[j].distance, (*r)[i].results[j].distance);
    }
  }
  // One query over the limit refuses the whole batch, with the same message Search uses.
  queries[3].k = 11;
  EXPECT_EQ(s->SearchBatch(queries).error().message(), "k exceeds configured max (10)");
}

TEST(ServiceIngest, Float32BatchesAndStreams) {
  TempDir dir;
  auto persistence = std::make_shared<SpyPersistence>();
  ServiceDeps deps;
  deps.persistence = persistence;
  auto s = MustOpen(SmallOptions(dir), deps);
  // An empty single precision batch is accepted, unlike an empty AddVectors batch, while a vector
  // with no values is refused.
  ASSERT_TRUE(s->AddVectors32({}).ok());
  EXPECT_TRUE(s->AddVectors32({{"a", {}}}).Is(ErrInvalidValues));
  ASSERT_TRUE(s->AddVectors32({{"a", {0.5f, 1}}, {"b", {2, 3}}}).ok());
  EXPECT_EQ(persistence->wal.size(), 2u);  // the memory store gets its WAL lines
  // 0.5f and 1 widen to exactly 0.5 and 1.
  EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{0.5, 1}));

  // A stream ends only at an absent batch: empty batches before, between
  // and after full ones are passed over.
  using Batch = std::optional<std::vector<index::Vector>>;
  // The source is called until it returns nullopt, at index 5. "never" after it is not read, and a
  // read past the end would throw from at().
  std::vector<Batch> batches = {std::vector<index::Vector>{},
                                std::vector<index::Vector>{{"c", {1, 1}, {}}, {"d", {2, 2}, {}}},
                                std::vector<index::Vector>{},
                                std::vector<index::Vector>{{"c2", {3, 3}, {}}},
                                std::vector<index::Vector>{},
                                std::nullopt,
                                std::vector<index::Vector>{{"never", {4, 4}, {}}}};
  size_t calls = 0;
  ASSERT_TRUE(s->AddVectorsStream([&]() -> Result<Batch> { return batches.at(calls++); }).ok());
  EXPECT_EQ(calls, 6u);
  // c, d and c2 join a and b for five.
  EXPECT_EQ(s->ListVectors().size(), 5u);
  EXPECT_TRUE(s->GetVector("c2").ok());
  EXPECT_FALSE(s->GetVector("never").ok());
  // The same for single precision.
  using Batch32 = std::optional<std::vector<VectorBatch32>>;
  // Here nullopt sits at index 3, so four calls, and the empty batch between f and g is passed
  // over.
  std::vector<Batch32> batches32 = {std::vector<VectorBatch32>{{"f", {1, 2}}}, std::vector<VectorBatch32>{},
                                    std::vector<VectorBatch32>{{"g", {3, 4}}}, std::nullopt};
  calls = 0;
  ASSERT_TRUE(s->AddVectorsStream32([&]() -> Result<Batch32> { return batches32.at(calls++); }).ok());
  EXPECT_EQ(calls, 4u);
  EXPECT_TRUE(s->GetVector("g").ok());
  // A source error after the first batch keeps the first batch.
  calls = 0;
  Error boom = Error::New(ErrorCode::kIOError, "source failed");
  // The first call yields a batch holding e and the second returns the error. The stream returns
  // that error, and e, written before it, stays stored.
  EXPECT_TRUE(s->AddVectorsStream32([&]() -> Result<Batch32> {
                 if (calls++ == 0) return Batch32(std::vector<VectorBatch32>{{"e", {1, 1}}});
                 return boom;
               }).Is(boom));
  EXPECT_TRUE(s->GetVector("e").ok());
}

}  // namespace
}  // namespace brindlow::core
