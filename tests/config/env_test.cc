// The environment overrides, one row per variable. Each row names the field
// the variable must write and its parse class; every class runs the same
// sequence of values against every variable of that class, and a separate
// check makes sure each variable writes its own field and no other.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "config/config.h"
#include "config/internal/load_steps.h"
#include "config/settings.h"

namespace brindlow::config {
namespace {

// kSecurityBool, kProfile and kFileMode: the security settings, whose
// unreadable values stop the start, as do those of kPort, kPrefixes and
// kHosts: a port, or a proxy or host entry, that could not serve.
enum class Class {
  // In the steps, kText through kAdaptive and kMode never make ApplyEnvOverrides fail: an
  // unreadable value is ignored and the field keeps its previous value.
  kText, kBool, kPositive, kNonNegative, kUnsigned, kList, kAdaptive, kMode, kSecurityBool, kProfile, kFileMode,
  kPort, kPrefixes, kHosts
};

// Each overload renders one field type as text, so a single Getter type can compare fields of any
// type; overload resolution on the field's static type picks the right one inside FIELD.
std::string Render(const std::string& v) { return v; }
std::string Render(bool v) { return v ? "true" : "false"; }
// An empty optional renders as "unset", so the absence of a value is compared like any other
// value.
std::string Render(const std::optional<bool>& v) { return v ? Render(*v) : "unset"; }
std::string Render(int64_t v) { return std::to_string(v); }
std::string Render(uint64_t v) { return std::to_string(v); }
// Renders the list as bracketed pieces joined by "|": {"a","b","c"} becomes "[a|b|c]", and an
// empty list becomes "[]".
std::string Render(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out + "]";
}

using Getter = std::function<std::string(const Config&)>;

// Builds a captureless lambda that renders the named member path of a Config, giving each row a
// getter for the field its variable must write.
#define FIELD(expr) [](const Config& c) { return Render(c.expr); }

// name is the environment variable, cls selects the step sequence from StepsFor, and get reads the
// field the variable must change.
struct Row {
  const char* name;
  Class cls;
  Getter get;
};

// Built once as a function-local static. The order matters: EachVariableWritesOnlyItsOwnField
// treats a row's index as the index of its field in Snapshot.
const std::vector<Row>& Rows() {
  static const std::vector<Row> kRows = {
      {"VECTOR_DB_METERING_ENABLED", Class::kBool, FIELD(metering.enabled)},
      {"VECTOR_DB_METERING_ENDPOINT", Class::kText, FIELD(metering.endpoint)},
      {"VECTOR_DB_METERING_OUTBOX_PATH", Class::kText, FIELD(metering.outbox_path)},
      {"VECTOR_DB_METERING_CLIENT_CERT_FILE", Class::kText, FIELD(metering.client_cert_file)},
      {"VECTOR_DB_METERING_CLIENT_KEY_FILE", Class::kText, FIELD(metering.client_key_file)},
      {"VECTOR_DB_METERING_SERVER_CA_FILE", Class::kText, FIELD(metering.server_ca_file)},
      {"VECTOR_DB_METERING_WINDOW", Class::kText, FIELD(metering.window)},
      {"VECTOR_DB_METERING_RETRY_MIN", Class::kText, FIELD(metering.retry_min)},
      {"VECTOR_DB_METERING_RETRY_MAX", Class::kText, FIELD(metering.retry_max)},
      {"VECTOR_DB_METERING_MAX_PENDING_BATCHES", Class::kPositive, FIELD(metering.max_pending)},
      {"VECTOR_DB_METERING_MAX_DELIVERY_BATCH", Class::kPositive, FIELD(metering.max_delivery_batch)},

      {"VECTOR_DB_ADMIN_ENABLED", Class::kSecurityBool, FIELD(admin.enabled)},
      {"VECTOR_DB_ADMIN_KUBERNETES_ENABLED", Class::kBool, FIELD(admin.kubernetes.enabled)},
      {"VECTOR_DB_ADMIN_KUBERNETES_NAMESPACE", Class::kText, FIELD(admin.kubernetes.namespace_name)},
      {"VECTOR_DB_ADMIN_KUBERNETES_CLUSTER_NAME", Class::kText,
       FIELD(admin.kubernetes.cluster_name)},

      {"VECTOR_DB_PROTOCOL", Class::kText, FIELD(server.protocol)},
      {"VECTOR_DB_PORT", Class::kPort, FIELD(server.port)},
      {"VECTOR_DB_READ_TIMEOUT", Class::kText, FIELD(server.read_timeout)},
      {"VECTOR_DB_WRITE_TIMEOUT", Class::kText, FIELD(server.write_timeout)},
      {"VECTOR_DB_MAX_CONNECTIONS", Class::kNonNegative, FIELD(server.max_connections)},
      {"VECTOR_DB_MAX_ANSWER_BYTES", Class::kPositive, FIELD(server.max_answer_bytes)},
      {"VECTOR_DB_API_KEY", Class::kText, FIELD(server.api_key)},
      {"VECTOR_DB_ACCESS_LOG", Class::kBool, FIELD(server.access_log)},
      {"VECTOR_DB_METRICS_ENABLED", Class::kBool, FIELD(server.metrics)},
      {"VECTOR_DB_RATE_LIMIT_RPS", Class::kNonNegative, FIELD(server.rate_limit_rps)},

      {"VECTOR_DB_SNAPSHOT_PATH", Class::kText, FIELD(database.snapshot_path)},
      {"VECTOR_DB_WAL_PATH", Class::kText, FIELD(database.wal_path)},
      {"VECTOR_DB_SNAPSHOT_EVERY", Class::kPositive, FIELD(database.snapshot_every)},
      {"VECTOR_DB_VECTOR_STORE", Class::kText, FIELD(database.vector_store)},
      {"VECTOR_DB_VECTOR_PATH", Class::kText, FIELD(database.vector_path)},
      {"VECTOR_DB_LOCATION_INDEX_CAPACITY", Class::kUnsigned,
       FIELD(database.location_index_capacity)},
      {"VECTOR_DB_ID_INDEX_CAPACITY", Class::kUnsigned, FIELD(database.id_index_capacity)},
      {"VECTOR_DB_SYNC_EVERY", Class::kPositive, FIELD(database.sync_every)},
      {"VECTOR_DB_SHARD_COUNT", Class::kPositive, FIELD(database.shard_count)},
      {"VECTOR_DB_SHARD_FANOUT_CONCURRENCY", Class::kPositive, FIELD(database.shard_fanout)},
      {"VECTOR_DB_SHARD_ROUTING", Class::kText, FIELD(database.shard_routing)},
      {"VECTOR_DB_SHARD_IDS", Class::kList, FIELD(database.shard_ids)},
      {"VECTOR_DB_CACHE_ENABLED", Class::kBool, FIELD(database.cache_enabled)},
      {"VECTOR_DB_CACHE_MAX_BYTES", Class::kPositive, FIELD(database.cache_max_bytes)},
      {"VECTOR_DB_CACHE_MAX_ITEMS", Class::kPositive, FIELD(database.cache_max_items)},
      {"VECTOR_DB_CACHE_TTL", Class::kText, FIELD(database.cache_ttl)},

      {"VECTOR_DB_MAX_BODY_BYTES", Class::kPositive, FIELD(limits.max_body_bytes)},
      {"VECTOR_DB_MAX_VECTOR_DIM", Class::kPositive, FIELD(limits.max_vector_dim)},
      {"VECTOR_DB_MAX_K", Class::kPositive, FIELD(limits.max_k)},

      {"VECTOR_DB_SEARCH_MODE", Class::kText, FIELD(search.mode)},
      {"VECTOR_DB_ANN_PROFILE", Class::kText, FIELD(search.ann_profile)},
      {"VECTOR_DB_ANN_BACKEND", Class::kText, FIELD(search.ann_backend)},
      {"VECTOR_DB_ANN_QUANTIZE_SEGMENTS", Class::kBool, FIELD(search.ann_quantize_segments)},
      {"VECTOR_DB_ANN_SEGMENT_ROUTING", Class::kBool, FIELD(search.ann_segment_routing)},
      {"VECTOR_DB_ANN_DIVERSIFIED_PRUNING", Class::kBool, FIELD(search.ann_diversified_pruning)},
      {"VECTOR_DB_ANN_METRIC_WARMUP", Class::kList, FIELD(search.ann_metric_warmup)},
      {"VECTOR_DB_IVF_CENTROIDS", Class::kPositive, FIELD(search.ivf_centroids)},
      {"VECTOR_DB_IVF_NPROBE", Class::kPositive, FIELD(search.ivf_nprobe)},
      {"VECTOR_DB_ANN_M", Class::kPositive, FIELD(search.ann_m)},
      {"VECTOR_DB_ANN_EF_CONSTRUCTION", Class::kPositive, FIELD(search.ann_ef_construct)},
      {"VECTOR_DB_ANN_EF_SEARCH", Class::kPositive, FIELD(search.ann_ef_search)},
      {"VECTOR_DB_ANN_SEGMENT_MAX_NODES", Class::kPositive, FIELD(search.ann_segment_max_nodes)},
      {"VECTOR_DB_ANN_STAGED_INGEST_MIN_BATCH", Class::kNonNegative,
       FIELD(search.ann_staged_ingest_min_batch)},
      {"VECTOR_DB_ANN_EVAL_SAMPLE_RATE", Class::kNonNegative, FIELD(search.ann_eval_sample_rate)},
      {"VECTOR_DB_ANN_ADAPTIVE", Class::kAdaptive, FIELD(search.ann_adaptive)},
      {"VECTOR_DB_ANN_MIN_CANDIDATES", Class::kNonNegative, FIELD(search.ann_min_candidates)},
      {"VECTOR_DB_ANN_MAX_PROBE", Class::kNonNegative, FIELD(search.ann_max_probe)},

      {"VECTOR_DB_GRPC_ENABLED", Class::kBool, FIELD(grpc.enabled)},
      {"VECTOR_DB_CLUSTER_TOPOLOGY_PATH", Class::kText, FIELD(cluster.topology_path)},
      {"VECTOR_DB_CLUSTER_NODE_ID", Class::kText, FIELD(cluster.node_id)},
      {"VECTOR_DB_CLUSTER_MEMBERS", Class::kList, FIELD(cluster.members)},
      {"VECTOR_DB_CLUSTER_STATE_DIR", Class::kText, FIELD(cluster.state_dir)},
      {"VECTOR_DB_CLUSTER_HEARTBEAT_INTERVAL", Class::kText, FIELD(cluster.heartbeat_interval)},
      {"VECTOR_DB_CLUSTER_ELECTION_TIMEOUT", Class::kText, FIELD(cluster.election_timeout)},
      {"VECTOR_DB_REPLICATION_MODE", Class::kMode, FIELD(cluster.replication_mode)},
      {"VECTOR_DB_REPLICATION_QUEUE_SIZE", Class::kPositive, FIELD(cluster.queue_size)},
      {"VECTOR_DB_WRITE_QUORUM", Class::kPositive, FIELD(cluster.write_quorum)},
      {"VECTOR_DB_GRPC_PORT", Class::kPort, FIELD(grpc.port)},
      {"VECTOR_DB_GRPC_MAX_INFLIGHT_BYTES", Class::kPositive, FIELD(grpc.max_inflight_bytes)},
      {"VECTOR_DB_TRANSFER_MAX_RESERVED_IDS", Class::kPositive, FIELD(transfer.max_reserved_ids)},
      {"VECTOR_DB_TRANSFER_MAX_STAGED_BYTES", Class::kPositive, FIELD(transfer.max_staged_bytes)},
      {"VECTOR_DB_TRANSFER_MIN_FREE_BYTES", Class::kPositive, FIELD(transfer.min_free_bytes)},
      {"VECTOR_DB_TRANSFER_EXPIRY", Class::kText, FIELD(transfer.expiry)},

      {"VECTOR_DB_SECURITY_PROFILE", Class::kProfile, FIELD(security.profile)},
      {"VECTOR_DB_SECURITY_AUTH_ENABLED", Class::kSecurityBool, FIELD(security.auth.enabled)},
      {"VECTOR_DB_SECURITY_API_KEY", Class::kText, FIELD(security.auth.api_key)},
      {"VECTOR_DB_SECURITY_GRPC_AUTH_ENABLED", Class::kSecurityBool, FIELD(security.auth.grpc_enabled)},
      {"VECTOR_DB_TLS_ENABLED", Class::kSecurityBool, FIELD(security.transport.tls_enabled)},
      {"VECTOR_DB_TLS_CERT_FILE", Class::kText, FIELD(security.transport.cert_file)},
      {"VECTOR_DB_TLS_KEY_FILE", Class::kText, FIELD(security.transport.key_file)},
      {"VECTOR_DB_TLS_CLIENT_CA_FILE", Class::kText, FIELD(security.transport.client_ca_file)},
      {"VECTOR_DB_TRUST_FORWARDED_FOR", Class::kSecurityBool, FIELD(security.proxy.trust_forwarded_for)},
      {"VECTOR_DB_TRUSTED_PROXIES", Class::kPrefixes, FIELD(security.proxy.trusted_proxies)},
      {"VECTOR_DB_ALLOWED_HOSTS", Class::kHosts, FIELD(security.allowed_hosts)},
      {"VECTOR_DB_STRICT_FILE_PERMISSIONS", Class::kSecurityBool,
       FIELD(security.storage.strict_file_permissions)},
      {"VECTOR_DB_STORAGE_DIR_MODE", Class::kFileMode, FIELD(security.storage.dir_mode)},
      {"VECTOR_DB_STORAGE_FILE_MODE", Class::kFileMode, FIELD(security.storage.file_mode)},
  };
  return kRows;
}

// The three settings no variable may touch.
const std::vector<Getter>& Untouchable() {
  // Snapshot places these after every row, so their indices never equal a row index, and every
  // variable is checked against all three.
  static const std::vector<Getter> kFields = {
      FIELD(server.audit_log_path), FIELD(cluster.replication_log_path), FIELD(cluster.fence_path)};
  return kFields;
}

#undef FIELD

// One value given to the variable and the field's rendering afterwards;
// nullptr means "unchanged from the step before", kRefused that, and that
// the value stops the start.
struct Step {
  const char* value;
  const char* want;
};
// Refusal is detected by pointer comparison (step.want == kRefused), so steps must use this
// constant itself, not an equal string literal.
constexpr const char* kRefused = "<refused>";

// The steps run in order against one Config, so a nullptr expectation means the result of the last
// accepted step stays. For kText, " value one " gives "value one", then "\t" is blank and leaves
// "value one".
std::vector<Step> StepsFor(Class cls) {
  switch (cls) {
    // Text is trimmed; empty or whitespace-only values leave the field unchanged, and "0" is
    // stored literally.
    case Class::kText:
      return {{" value one ", "value one"}, {"\t", nullptr}, {"", nullptr},
              {"\n two\t", "two"},          {"  ", nullptr}, {"0", "0"}};
    // Accepts 1/0, t/f/T/F, true/false in lower, upper or capitalised form, and yes/no, on/off,
    // Y/N. Mixed case such as "tRuE", or "2", is ignored without an error.
    case Class::kBool:
      return {{"true", "true"}, {"0", "false"},     {"T", "true"},        {"f", "false"},
              {"TRUE", "true"}, {"False", "false"}, {"True", "true"},     {"F", "false"},
              {"1", "true"},    {"FALSE", "false"}, {"t", "true"},        {"false", "false"},
              {" 1 ", "true"},  {"no", "false"},    {"yes", "true"},      {"off", "false"},
              {"tRuE", nullptr}, {"2", nullptr},    {"   ", nullptr},     {" false ", "false"},
              {"on", "true"},   {"N", "false"},     {"Y", "true"},        {"OFF", "false"}};
    // The same accepted spellings as kBool, but a non-blank unreadable value ("tRuE", "enabled",
    // "2") is refused with ErrInvalidSetting. Blank still leaves the field unchanged.
    case Class::kSecurityBool:
      return {{"true", "true"},   {"0", "false"},    {"Yes", "true"},   {"OFF", "false"},
              {"on", "true"},     {"n", "false"},    {"   ", nullptr},  {"tRuE", kRefused},
              {"enabled", kRefused}, {"2", kRefused}, {" T ", "true"}};
    // "production" and "development" are accepted in any case and stored trimmed with their
    // original case ("PRODUCTION" stays upper-case); any other name is refused.
    case Class::kProfile:
      return {{"production", "production"}, {"prod", kRefused},    {" Development ", "Development"},
              {"  ", nullptr},              {"staging", kRefused}, {"PRODUCTION", "PRODUCTION"}};
    // Octal digits with an optional leading zero are stored as trimmed text. "0o700", symbolic
    // modes and "0800" (8 is not octal) are refused.
    case Class::kFileMode:
      return {{"0700", "0700"}, {"0o700", kRefused}, {" 600 ", "600"},
              {"rw-------", kRefused}, {"0800", kRefused}, {"  ", nullptr}};
    // Plain decimal with an optional "+" and leading zeros ("007" gives 7). The value must be
    // above zero and fit int64: 9223372036854775807 is kept, while one more, or anything else
    // unreadable, is ignored.
    case Class::kPositive:
      return {{"42", "42"},
              {" +7 ", "7"},
              {"0", nullptr},
              {"-5", nullptr},
              {"12abc", nullptr},
              {"1_000", nullptr},
              {"0x10", nullptr},
              {"1.5", nullptr},
              {"9223372036854775808", nullptr},
              {"9223372036854775807", "9223372036854775807"},
              {"  ", nullptr},
              {"007", "7"}};
    // Zero is allowed here and "-0" reads as 0. Negative values and underflow past int64 are
    // ignored.
    case Class::kNonNegative:
      return {{"42", "42"},   {"0", "0"},       {"-1", nullptr},
              {"+5", "5"},    {"abc", nullptr}, {"-9223372036854775809", nullptr},
              {" ", nullptr}, {"-0", "0"}};
    // The full uint64 range is accepted, up to 18446744073709551615. Unlike the signed classes, a
    // leading "+" makes the value ignored.
    case Class::kUnsigned:
      return {{"42", "42"},
              {"0", "0"},
              {"-1", nullptr},
              {"+3", nullptr},
              {"18446744073709551615", "18446744073709551615"},
              {"18446744073709551616", nullptr},
              {"x", nullptr},
              {" 9 ", "9"}};
    // Splits on commas, trims each piece and drops empty ones, keeping inner spaces.
    // Whitespace-only leaves the field, but ",, ," is non-blank and stores an empty list.
    case Class::kList:
      return {{" a, b ,,c ", "[a|b|c]"},
              {"x", "[x]"},
              {"  ", nullptr},
              {",, ,", "[]"},
              {"one two", "[one two]"}};
    // Unlike kBool, a non-blank value outside the accepted true spellings becomes false rather
    // than being ignored. That includes "maybe" and even " t ", while "yEs" reads true.
    case Class::kAdaptive:
      return {{"Yes", "true"},  {"no", "false"}, {"TRUE", "true"}, {"off", "false"},
              {"1", "true"},    {"0", "false"},  {"yEs", "true"},  {"maybe", "false"},
              {"true", "true"}, {"  ", nullptr}, {" t ", "false"}};
    // Accepts a bare port from 1 to 65535 or ":port", stored as trimmed text. Zero, 70000, a
    // host:port pair, "::80" and suffixed forms are refused.
    case Class::kPort:
      return {{"8080", "8080"},        {" :9000 ", ":9000"},     {"70000", kRefused},    {"abc", kRefused},
              {"0", kRefused},         {"  ", nullptr},          {"65535", "65535"},     {"127.0.0.1:80", kRefused},
              {"::80", kRefused},      {"80/tcp", kRefused},     {":1", ":1"}};
    // A comma list of IP addresses or CIDR prefixes. One bad entry, whether a host name, /33 on
    // IPv4 or an empty prefix length, refuses the whole value.
    case Class::kPrefixes:
      return {{" 10.0.0.0/8 , ::1 ", "[10.0.0.0/8|::1]"},
              {"10.0.0.1, localhost", kRefused},
              {"  ", nullptr},
              {"127.0.0.1/33", kRefused},
              {",, ,", "[]"},
              {"192.168.1.5", "[192.168.1.5]"},
              {"10.0.0.0/", kRefused}};
    // Host names and IP literals, optionally with a port, bracketed IPv6 included. A scheme, a
    // wildcard, or a trailing colon with no port refuses the whole value, even beside a good
    // entry.
    case Class::kHosts:
      return {{" db.internal , [fd00::5]:80 ", "[db.internal|[fd00::5]:80]"},
              {"http://db.internal", kRefused},
              {"  ", nullptr},
              {"*.internal", kRefused},
              {",, ,", "[]"},
              {"10.0.0.5:19190", "[10.0.0.5:19190]"},
              {"db.internal, db.internal:", kRefused}};
    // Replication modes are stored lower-cased after trimming; names outside quorum, strong,
    // eventual and async are ignored.
    case Class::kMode:
      return {{"QUORUM", "quorum"},     {"bogus", nullptr}, {" Strong ", "strong"},
              {"Eventual", "eventual"}, {"sync", nullptr},  {"ASYNC", "async"},
              {"  ", nullptr}};
  }
  // A class without a case gets no steps, so its rows would only be covered by the other tests.
  return {};
}

// Row fields come first in Rows() order, then the untouchable fields, so position j of a row
// equals its index in Rows().
std::vector<std::string> Snapshot(const Config& c) {
  std::vector<std::string> out;
  for (const Row& r : Rows()) out.push_back(r.get(c));
  for (const Getter& g : Untouchable()) out.push_back(g(c));
  return out;
}

// The rows below cover every variable of the settings table, each once, so
// a new setting cannot skip these tests.
TEST(EnvOverridesTest, RowsAreTheTablesVariables) {
  // The set removes repeated names, so the size check fails if any variable has two rows.
  std::set<std::string> names;
  for (const Row& r : Rows()) names.insert(r.name);
  EXPECT_EQ(names.size(), Rows().size());
  std::set<std::string> table;
  // Settings with no environment variable are skipped. The sets must match exactly, so a table
  // variable with no row, or a row naming an unknown variable, fails.
  for (const Setting& s : kSettings) {
    if (!s.env.empty()) table.insert(std::string(s.env));
  }
  EXPECT_EQ(names, table);
}

TEST(EnvOverridesTest, EachVariableParsesByItsClass) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // One Config is carried through all of a row's steps. want starts as the default rendering, so
    // an ignored first value must leave the default.
    Config cfg = DefaultConfig();
    std::string want = row.get(cfg);
    for (const Step& step : StepsFor(row.cls)) {
      // Only this row's variable reads as set; every other lookup returns nullopt, so no other
      // override runs.
      std::map<std::string, std::string> vars = {{row.name, step.value}};
      Error err = ApplyEnvOverrides(cfg, [&](const std::string& n) -> std::optional<std::string> {
        auto it = vars.find(n);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      });
      if (step.want == kRefused) {
        EXPECT_TRUE(err.Is(ErrInvalidSetting)) << "value '" << step.value << "'";
        // rfind with position 0 can only match at the start, so the message must begin with the
        // variable name followed by " (".
        EXPECT_EQ(err.message().rfind(std::string(row.name) + " (", 0), 0u) << err.message();
      } else {
        EXPECT_TRUE(err.ok()) << "value '" << step.value << "': " << err.message();
        if (step.want != nullptr) want = step.want;
      }
      // This also runs after refused steps, so a refused value must leave the field as it was.
      EXPECT_EQ(row.get(cfg), want) << "value '" << step.value << "'";
    }
  }
}

TEST(EnvOverridesTest, EachVariableWritesOnlyItsOwnField) {
  const Config base = DefaultConfig();
  const std::vector<std::string> before = Snapshot(base);
  for (size_t i = 0; i < Rows().size(); ++i) {
    const Row& row = Rows()[i];
    SCOPED_TRACE(row.name);
    // The first step of every class is an accepted value, which is why ApplyEnvOverrides is
    // asserted to succeed here.
    const Step first = StepsFor(row.cls).front();
    Config cfg = base;
    ASSERT_TRUE(ApplyEnvOverrides(cfg, [&](const std::string& n) -> std::optional<std::string> {
                  if (n == row.name) return std::string(first.value);
                  return std::nullopt;
                }).ok());
    const std::vector<std::string> after = Snapshot(cfg);
    for (size_t j = 0; j < after.size(); ++j) {
      // Only the row's own field may differ. This relies on Rows()[i] and Snapshot index i naming
      // the same field, so two rows sharing a field would fail.
      if (j == i) continue;
      EXPECT_EQ(after[j], before[j]) << "field #" << j << " changed";
    }
  }
}

TEST(EnvOverridesTest, UnsetVariablesChangeNothing) {
  Config cfg = DefaultConfig();
  // A non-default list is set first, so any override applied while every variable is unset would
  // show as a difference.
  cfg.database.shard_ids = {"from-file"};
  const Config before = cfg;
  ASSERT_TRUE(ApplyEnvOverrides(cfg, [](const std::string&) { return std::nullopt; }).ok());
  EXPECT_EQ(cfg, before);
}

TEST(EnvOverridesTest, ListReplacesTheFileList) {
  Config cfg = DefaultConfig();
  cfg.database.shard_ids = {"a", "b"};
  // ",," is not blank, so the override applies and its empty result replaces {"a","b"} instead of
  // keeping the file's list.
  ASSERT_TRUE(ApplyEnvOverrides(cfg, [](const std::string& n) -> std::optional<std::string> {
                if (n == "VECTOR_DB_SHARD_IDS") return ",,";
                return std::nullopt;
              }).ok());
  EXPECT_TRUE(cfg.database.shard_ids.empty());
}

// The expectations show the derived step after the overrides. The protocol is trimmed and
// lower-cased, and "grpc" leaves grpc.enabled true despite "false". The profile is lower-cased and
// "quality" sets ann_m to 24. The production profile turns auth on while keeping the api key "k".
TEST(EnvOverridesTest, OverrideFromEnvEndsWithDerivedSettings) {
  Config cfg = DefaultConfig();
  ASSERT_TRUE(OverrideFromEnv(cfg, [](const std::string& n) -> std::optional<std::string> {
                if (n == "VECTOR_DB_PROTOCOL") return " GRPC ";
                if (n == "VECTOR_DB_GRPC_ENABLED") return "false";
                if (n == "VECTOR_DB_ANN_PROFILE") return "Quality";
                if (n == "VECTOR_DB_SECURITY_PROFILE") return "production";
                if (n == "VECTOR_DB_API_KEY") return "k";
                return std::nullopt;
              }).ok());
  EXPECT_EQ(cfg.server.protocol, "grpc");
  EXPECT_TRUE(cfg.grpc.enabled);
  EXPECT_EQ(cfg.search.ann_profile, "quality");
  EXPECT_EQ(cfg.search.ann_m, 24);
  EXPECT_TRUE(cfg.security.auth.enabled);
  EXPECT_EQ(cfg.security.auth.api_key, "k");
}

// Empty input and input of only separators both give an empty vector; each kept piece is trimmed.
TEST(SplitCSVTest, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(SplitCSV(""), std::vector<std::string>{});
  EXPECT_EQ(SplitCSV(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(SplitCSV("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(SplitCSV(" l2 ,cosine,, inner_product "),
            (std::vector<std::string>{"l2", "cosine", "inner_product"}));
}

}  // namespace
}  // namespace brindlow::config
