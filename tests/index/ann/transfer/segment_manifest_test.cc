/*
 * Tests segment manifests. It covers the checks in Validate and the order it reports them in,
 * payload verification in memory and from a file against the stored size and digest, and atomic
 * writes of the pretty-printed JSON file. It also covers the JSON and RFC 3339 timestamp codecs.
 * VerifyPayload, VerifyPayloadFile and WriteAtomically each return a Validate error before doing
 * anything else. Fixture and kFixtureFile pin one manifest to its exact file text, and ManifestFor
 * builds valid manifests whose size and digest describe the payload passed in.
 */
#include "index/ann/transfer/segment_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "index/ann/transfer/transfer_test_util.h"
#include "base/file_util.h"

namespace brindlow::ann {
namespace {

using testing::ManifestFor;
using testing::Mode;
using testing::ReadAll;
using testing::Sha256Hex;
using testing::WriteRaw;

// The digest that ManifestFor produces for an empty payload, as checked in
// VerifyPayloadComparesExactDigestAndSize.
constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SegmentManifestTest, ValidateRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(SegmentManifest&)> change;
    std::string want;  // empty: valid
  };
  // Uppercase form of a digest, used to show that Validate accepts hex in either case.
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Validate reports only the first failing group, in this order: version; then identity and
  // dimensions (ID, state, nodes, dimension); then bounds and checksum length; then the hex
  // digits. Cases that break several rules therefore expect the earliest group's message.
  const std::vector<Case> cases = {
      {"valid", [](SegmentManifest&) {}, ""},
      {"version 2 before everything",
       [](SegmentManifest& m) {
         m.version = 2;
         m.segment_id = "";
         m.last_id = -5;
       },
       "unsupported segment manifest version 2"},
      {"version 0", [](SegmentManifest& m) { m.version = 0; }, "unsupported segment manifest version 0"},
      {"empty ID", [](SegmentManifest& m) { m.segment_id = ""; }, "invalid segment manifest identity or dimensions"},
      {"empty state", [](SegmentManifest& m) { m.state = ""; }, "invalid segment manifest identity or dimensions"},
      {"no nodes", [](SegmentManifest& m) { m.nodes = 0; }, "invalid segment manifest identity or dimensions"},
      {"negative dimension", [](SegmentManifest& m) { m.dimension = -1; },
       "invalid segment manifest identity or dimensions"},
      {"identity before bounds",
       [](SegmentManifest& m) {
         m.nodes = 0;
         m.payload_bytes = -1;
       },
       "invalid segment manifest identity or dimensions"},
      {"first equals last", [](SegmentManifest& m) { m.last_id = m.first_id; }, ""},
      {"last below first", [](SegmentManifest& m) { m.last_id = m.first_id - 1; },
       "invalid segment manifest bounds or checksum"},
      {"negative size", [](SegmentManifest& m) { m.payload_bytes = -1; }, "invalid segment manifest bounds or checksum"},
      {"zero size", [](SegmentManifest& m) { m.payload_bytes = 0; }, ""},
      {"63 digits", [](SegmentManifest& m) { m.payload_sha256.pop_back(); },
       "invalid segment manifest bounds or checksum"},
      {"65 digits", [](SegmentManifest& m) { m.payload_sha256 += "0"; }, "invalid segment manifest bounds or checksum"},
      {"bounds before digits",
       [](SegmentManifest& m) {
         m.last_id = 0;
         // last_id 0 breaks the bounds rule, which is checked before the digits, so the g is never
         // reported.
         m.payload_sha256[0] = 'g';
       },
       "invalid segment manifest bounds or checksum"},
      {"letter beyond f", [](SegmentManifest& m) { m.payload_sha256[5] = 'g'; },
       "invalid segment checksum: encoding/hex: invalid byte: U+0067 'g'"},
      {"first bad digit reported",
       [](SegmentManifest& m) {
         m.payload_sha256[7] = 'z';
         // Index 3 is scanned before index 7, so the x is reported even though the z was set
         // first.
         m.payload_sha256[3] = 'x';
       },
       "invalid segment checksum: encoding/hex: invalid byte: U+0078 'x'"},
      {"control byte", [](SegmentManifest& m) { m.payload_sha256[0] = '\x01'; },
       "invalid segment checksum: encoding/hex: invalid byte: U+0001"},
      {"high byte", [](SegmentManifest& m) { m.payload_sha256[0] = '\xe9'; },
       "invalid segment checksum: encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"uppercase digits", [&](SegmentManifest& m) { m.payload_sha256 = upper; }, ""},
      {"any state, metric and shape",
       [](SegmentManifest& m) {
         // Validate accepts any non-empty state and any metric, m and ef_construction. The sealed
         // requirement is enforced when the catalog publishes.
         m.state = "weird";
         m.metric = "";
         m.m = -3;
         m.ef_construction = 0;
       },
       ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid manifest for payload abc, so its change is the only
    // difference from a valid manifest.
    SegmentManifest m = ManifestFor("abc");
    c.change(m);
    Error err = m.Validate();
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(SegmentManifestTest, VerifyPayloadComparesExactDigestAndSize) {
  const SegmentManifest m = ManifestFor("abc");
  EXPECT_TRUE(m.VerifyPayload("abc").ok());
  EXPECT_TRUE(m.VerifyPayload("abd").Is(ErrSegmentPayloadMismatch));
  // Size is compared as well: abcd differs in length from the three-byte payload.
  EXPECT_TRUE(m.VerifyPayload("abcd").Is(ErrSegmentPayloadMismatch));

  SegmentManifest upper = m;
  for (char& c : upper.payload_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(upper.Validate().ok());
  // Uppercase digits keep the manifest valid, but VerifyPayload compares the digest text exactly,
  // so it reports a mismatch.
  EXPECT_EQ(upper.VerifyPayload("abc").message(), "segment payload checksum or size mismatch");

  SegmentManifest empty = ManifestFor("");
  EXPECT_EQ(empty.payload_sha256, kEmptySHA256);
  EXPECT_TRUE(empty.VerifyPayload("").ok());

  SegmentManifest bad = m;
  bad.version = 3;
  // VerifyPayload validates first, so a bad version is reported before any payload comparison.
  EXPECT_EQ(bad.VerifyPayload("abc").message(), "unsupported segment manifest version 3");
}

class SegmentManifestFileTest : public testing::TempDirTest {};

TEST_F(SegmentManifestFileTest, VerifyPayloadFileChecksSizeFirst) {
  const SegmentManifest m = ManifestFor("abc");
  const std::string path = Path("payload.snapshot");

  WriteRaw(path, "abc");
  EXPECT_TRUE(m.VerifyPayloadFile(path).ok());
  EXPECT_TRUE(m.VerifyArtifactFile(path).ok());

  // One byte too long: both sizes, although the first three bytes match.
  WriteRaw(path, "abcd");
  EXPECT_EQ(m.VerifyPayloadFile(path).message(), "segment payload size mismatch: got 4 want 3");
  EXPECT_EQ(m.VerifyArtifactFile(path).message(), "segment payload size mismatch: got 4 want 3");

  // Same size but different content: only the digest catches this, and its error differs from the
  // size error.
  WriteRaw(path, "abd");
  EXPECT_TRUE(m.VerifyPayloadFile(path).Is(ErrSegmentPayloadChecksum));
  EXPECT_EQ(m.VerifyPayloadFile(path).message(), "segment payload checksum mismatch");

  // A large file streams through the digest in several reads.
  std::string big(3 << 20, 'x');
  big[big.size() - 1] = 'y';
  WriteRaw(path, big);
  EXPECT_TRUE(ManifestFor(big).VerifyPayloadFile(path).ok());

  // An empty file checked against an empty-payload manifest passes, so zero size is not treated as
  // missing.
  WriteRaw(path, "");
  EXPECT_TRUE(ManifestFor("").VerifyPayloadFile(path).ok());
}

TEST_F(SegmentManifestFileTest, VerifyPayloadFileErrors) {
  const std::string missing = Path("missing.snapshot");
  Error err = ManifestFor("abc").VerifyPayloadFile(missing);
  EXPECT_TRUE(err.Is(ErrNotExist));
  // The open failure is wrapped, so ErrNotExist is still reachable through Is and the message
  // names the path.
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");

  // Validation comes before the file is looked at.
  SegmentManifest bad = ManifestFor("abc");
  bad.nodes = 0;
  EXPECT_EQ(bad.VerifyPayloadFile(missing).message(), "invalid segment manifest identity or dimensions");
}

// Builds a manifest with every field set, a zero-size payload and a zero updated_at, matching
// kFixtureFile.
SegmentManifest Fixture() {
  SegmentManifest m;
  m.version = 1;
  m.segment_id = "shard-a-000001";
  m.state = "sealed";
  m.first_id = 7;
  m.last_id = 42;
  m.nodes = 30;
  m.dimension = 784;
  m.metric = "cosine";
  m.m = 16;
  m.ef_construction = 200;
  m.payload_bytes = 0;
  m.payload_sha256 = kEmptySHA256;
  return m;
}

// Exact text WriteAtomically produces for Fixture. It uses two-space indentation, keeps fields in
// declaration order, prints the zero timestamp in its formatted form, and has no trailing newline.
constexpr char kFixtureFile[] = R"({
  "version": 1,
  "segment_id": "shard-a-000001",
  "state": "sealed",
  "first_id": 7,
  "last_id": 42,
  "nodes": 30,
  "dimension": 784,
  "metric": "cosine",
  "m": 16,
  "ef_construction": 200,
  "payload_bytes": 0,
  "payload_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "updated_at": "0001-01-01T00:00:00Z"
})";

TEST_F(SegmentManifestFileTest, WriteAtomicallyLayout) {
  // Both missing parent directories must be created, each with mode 0755.
  const std::string path = Path("nested/deeper/seg.manifest.json");
  ASSERT_TRUE(Fixture().WriteAtomically(path).ok());
  EXPECT_EQ(ReadAll(path), kFixtureFile);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(Path("nested")), 0755u);
  EXPECT_EQ(Mode(Path("nested/deeper")), 0755u);
  EXPECT_EQ(Entries(Path("nested/deeper")), std::set<std::string>{"seg.manifest.json"});

  // Rewriting replaces the whole file.
  SegmentManifest next = Fixture();
  next.state = "published";
  brindlow::Result<Timestamp> updated = ParseRFC3339("2026-03-04T05:06:07.25+01:00");
  ASSERT_TRUE(updated.ok());
  next.updated_at = *updated;
  ASSERT_TRUE(next.WriteAtomically(path).ok());
  brindlow::Result<SegmentManifest> back = DecodeSegmentManifest(ReadAll(path));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Decoding the rewritten file gives an equal manifest, so the offset and fractional seconds
  // round-trip.
  EXPECT_EQ(*back, next);
  // The offset is written as given rather than converted to UTC, and updated_at is the last field.
  EXPECT_NE(ReadAll(path).find("\"updated_at\": \"2026-03-04T05:06:07.25+01:00\"\n}"), std::string::npos);
}

TEST_F(SegmentManifestFileTest, WriteAtomicallyFailuresLeaveTargetAlone) {
  const std::string path = Path("seg.json");
  SegmentManifest bad = Fixture();
  bad.version = 2;
  // Validation runs before any file or directory is created.
  EXPECT_EQ(bad.WriteAtomically(path).message(), "unsupported segment manifest version 2");
  EXPECT_TRUE(Entries().empty());

  ASSERT_TRUE(Fixture().WriteAtomically(path).ok());
  SegmentManifest longer = Fixture();
  longer.metric = std::string(4096, 'm');
  {
    // The 1024-byte limit makes writing the manifest with a 4096-byte metric fail while the
    // earlier target exists.
    testing::FileSizeLimit limit(1024);
    Error err = longer.WriteAtomically(path);
    EXPECT_NE(err.message().find("file too large"), std::string::npos) << err.message();
  }
  // The old file is untouched and no temporary remains.
  EXPECT_EQ(ReadAll(path), kFixtureFile);
  EXPECT_EQ(Entries(), std::set<std::string>{"seg.json"});
}

TEST(TimestampTest, FormatAndParse) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Formatting trims trailing zeros from fractions and keeps at most nine fraction digits. It
  // writes a +00:00 offset as Z and keeps any other offset, including negative half hours.
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.5+05:30", "2024-02-29T23:59:59.5+05:30"},
      {"2024-01-02T03:04:05.120000000Z", "2024-01-02T03:04:05.12Z"},
      {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.000000001-00:30", "2024-01-02T03:04:05.000000001-00:30"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    brindlow::Result<Timestamp> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    brindlow::Result<std::string> text = FormatRFC3339Nano(*t);
    ASSERT_TRUE(text.ok()) << c.in;
    EXPECT_EQ(*text, c.out) << c.in;
  }
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:00Z")->unix, 0);
  // Parsing stores UTC seconds, so 03:04:05 at +01:00 and 02:04:05 at Z give the same unix value.
  EXPECT_EQ(ParseRFC3339("2024-01-02T03:04:05+01:00")->unix, 1704161045);
  EXPECT_EQ(ParseRFC3339("2024-01-02T02:04:05Z")->unix, 1704161045);

  const Timestamp now = Timestamp::NowUTC();
  // The current time survives a format and parse round trip at full precision.
  EXPECT_EQ(*ParseRFC3339(*FormatRFC3339Nano(now)), now);

  Timestamp far;
  far.unix = 253402300800;  // 10000-01-01T00:00:00Z
  // Formatting fails once the year leaves the four-digit range.
  EXPECT_EQ(FormatRFC3339Nano(far).error().message(), "Time.MarshalJSON: year outside of range [0,9999]");
  far.unix = 253402300799;  // the last second of 9999 still fits
  EXPECT_EQ(*FormatRFC3339Nano(far), "9999-12-31T23:59:59Z");
  // A one-hour offset pushes the local time of the last UTC second past the year limit, so
  // formatting fails.
  far.offset = 3600;
  EXPECT_FALSE(FormatRFC3339Nano(far).ok());
  Timestamp early;
  early.unix = -62167219200 - 1;  // a second before year 0
  EXPECT_FALSE(FormatRFC3339Nano(early).ok());
  // A 60-second offset brings the local time back inside year 0, so formatting succeeds although
  // the UTC second alone was out of range.
  early.offset = 60;
  EXPECT_EQ(*FormatRFC3339Nano(early), "0000-01-01T00:00:59+00:01");
}

TEST(TimestampTest, RefusesLooseForms) {
  // Parsing is strict. Each input lacks a required part, uses a wrong separator or letter case,
  // has an out-of-range field or impossible day, or carries extra text.
  for (const char* in : {"",
                         "2024-01-02",
                         "2023-02-29T00:00:00Z",
                         "2024-04-31T00:00:00Z",
                         "2024-13-01T00:00:00Z",
                         "2024-01-02T24:00:00Z",
                         "2024-01-02T03:60:00Z",
                         "2024-01-02T03:04:60Z",
                         "2024-01-02 03:04:05Z",
                         "2024-01-02t03:04:05Z",
                         "2024-01-02T03:04:05z",
                         "2024-01-02T03:04:05",
                         "2024-01-02T03:04:05.Z",
                         "2024-01-02T03:04:05,5Z",
                         "2024-01-02T03:04:05+24:00",
                         "2024-01-02T03:04:05+01:60",
                         "2024-01-02T03:04:05+0100",
                         "2024-1-02T03:04:05Z",
                         "+2024-01-02T03:04:05Z",
                         "2024-01-02T03:04:05ZZ"}) {
    EXPECT_FALSE(ParseRFC3339(in).ok()) << in;
  }
}

TEST(SegmentManifestJSONTest, DecodeFollowsGoRules) {
  const SegmentManifest fixture = Fixture();
  // With no indent argument, the encoding is compact and keeps fields in declaration order.
  brindlow::Result<std::string> compact = EncodeSegmentManifest(fixture);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact,
            R"({"version":1,"segment_id":"shard-a-000001","state":"sealed","first_id":7,"last_id":42,"nodes":30,)"
            R"("dimension":784,"metric":"cosine","m":16,"ef_construction":200,"payload_bytes":0,)"
            R"("payload_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
  brindlow::Result<SegmentManifest> back = DecodeSegmentManifest(*compact);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, fixture);

  // Names fold case, unknown members are skipped, null changes nothing, the
  // last of a repeated member wins.
  brindlow::Result<SegmentManifest> loose =
      DecodeSegmentManifest(R"({"VERSION":1,"Segment_ID":"x","state":null,"extra":{"a":[1,2]},"nodes":3,"nodes":4,)"
                            R"("Updated_At":"2024-01-02T03:04:05.5-07:00","m":null})");
  ASSERT_TRUE(loose.ok()) << loose.error().message();
  EXPECT_EQ(loose->version, 1);
  EXPECT_EQ(loose->segment_id, "x");
  EXPECT_EQ(loose->state, "");
  EXPECT_EQ(loose->nodes, 4);
  // The decoded timestamp keeps the -07:00 offset and the half second.
  EXPECT_EQ(*FormatRFC3339Nano(loose->updated_at), "2024-01-02T03:04:05.5-07:00");

  // Each input is refused: a non-integer or quoted number, an int64 overflow, a time that is not a
  // string or has no offset, a time containing a JSON escape, a wrong type for state, truncated
  // JSON, and an array instead of an object.
  for (const char* bad :
       {R"({"version":1.0})", R"({"version":"1"})", R"({"nodes":1e2})", R"({"payload_bytes":9223372036854775808})",
        R"({"updated_at":17})", R"({"updated_at":"2024-01-02T03:04:05"})",
        R"({"updated_at":"2024\u002d01-02T03:04:05Z"})", R"({"state":5})", R"({"version":1)", R"([])"}) {
    EXPECT_FALSE(DecodeSegmentManifest(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace brindlow::ann
