/*
 * Checks how a configuration is built: DefaultConfig's values, then a YAML file read by Load, then
 * variables looked up through an Env function, then the derived settings that normalise the
 * protocol, ANN and security fields. ConfigFileTest gives each test its own scratch directory,
 * writes YAML text there and loads it, so every case reads a real file. The derived-settings tests
 * call ApplyDerivedSettings, ApplyANNProfileDefaults or ApplySecurityDefaults on a hand-built
 * Config without any file. Other tests pin the error kinds and exact messages: decode errors name
 * the file, line and column, unreadable security settings stop the load, and authentication
 * without a key refuses to start.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>

#include "common/temp_dir.h"
#include "config/internal/load_steps.h"

namespace brindlow::config {
namespace {

// The lambda owns the moved map, so the returned Env stays valid after the caller's map is gone. A
// name missing from the map answers nullopt, meaning unset, while a name mapped to "" answers an
// empty string, so tests can tell the two apart.
Env MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Answers nullopt for every name, so a load sees only the file and the defaults.
const Env kNoEnv = MapEnv({});

// A scratch directory per test, removed afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Binary mode keeps the text byte for byte. The temporary stream is flushed and closed at the
  // end of its statement, before the path is returned and read. Writing the same name again
  // replaces the earlier file, which the table-driven tests rely on when each case writes
  // config.yaml.
  std::string Write(const std::string& text, const std::string& name = "config.yaml") {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The failure is recorded as non-fatal, and an empty Config{} is returned so the test can go on;
  // its later comparisons then fail too. gtest evaluates the streamed r.error() only when the
  // expectation fails, so it is never reached on success.
  Config MustLoad(const std::string& yaml, const Env& env = kNoEnv) {
    Result<Config> r = Load(Write(yaml), env);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Config{};
  }

  // One directory per test fixture instance, removed with everything in it when the test ends.
  brindlow::testing::TempDir dir_;
};

// The configuration a server gets with no file and no environment.
Config LoadedDefaults() {
  // DefaultConfig leaves the derived fields unset (DerivedFieldsStartUnset shows this), so the
  // derived settings must run to get what Load returns with no file and no variables.
  Config c = DefaultConfig();
  ApplyDerivedSettings(c);
  return c;
}

// Pins every default field by field, so changing any default means changing it here too.
TEST(DefaultConfigTest, EveryDefault) {
  const Config c = LoadedDefaults();
  EXPECT_EQ(c.server.protocol, "http");
  EXPECT_EQ(c.server.port, "19190");
  EXPECT_EQ(c.server.read_timeout, "10s");
  EXPECT_EQ(c.server.write_timeout, "10s");
  EXPECT_EQ(c.server.api_key, "");
  EXPECT_FALSE(c.server.access_log);
  EXPECT_EQ(c.server.audit_log_path, "");
  EXPECT_TRUE(c.server.metrics);
  EXPECT_EQ(c.server.rate_limit_rps, 100);
  EXPECT_EQ(c.server.max_connections, 0);

  EXPECT_EQ(c.database.snapshot_path, "./data/snapshot.json");
  EXPECT_EQ(c.database.wal_path, "./data/wal.log");
  EXPECT_EQ(c.database.snapshot_every, 25);
  EXPECT_EQ(c.database.vector_store, "memory");
  EXPECT_EQ(c.database.vector_path, "./data/vectors");
  EXPECT_EQ(c.database.location_index_capacity, 0u);
  EXPECT_EQ(c.database.id_index_capacity, 0u);
  EXPECT_EQ(c.database.sync_every, 1);
  EXPECT_EQ(c.database.shard_count, 1);
  EXPECT_EQ(c.database.shard_fanout, 1);
  EXPECT_EQ(c.database.shard_routing, "modulo-v1");
  EXPECT_TRUE(c.database.shard_ids.empty());
  EXPECT_FALSE(c.database.cache_enabled);
  EXPECT_EQ(c.database.cache_max_bytes, 8388608);
  EXPECT_EQ(c.database.cache_max_items, 1024);
  EXPECT_EQ(c.database.cache_ttl, "15m");

  EXPECT_EQ(c.limits.max_body_bytes, 1048576);
  EXPECT_EQ(c.limits.max_vector_dim, 4096);
  EXPECT_EQ(c.limits.max_k, 100);

  EXPECT_EQ(c.search.mode, "exact");
  EXPECT_EQ(c.search.ann_backend, "hnsw");
  EXPECT_EQ(c.search.ivf_centroids, 64);
  EXPECT_EQ(c.search.ivf_nprobe, 4);
  EXPECT_EQ(c.search.ann_profile, "balanced");
  EXPECT_EQ(c.search.ann_m, 16);
  EXPECT_EQ(c.search.ann_ef_construct, 64);
  EXPECT_EQ(c.search.ann_ef_search, 64);
  EXPECT_EQ(c.search.ann_segment_max_nodes, 10000);
  EXPECT_EQ(c.search.ann_staged_ingest_min_batch, 0);
  EXPECT_FALSE(c.search.ann_quantize_segments);
  EXPECT_FALSE(c.search.ann_segment_routing);
  EXPECT_TRUE(c.search.ann_diversified_pruning);
  EXPECT_TRUE(c.search.ann_metric_warmup.empty());
  EXPECT_EQ(c.search.ann_eval_sample_rate, 0);
  EXPECT_FALSE(c.search.ann_adaptive);
  EXPECT_EQ(c.search.ann_min_candidates, 0);
  EXPECT_EQ(c.search.ann_max_probe, 0);

  EXPECT_FALSE(c.grpc.enabled);
  EXPECT_EQ(c.grpc.port, "19191");
  EXPECT_EQ(c.grpc.max_inflight_bytes, 64 << 20);

  EXPECT_EQ(c.cluster.topology_path, "");
  EXPECT_EQ(c.cluster.node_id, "");
  EXPECT_TRUE(c.cluster.members.empty());
  EXPECT_EQ(c.cluster.state_dir, "");
  EXPECT_EQ(c.cluster.replication_mode, "async");
  EXPECT_EQ(c.cluster.queue_size, 1024);
  EXPECT_EQ(c.cluster.write_quorum, 1);
  EXPECT_EQ(c.cluster.replication_log_path, "./data/replication");
  EXPECT_EQ(c.cluster.fence_path, "./data/fencing");
  EXPECT_EQ(c.cluster.heartbeat_interval, "1s");
  EXPECT_EQ(c.cluster.election_timeout, "5s");

  EXPECT_EQ(c.security.profile, "development");
  EXPECT_FALSE(c.security.auth.enabled);
  EXPECT_EQ(c.security.auth.api_key, "");
  EXPECT_EQ(c.security.auth.grpc_enabled, false);  // resolved: authentication is off
  // A default-constructed TransportConfig, compared as a whole, so no transport field has a
  // default of its own after derivation.
  EXPECT_EQ(c.security.transport, TransportConfig{});
  EXPECT_FALSE(c.security.proxy.trust_forwarded_for);
  EXPECT_TRUE(c.security.proxy.trusted_proxies.empty());
  EXPECT_FALSE(c.security.storage.strict_file_permissions);
  EXPECT_EQ(c.security.storage.dir_mode, "0755");
  EXPECT_EQ(c.security.storage.file_mode, "0644");

  EXPECT_FALSE(c.admin.enabled);
  EXPECT_FALSE(c.admin.kubernetes.enabled);
  EXPECT_EQ(c.admin.kubernetes.namespace_name, "default");
  EXPECT_EQ(c.admin.kubernetes.cluster_name, "");

  EXPECT_FALSE(c.metering.enabled);
  EXPECT_EQ(c.metering.endpoint, "");
  EXPECT_EQ(c.metering.outbox_path, "");
  EXPECT_EQ(c.metering.client_cert_file, "");
  EXPECT_EQ(c.metering.client_key_file, "");
  EXPECT_EQ(c.metering.server_ca_file, "");
  EXPECT_EQ(c.metering.window, "1m");
  EXPECT_EQ(c.metering.retry_min, "1s");
  EXPECT_EQ(c.metering.retry_max, "30s");
  EXPECT_EQ(c.metering.max_pending, 4096);
  EXPECT_EQ(c.metering.max_delivery_batch, 100);
}

// Before derivation the backend is blank and the ANN counts are 0; ApplyANNProfileDefaults fills
// them. ann_segment_max_nodes already holds its value in the raw defaults.
TEST(DefaultConfigTest, DerivedFieldsStartUnset) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.search.ann_backend, "");
  EXPECT_EQ(c.search.ivf_centroids, 0);
  EXPECT_EQ(c.search.ivf_nprobe, 0);
  EXPECT_EQ(c.search.ann_m, 0);
  EXPECT_EQ(c.search.ann_ef_construct, 0);
  EXPECT_EQ(c.search.ann_ef_search, 0);
  EXPECT_EQ(c.search.ann_segment_max_nodes, 10000);
}

// --- Loading: file presence and layer order ---

TEST_F(ConfigFileTest, MissingUnreadableOrEmptyFileMeansDefaults) {
  const Config want = LoadedDefaults();

  // A file that does not exist is not an error: the result equals the loaded defaults.
  Result<Config> missing = Load(dir_.File("absent.yaml"), kNoEnv);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(*missing, want);

  // A directory given as the path is treated the same way as a missing file.
  Result<Config> directory = Load(dir_.path(), kNoEnv);
  ASSERT_TRUE(directory.ok()) << directory.error().message();
  EXPECT_EQ(*directory, want);

  // An empty file, one holding only a comment, and a bare document marker all carry no settings.
  EXPECT_EQ(MustLoad(""), want);
  EXPECT_EQ(MustLoad("# only a comment\n\n"), want);
  EXPECT_EQ(MustLoad("---\n"), want);

  // No permission: only meaningful when not running as root.
  if (::geteuid() != 0) {
    // chmod 0 makes the file unreadable, so its port "1" must not show up. Root can read it
    // anyway, hence the geteuid check.
    const std::string locked = Write("server:\n  port: \"1\"\n", "locked.yaml");
    ::chmod(locked.c_str(), 0);
    Result<Config> r = Load(locked, kNoEnv);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, want);
  }
}

// Each layer overrides only the keys it names; anything it leaves out falls through to the layer
// below.
TEST_F(ConfigFileTest, LayersOverrideInOrder) {
  const std::string yaml = R"(
server:
  port: "8000"
  protocol: grpc
  read_timeout: 3s
search:
  ann_profile: fast
  ann_ef_search: 50
  ann_diversified_pruning: false
database:
  shard_ids: [a, b]
)";
  // File over defaults.
  Config file_only = MustLoad(yaml);
  // The quoted "8000" from the file replaces the default port.
  EXPECT_EQ(file_only.server.port, "8000");
  EXPECT_EQ(file_only.server.read_timeout, "3s");
  EXPECT_EQ(file_only.server.write_timeout, "10s");  // untouched default
  // A YAML flow list decodes into the string vector, in order.
  EXPECT_EQ(file_only.database.shard_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(file_only.search.ann_diversified_pruning);  // an explicit false beats the default true

  // Environment over the file, derived settings over both.
  Config c = MustLoad(yaml, MapEnv({{"VECTOR_DB_PORT", "9000"},
                                    {"VECTOR_DB_GRPC_ENABLED", "false"},
                                    {"VECTOR_DB_SHARD_IDS", "x"},
                                    {"VECTOR_DB_WRITE_TIMEOUT", " 4s "}}));
  // The variable's port beats the file's "8000".
  EXPECT_EQ(c.server.port, "9000");
  // No variable names the read timeout, so the file's value survives the environment layer.
  EXPECT_EQ(c.server.read_timeout, "3s");
  // The blanks around " 4s " are trimmed from the variable's value.
  EXPECT_EQ(c.server.write_timeout, "4s");
  // The variable's single entry replaces the file's list instead of being appended to it.
  EXPECT_EQ(c.database.shard_ids, (std::vector<std::string>{"x"}));
  EXPECT_EQ(c.server.protocol, "grpc");
  EXPECT_TRUE(c.grpc.enabled);  // follows the protocol, not the variable
  // The profile's ef fills only what neither file nor environment set.
  EXPECT_EQ(c.search.ann_m, 8);
  // The file names the fast profile, whose ef_construct is 32, and that fills the unset field.
  // ef_search keeps the file's 50 and M takes fast's 8.
  EXPECT_EQ(c.search.ann_ef_construct, 32);
  EXPECT_EQ(c.search.ann_ef_search, 50);
}

// A variable the loader cannot use leaves the lower layer's value in place, with no error.
TEST_F(ConfigFileTest, UnusableEnvironmentValuesKeepTheFileValue) {
  const std::string yaml =
      "limits:\n  max_k: 5\ngrpc:\n  enabled: true\ndatabase:\n  vector_path: /v\n";
  Config c = MustLoad(yaml, MapEnv({{"VECTOR_DB_MAX_K", "0"},
                                    {"VECTOR_DB_VECTOR_PATH", "   "},
                                    {"VECTOR_DB_ACCESS_LOG", "maybe"}}));
  // "0" is not taken for max_k, so the file's 5 stays.
  EXPECT_EQ(c.limits.max_k, 5);
  // An all-blank variable is not taken, so the file's "/v" stays.
  EXPECT_EQ(c.database.vector_path, "/v");
  // "maybe" is not read as a boolean, so access_log keeps its default false.
  EXPECT_FALSE(c.server.access_log);
  EXPECT_FALSE(c.grpc.enabled);  // the file's flag gives way to the protocol "http"
}

TEST_F(ConfigFileTest, EnvironmentAppliesWhenFileIsMissing) {
  // Variables still apply on top of the defaults when there is no file at all.
  Result<Config> r = Load(dir_.File("absent.yaml"), MapEnv({{"VECTOR_DB_MAX_K", "7"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->limits.max_k, 7);
}

// --- YAML decoding ---

TEST_F(ConfigFileTest, DecodesEveryKindAndSection) {
  // Covers each value kind the decoder takes (text, bool, signed and unsigned integers, lists) and
  // a key in every section, including nested ones.
  const Config c = MustLoad(R"(
server:
  port: 8080            # a number is fine for a text key
  access_log: yes
  metrics_enabled: off
  rate_limit_rps: -5
  max_connections: 5000
database:
  location_index_capacity: 18446744073709551615
  cache_max_bytes: 0x10
  snapshot_every: 1_000
search:
  ann_metric_warmup: [cosine, l2]
  ann_quantize_segments: True
grpc:
  port: "7000"
cluster:
  members:
    - node-a
    - node-b
  replication_mode: STRONG
security:
  auth:
    grpc_enabled: true
  storage:
    dir_mode: "0750"
admin:
  kubernetes:
    namespace: vectors
metering:
  max_delivery_batch: 9
)");
  // A YAML number given for a text key is kept as its text.
  EXPECT_EQ(c.server.port, "8080");
  EXPECT_TRUE(c.server.access_log);
  // The file key metrics_enabled sets server.metrics; "off" reads as false, just as "yes" above
  // reads as true.
  EXPECT_FALSE(c.server.metrics);
  // Negative numbers are accepted for signed fields.
  EXPECT_EQ(c.server.rate_limit_rps, -5);
  EXPECT_EQ(c.server.max_connections, 5000);
  // The largest unsigned 64-bit value decodes without overflow.
  EXPECT_EQ(c.database.location_index_capacity, UINT64_MAX);
  // Hexadecimal 0x10 decodes as 16.
  EXPECT_EQ(c.database.cache_max_bytes, 16);
  // Underscores between digits are dropped: 1_000 becomes 1000.
  EXPECT_EQ(c.database.snapshot_every, 1000);
  EXPECT_EQ(c.search.ann_metric_warmup, (std::vector<std::string>{"cosine", "l2"}));
  EXPECT_TRUE(c.search.ann_quantize_segments);
  EXPECT_EQ(c.grpc.port, "7000");
  EXPECT_EQ(c.cluster.members, (std::vector<std::string>{"node-a", "node-b"}));
  EXPECT_EQ(c.cluster.replication_mode, "STRONG");  // normalised later, by the options
  EXPECT_EQ(c.security.storage.dir_mode, "0750");
  // Setting dir_mode leaves its sibling file_mode at the default, because keys merge one by one.
  EXPECT_EQ(c.security.storage.file_mode, "0644");
  // The file key namespace fills namespace_name.
  EXPECT_EQ(c.admin.kubernetes.namespace_name, "vectors");
  EXPECT_EQ(c.metering.max_delivery_batch, 9);
}

// Unknown keys are skipped at every depth, whatever their value's shape. A section left null
// (database:) changes nothing.
TEST_F(ConfigFileTest, SectionsMergeKeyByKeyAndUnknownKeysAreIgnored) {
  const Config c = MustLoad(R"(
server:
  port: "1"
  no_such_key: {deep: [1, 2]}
security:
  transport:
    tls_enabled: true
  unknown_block:
    anything: 1
unknown_section: 42
database:
)");
  // Expected is the loaded defaults with exactly the two named fields changed, so any other change
  // fails the whole-Config comparison.
  Config want = LoadedDefaults();
  want.server.port = "1";
  want.security.transport.tls_enabled = true;
  EXPECT_EQ(c, want);
}

TEST_F(ConfigFileTest, ListsReplaceAndNullValuesKeep) {
  // DecodeYAML is called directly on a prepared Config, without Load or derived settings, so the
  // base's non-default lists reach the decoder.
  Config base = DefaultConfig();
  base.database.shard_ids = {"default-1", "default-2"};
  base.security.proxy.trusted_proxies = {"10.0.0.0/8"};
  base.cluster.members = {"m"};

  Config c = base;
  ASSERT_TRUE(DecodeYAML(R"(
database:
  shard_ids: [only]
  vector_path: ~
security:
  proxy:
    trusted_proxies: []
cluster:
  members:
)",
                         c)
                  .ok());
  // A list in the file replaces the existing list; it does not merge with it.
  EXPECT_EQ(c.database.shard_ids, (std::vector<std::string>{"only"}));
  EXPECT_EQ(c.database.vector_path, "./data/vectors");  // null keeps the value
  // An explicit empty list empties the field.
  EXPECT_TRUE(c.security.proxy.trusted_proxies.empty());
  EXPECT_TRUE(c.cluster.members.empty());  // null empties a list
}

// Every malformed value fails with ErrDecode. The message begins with the file and contains either
// the dotted key or "yaml:" for syntax errors. Quoted "10" and "true" are strings, so integer and
// boolean fields refuse them, unlike text fields, which take numbers. The overflow case sits just
// past the signed 64-bit range. The deep-nesting case must come back as an error rather than a
// crash.
TEST_F(ConfigFileTest, DecodeErrors) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* in_message;
  };
  // Far deeper than any parser's stack allows, were it read by recursion.
  const std::string deep = "server:\n  x: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  const Case cases[] = {
      {"malformed", "server: [unclosed\n", "yaml:"},
      {"bad indentation", "server:\n  port: 1\n bad: 2\n", "yaml:"},
      {"int from word", "server:\n  rate_limit_rps: many\n", "server.rate_limit_rps"},
      {"int from quoted", "limits:\n  max_k: \"10\"\n", "limits.max_k"},
      {"int from float", "limits:\n  max_k: 1.5\n", "limits.max_k"},
      {"int overflow", "limits:\n  max_body_bytes: 9223372036854775808\n", "limits.max_body_bytes"},
      {"uint negative", "database:\n  id_index_capacity: -1\n", "database.id_index_capacity"},
      {"bool from word", "server:\n  access_log: sometimes\n", "server.access_log"},
      {"bool from quoted", "server:\n  access_log: \"true\"\n", "server.access_log"},
      {"bool from number", "admin:\n  enabled: 1\n", "admin.enabled"},
      {"text from mapping", "server:\n  port: {a: 1}\n", "server.port"},
      {"text from list", "database:\n  wal_path: [a]\n", "database.wal_path"},
      {"list from scalar", "database:\n  shard_ids: a,b\n", "database.shard_ids"},
      {"list of mappings", "cluster:\n  members:\n    - {a: 1}\n", "cluster.members"},
      {"section from scalar", "server: fast\n", "server"},
      {"nested section from list", "security:\n  auth: [1]\n", "security.auth"},
      {"document is a list", "- a\n- b\n", "document"},
      {"document is a scalar", "just words\n", "document"},
      {"duplicate key", "server:\n  port: \"1\"\n  port: \"2\"\n", "more than once"},
      {"nesting far too deep", deep.c_str(), "yaml:"},
  };
  // Each case overwrites config.yaml and loads it afresh; SCOPED_TRACE tags any failure with the
  // case's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write(c.yaml);
    Result<Config> r = Load(file, kNoEnv);
    ASSERT_FALSE(r.ok());
    // The error kind is checked as well as the text.
    EXPECT_TRUE(r.error().Is(ErrDecode)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.in_message), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("decode config: " + file + ": ", 0), 0u) << r.error().message();
  }
}

// What a user needs to find the value and change it: the file, the line
// and column, the key and the variable that overrides it.
TEST_F(ConfigFileTest, DecodeErrorsNameTheFileTheLineTheKeyAndItsVariable) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // after "decode config: <file>: "
  } cases[] = {
      {"a boolean", "server:\n  port: \"1\"\n  metrics_enabled: maybe\n",
       "line 3, column 20: server.metrics_enabled (VECTOR_DB_METRICS_ENABLED): cannot use \"maybe\" as a boolean"},
      {"a count", "database:\n  shard_count: three\n",
       "line 2, column 16: database.shard_count (VECTOR_DB_SHARD_COUNT): cannot use \"three\" as an integer"},
      {"a setting without a variable", "server:\n  audit_log_path: [a]\n",
       "line 2, column 19: server.audit_log_path: cannot use a list as a text"},
      {"a section", "database: 3\n", "line 1, column 11: database: cannot use \"3\" as a mapping"},
      {"the syntax", "server: [unclosed\n", "line 2, column 1: yaml: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write(c.yaml);
    Result<Config> r = Load(file, kNoEnv);
    ASSERT_FALSE(r.ok());
    // The whole message must match exactly, not merely contain the key.
    EXPECT_EQ(r.error().message(), "decode config: " + file + ": " + c.want);
  }
}

// --- Derived settings ---

TEST(DerivedSettingsTest, Protocol) {
  // The protocol is trimmed and lower-cased. Only "grpc" stays grpc; anything else, blank or "g
  // rpc" with an inner space included, becomes http. grpc.enabled is then overwritten to match the
  // protocol, whatever it held before.
  struct Case {
    const char* protocol;
    bool grpc_flag_in;
    const char* want;
  };
  const Case cases[] = {
      {"  GRPC ", false, "grpc"}, {"grpc", false, "grpc"},     {"http", true, "http"},
      {"", false, "http"},        {"websocket", true, "http"}, {"g rpc", false, "http"},
  };
  for (const Case& c : cases) {
    Config cfg = DefaultConfig();
    cfg.server.protocol = c.protocol;
    cfg.grpc.enabled = c.grpc_flag_in;
    ApplyDerivedSettings(cfg);
    EXPECT_EQ(cfg.server.protocol, c.want) << c.protocol;
    EXPECT_EQ(cfg.grpc.enabled, std::string(c.want) == "grpc") << c.protocol;
  }
}

TEST(DerivedSettingsTest, ANNProfiles) {
  struct Case {
    const char* name;
    const char* backend;
    const char* profile;
    int64_t m, ef_construct, ef_search, min_candidates;
    bool adaptive;
    const char* want_backend;
    const char* want_profile;
    int64_t want_m, want_efc, want_efs, want_min_candidates;
    bool want_adaptive;
  };
  // Profile numbers for M / ef_construct / ef_search: fast 8/32/32, balanced 16/64/64, quality
  // 24/96/96. "custom" counts as balanced. Profile and backend are trimmed and lower-cased, and an
  // unknown backend becomes hnsw. Each field is filled only where it is 0. IVF with balanced or
  // quality turns adaptive on and, when min candidates is 0 or below (-3 included), sets 500 or
  // 2000. A set 50 is kept, and a config that is already adaptive keeps its 0. fast and hnsw never
  // adapt.
  const Case cases[] = {
      {"custom is balanced", "", "custom", 0, 0, 0, 0, false,  //
       "hnsw", "balanced", 16, 64, 64, 0, false},
      {"upper-case quality", "", " QUALITY ", 0, 0, 0, 0, false,  //
       "hnsw", "quality", 24, 96, 96, 0, false},
      {"explicit M kept", "", "fast", 40, 0, 0, 0, false,  //
       "hnsw", "fast", 40, 32, 32, 0, false},
      {"each parameter by itself", "", "fast", 0, 0, 77, 0, false,  //
       "hnsw", "fast", 8, 32, 77, 0, false},
      {"IVF upper case", " IVF ", "fast", 0, 0, 0, 0, false,  //
       "ivf", "fast", 8, 32, 32, 0, false},
      {"unknown backend", "faiss", "balanced", 0, 0, 0, 0, false,  //
       "hnsw", "balanced", 16, 64, 64, 0, false},
      {"ivf balanced adapts", "ivf", "balanced", 0, 0, 0, 0, false,  //
       "ivf", "balanced", 16, 64, 64, 500, true},
      {"ivf quality adapts", "ivf", "quality", 0, 0, 0, -3, false,  //
       "ivf", "quality", 24, 96, 96, 2000, true},
      {"ivf keeps set candidates", "ivf", "balanced", 0, 0, 0, 50, false,  //
       "ivf", "balanced", 16, 64, 64, 50, true},
      {"ivf already adaptive", "ivf", "quality", 0, 0, 0, 0, true,  //
       "ivf", "quality", 24, 96, 96, 0, true},
      {"hnsw never adapts", "hnsw", "quality", 0, 0, 0, 0, false,  //
       "hnsw", "quality", 24, 96, 96, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    cfg.search.ann_backend = c.backend;
    cfg.search.ann_profile = c.profile;
    cfg.search.ann_m = c.m;
    cfg.search.ann_ef_construct = c.ef_construct;
    cfg.search.ann_ef_search = c.ef_search;
    cfg.search.ann_min_candidates = c.min_candidates;
    cfg.search.ann_adaptive = c.adaptive;
    ApplyANNProfileDefaults(cfg);
    EXPECT_EQ(cfg.search.ann_backend, c.want_backend);
    EXPECT_EQ(cfg.search.ann_profile, c.want_profile);
    EXPECT_EQ(cfg.search.ann_m, c.want_m);
    EXPECT_EQ(cfg.search.ann_ef_construct, c.want_efc);
    EXPECT_EQ(cfg.search.ann_ef_search, c.want_efs);
    EXPECT_EQ(cfg.search.ann_min_candidates, c.want_min_candidates);
    EXPECT_EQ(cfg.search.ann_adaptive, c.want_adaptive);
  }
}

// Centroids, probes and segment size below one, negatives included, are replaced by 64, 4 and
// 10000.
TEST(DerivedSettingsTest, ANNCountsBelowOneTakeDefaults) {
  Config cfg = DefaultConfig();
  cfg.search.ivf_centroids = -1;
  cfg.search.ivf_nprobe = 0;
  cfg.search.ann_segment_max_nodes = -10;
  ApplyANNProfileDefaults(cfg);
  EXPECT_EQ(cfg.search.ivf_centroids, 64);
  EXPECT_EQ(cfg.search.ivf_nprobe, 4);
  EXPECT_EQ(cfg.search.ann_segment_max_nodes, 10000);
}

TEST(DerivedSettingsTest, SecurityProduction) {
  {
    // The profile is trimmed and lower-cased. The server key is copied into the auth key as is,
    // blanks kept, and production then turns authentication, gRPC authentication and strict file
    // permissions on.
    SCOPED_TRACE("server key fills the auth key and turns auth on");
    Config cfg = DefaultConfig();
    cfg.security.profile = "  Production ";
    cfg.server.api_key = " secret ";
    ApplySecurityDefaults(cfg);
    EXPECT_EQ(cfg.security.profile, "production");
    EXPECT_EQ(cfg.security.auth.api_key, " secret ");  // copied unchanged
    EXPECT_TRUE(cfg.security.auth.enabled);
    EXPECT_EQ(cfg.security.auth.grpc_enabled, true);
    EXPECT_TRUE(cfg.security.storage.strict_file_permissions);
    EXPECT_EQ(cfg.security.storage.dir_mode, "0700");
    EXPECT_EQ(cfg.security.storage.file_mode, "0600");
  }
  {
    // Without any key production does not turn authentication on, and the gRPC switch set true is
    // forced to false to match it.
    SCOPED_TRACE("no key: auth stays as it was, gRPC auth follows it");
    Config cfg = DefaultConfig();
    cfg.security.profile = "production";
    cfg.security.auth.grpc_enabled = true;
    ApplySecurityDefaults(cfg);
    EXPECT_FALSE(cfg.security.auth.enabled);
    EXPECT_EQ(cfg.security.auth.grpc_enabled, false);
  }
  {
    // The server key fills the auth key only while the auth key is empty.
    SCOPED_TRACE("own key wins over the server key");
    Config cfg = DefaultConfig();
    cfg.security.profile = "production";
    cfg.security.auth.api_key = "own";
    cfg.server.api_key = "server";
    ApplySecurityDefaults(cfg);
    EXPECT_EQ(cfg.security.auth.api_key, "own");
  }
  {
    // In production, trusting forwarded-for is dropped while no trusted proxy is listed, and kept
    // once one is.
    SCOPED_TRACE("forwarded-for needs trusted proxies");
    Config cfg = DefaultConfig();
    cfg.security.profile = "production";
    cfg.security.proxy.trust_forwarded_for = true;
    ApplySecurityDefaults(cfg);
    EXPECT_FALSE(cfg.security.proxy.trust_forwarded_for);
    cfg.security.proxy.trust_forwarded_for = true;
    cfg.security.proxy.trusted_proxies = {"10.0.0.1"};
    ApplySecurityDefaults(cfg);
    EXPECT_TRUE(cfg.security.proxy.trust_forwarded_for);
  }
  struct ModeCase {
    const char* dir_in;
    const char* file_in;
    const char* dir_want;
    const char* file_want;
  };
  // The default modes and blank modes become 0700 and 0600. Other modes stay as written. Blanks
  // alone count as blank, but " 0755" is not the exact default, so it stays.
  const ModeCase modes[] = {
      {"0755", "0644", "0700", "0600"},
      {"  ", "", "0700", "0600"},
      {"0750", "0640", "0750", "0640"},
      {" 0755", "0644 ", " 0755", "0644 "},  // only the exact defaults are tightened
  };
  for (const ModeCase& m : modes) {
    Config cfg = DefaultConfig();
    cfg.security.profile = "production";
    cfg.security.storage.dir_mode = m.dir_in;
    cfg.security.storage.file_mode = m.file_in;
    ApplySecurityDefaults(cfg);
    EXPECT_EQ(cfg.security.storage.dir_mode, m.dir_want) << "'" << m.dir_in << "'";
    EXPECT_EQ(cfg.security.storage.file_mode, m.file_want) << "'" << m.file_in << "'";
  }
}

TEST(DerivedSettingsTest, SecurityDevelopment) {
  // A blank profile becomes development. The gRPC switch falls to false because authentication is
  // off; forwarded-for trust is not dropped; a blank dir_mode becomes 0755; an explicit 0600 file
  // mode stays.
  Config cfg = DefaultConfig();
  cfg.security.profile = " ";  // blank: the default, development
  cfg.security.auth.grpc_enabled = true;
  cfg.security.proxy.trust_forwarded_for = true;
  cfg.security.storage.dir_mode = " ";
  cfg.security.storage.file_mode = "0600";
  cfg.server.api_key = "k";
  ApplySecurityDefaults(cfg);
  EXPECT_EQ(cfg.security.profile, "development");
  EXPECT_FALSE(cfg.security.auth.enabled);
  EXPECT_EQ(cfg.security.auth.grpc_enabled, false);
  EXPECT_EQ(cfg.security.auth.api_key, "k");  // the fallback applies in both profiles
  EXPECT_TRUE(cfg.security.proxy.trust_forwarded_for);
  EXPECT_FALSE(cfg.security.storage.strict_file_permissions);
  EXPECT_EQ(cfg.security.storage.dir_mode, "0755");
  EXPECT_EQ(cfg.security.storage.file_mode, "0600");

  // With authentication on, gRPC follows it unless set off on purpose.
  struct Case {
    std::optional<bool> grpc_in;
    bool want;
  };
  // grpc_enabled is an optional<bool>: with authentication on, unset takes authentication's true
  // and only an explicit false stays false.
  for (const Case& c : {Case{std::nullopt, true}, Case{true, true}, Case{false, false}}) {
    Config on = DefaultConfig();
    on.security.auth.enabled = true;
    on.security.auth.grpc_enabled = c.grpc_in;
    ApplySecurityDefaults(on);
    EXPECT_EQ(on.security.auth.grpc_enabled, c.want) << (c.grpc_in ? (*c.grpc_in ? "on" : "off") : "unset");
  }
}

// The gRPC switch from each layer: unset unless a layer names it, and then
// the derived settings give it authentication's value.
TEST_F(ConfigFileTest, GRPCAuthenticationFollowsAuthenticationUnlessSet) {
  struct Case {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> env;
    bool want;
  };
  // The key is included so that turning authentication on does not make Load refuse with
  // ErrAPIKeyRequired.
  const std::string on = "security:\n  auth:\n    enabled: true\n    api_key: k\n";
  // An explicit null counts as unset. The variable with "0" reads as false and beats the file's
  // true. With authentication off, even an explicit true ends as false.
  const Case cases[] = {
      {"unset", on, {}, true},
      {"null in the file", on + "    grpc_enabled: null\n", {}, true},
      {"off in the file", on + "    grpc_enabled: false\n", {}, false},
      {"off from the environment", on, {{"VECTOR_DB_SECURITY_GRPC_AUTH_ENABLED", "false"}}, false},
      {"on in the file, off from the environment", on + "    grpc_enabled: true\n",
       {{"VECTOR_DB_SECURITY_GRPC_AUTH_ENABLED", "0"}}, false},
      {"authentication off", "security:\n  auth:\n    grpc_enabled: true\n", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> r = Load(Write(c.yaml), MapEnv(c.env));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->security.auth.grpc_enabled, c.want);
  }
}

// Strict modes asked for without the production profile give its private
// modes: the development modes, written or left blank, become 0700 and
// 0600, and a mode of the operator's own stays.
TEST(DerivedSettingsTest, StrictFilePermissionsGiveThePrivateModes) {
  // With strict set, the development modes (or blank ones) become 0700 and 0600, the same as
  // production. Without strict, blank modes get the development defaults and the profile stays
  // development.
  struct Case {
    bool strict;
    const char *dir_in, *file_in, *dir_want, *file_want;
  } cases[] = {
      {true, "0755", "0644", "0700", "0600"},
      {true, "", " ", "0700", "0600"},
      {true, "0750", "0640", "0750", "0640"},
      {false, "0755", "0644", "0755", "0644"},
      {false, "", "", "0755", "0644"},
  };
  for (const Case& c : cases) {
    Config cfg = DefaultConfig();
    cfg.security.storage.strict_file_permissions = c.strict;
    cfg.security.storage.dir_mode = c.dir_in;
    cfg.security.storage.file_mode = c.file_in;
    ApplySecurityDefaults(cfg);
    EXPECT_EQ(cfg.security.profile, "development");
    EXPECT_EQ(cfg.security.storage.dir_mode, c.dir_want) << c.strict << " '" << c.dir_in << "'";
    EXPECT_EQ(cfg.security.storage.file_mode, c.file_want) << c.strict << " '" << c.file_in << "'";
  }
}

// A security setting read wrongly must not leave the server open or its
// files readable: a variable the setting cannot read stops the start with
// an error naming it, its key and what it takes, and so does a profile or a
// mode in the file. A port that is not one, or a proxy or host entry that
// can never match, would start a server that listens elsewhere, trusts no
// proxy or serves no name: in the file or in a variable, it stops the start
// the same way, a value in the file named with the file, line and column. The variables take the file's spellings of a boolean. Other
// settings keep their rule: a value they cannot read changes nothing.
TEST_F(ConfigFileTest, SettingsThatCannotBeReadStopTheStart) {
  // check stays nullptr in refusal cases and is called only for cases that must load, so every
  // loading case has to supply one.
  struct Case {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::string refusal;  // the error's text; empty: loads
    std::function<void(const Config&)> check = nullptr;
  };
  // Message tails shared by the port, proxy and host cases, appended to each expected message.
  const std::string port = ": it takes a port number from 1 to 65535, with or without \":\" in front";
  const std::string prefixes = ": it takes IP addresses and prefixes, such as 10.0.0.5, 10.0.0.0/8 or fd00::/8";
  const std::string hosts =
      ": it takes host names and IP addresses, each with or without a port, such as db.internal, 10.0.0.5:19190 "
      "or [fd00::5] (no scheme, path or wildcard)";
  // Cases that turn authentication on carry this key, so they fail only on the setting under test
  // and not for lack of a key.
  const std::map<std::string, std::string> key = {{"VECTOR_DB_API_KEY", "k"}};
  // env is taken by value, and insert keeps any entry that is already there, so a case's own API
  // key would win.
  auto with_key = [&](std::map<std::string, std::string> env) {
    env.insert(key.begin(), key.end());
    return env;
  };
  // A variable's error names the variable, then the key; a file's error names the key, then the
  // variable, after "{file}: line L, column C". In "  profile: prod", two spaces plus "profile:"
  // plus a space end at column 11, so the value is at 12. For the proxy list the column points at
  // the bad entry itself, column 37, not at the list.
  const Case cases[] = {
      {"auth on with yes", "", with_key({{"VECTOR_DB_SECURITY_AUTH_ENABLED", "yes"}}), "",
       [](const Config& c) { EXPECT_TRUE(c.security.auth.enabled); }},
      {"auth on with ON", "", with_key({{"VECTOR_DB_SECURITY_AUTH_ENABLED", "ON"}}), "",
       [](const Config& c) { EXPECT_TRUE(c.security.auth.enabled); }},
      {"auth off with no", "security:\n  auth:\n    enabled: true\n",
       with_key({{"VECTOR_DB_SECURITY_AUTH_ENABLED", " no "}}), "",
       [](const Config& c) { EXPECT_FALSE(c.security.auth.enabled); }},
      {"auth with a word it cannot read", "", with_key({{"VECTOR_DB_SECURITY_AUTH_ENABLED", "enabled"}}),
       "VECTOR_DB_SECURITY_AUTH_ENABLED (security.auth.enabled) is \"enabled\": it takes true or false (also yes/no, on/off, y/n, 1/0, t/f)"},
      {"gRPC auth", "", with_key({{"VECTOR_DB_SECURITY_GRPC_AUTH_ENABLED", "2"}}),
       "VECTOR_DB_SECURITY_GRPC_AUTH_ENABLED (security.auth.grpc_enabled) is \"2\": it takes true or false (also yes/no, on/off, y/n, 1/0, t/f)"},
      {"TLS", "", {{"VECTOR_DB_TLS_ENABLED", "tls"}},
       "VECTOR_DB_TLS_ENABLED (security.transport.tls_enabled) is \"tls\": it takes true or false (also yes/no, on/off, y/n, 1/0, t/f)"},
      {"admin", "", {{"VECTOR_DB_ADMIN_ENABLED", "tRuE"}},
       "VECTOR_DB_ADMIN_ENABLED (admin.enabled) is \"tRuE\": it takes true or false (also yes/no, on/off, y/n, 1/0, t/f)"},
      {"forwarded-for", "", {{"VECTOR_DB_TRUST_FORWARDED_FOR", "si"}},
       "VECTOR_DB_TRUST_FORWARDED_FOR (security.proxy.trust_forwarded_for) is \"si\": it takes true or false (also yes/no, on/off, y/n, 1/0, t/f)"},
      {"strict modes", "", {{"VECTOR_DB_STRICT_FILE_PERMISSIONS", "strict"}},
       "VECTOR_DB_STRICT_FILE_PERMISSIONS (security.storage.strict_file_permissions) is \"strict\": it takes true or false (also yes/no, on/off, y/n, 1/0, t/f)"},
      {"profile abbreviated", "", with_key({{"VECTOR_DB_SECURITY_PROFILE", "prod"}}),
       "VECTOR_DB_SECURITY_PROFILE (security.profile) is \"prod\": it takes \"production\" or \"development\" (any case)"},
      {"profile in capitals", "", with_key({{"VECTOR_DB_SECURITY_PROFILE", " Production "}}), "",
       [](const Config& c) {
         // The profile variable is trimmed and lower-cased. Production with the key turns
         // authentication on.
         EXPECT_EQ(c.security.profile, "production");
         EXPECT_TRUE(c.security.auth.enabled);
       }},
      {"profile in the file", "security:\n  profile: prod\n", key,
       "{file}: line 2, column 12: security.profile (VECTOR_DB_SECURITY_PROFILE) is \"prod\": it takes \"production\" or \"development\" (any case)"},
      {"mode in the file", "security:\n  storage:\n    file_mode: \"0o600\"\n", {},
       "{file}: line 3, column 16: security.storage.file_mode (VECTOR_DB_STORAGE_FILE_MODE) is \"0o600\": it takes an octal mode such as 0700 or 0600"},
      {"mode in a variable", "", {{"VECTOR_DB_STORAGE_DIR_MODE", "rwx------"}},
       "VECTOR_DB_STORAGE_DIR_MODE (security.storage.dir_mode) is \"rwx------\": it takes an octal mode such as 0700 or 0600"},
      {"modes that read", "", {{"VECTOR_DB_STORAGE_DIR_MODE", "750"}, {"VECTOR_DB_STORAGE_FILE_MODE", "0640"}},
       "",
       [](const Config& c) {
         // "750" without a leading zero is still read as an octal mode, and the value is kept as
         // written.
         EXPECT_EQ(c.security.storage.dir_mode, "750");
         EXPECT_EQ(c.security.storage.file_mode, "0640");
       }},
      {"other settings take the same words", "", {{"VECTOR_DB_ACCESS_LOG", "yes"}, {"VECTOR_DB_CACHE_ENABLED", "on"}},
       "",
       [](const Config& c) {
         // Non-security booleans accept the same words as the security ones.
         EXPECT_TRUE(c.server.access_log);
         EXPECT_TRUE(c.database.cache_enabled);
       }},
      {"other settings pass over what they cannot read", "",
       {{"VECTOR_DB_METRICS_ENABLED", "maybe"}, {"VECTOR_DB_SYNC_EVERY", "often"}}, "",
       [](const Config& c) {
         // "maybe" and "often" are skipped without error, so the defaults true and 1 remain.
         EXPECT_TRUE(c.server.metrics);
         EXPECT_EQ(c.database.sync_every, 1);
       }},
      {"port past 65535", "server:\n  port: 70000\n", {}, "{file}: line 2, column 9: server.port (VECTOR_DB_PORT) is \"70000\"" + port},
      {"port that is a word", "server:\n  port: abc\n", {}, "{file}: line 2, column 9: server.port (VECTOR_DB_PORT) is \"abc\"" + port},
      {"port 0", "server:\n  port: \"0\"\n", {}, "{file}: line 2, column 9: server.port (VECTOR_DB_PORT) is \"0\"" + port},
      {"host and port", "server:\n  port: \"127.0.0.1:8080\"\n", {},
       "{file}: line 2, column 9: server.port (VECTOR_DB_PORT) is \"127.0.0.1:8080\"" + port},
      {"port with blanks inside the quotes", "server:\n  port: \" 8080\"\n", {},
       "{file}: line 2, column 9: server.port (VECTOR_DB_PORT) is \" 8080\"" + port},
      {"port variable past 65535", "", {{"VECTOR_DB_PORT", "70000"}},
       "VECTOR_DB_PORT (server.port) is \"70000\"" + port},
      {"port variable over a good file", "server:\n  port: 8000\n", {{"VECTOR_DB_PORT", "abc"}},
       "VECTOR_DB_PORT (server.port) is \"abc\"" + port},
      {"gRPC port in the file", "grpc:\n  port: \"65536\"\n", {}, "{file}: line 2, column 9: grpc.port (VECTOR_DB_GRPC_PORT) is \"65536\"" + port},
      {"gRPC port variable", "", {{"VECTOR_DB_GRPC_PORT", "-1"}}, "VECTOR_DB_GRPC_PORT (grpc.port) is \"-1\"" + port},
      {"ports that serve", "server:\n  port: 8080\ngrpc:\n  port: \":9090\"\n", {}, "",
       [](const Config& c) {
         // A file number for the port and a ":"-prefixed gRPC port are both accepted and kept as
         // given.
         EXPECT_EQ(c.server.port, "8080");
         EXPECT_EQ(c.grpc.port, ":9090");
       }},
      {"port variables that serve", "", {{"VECTOR_DB_PORT", " :65535 "}, {"VECTOR_DB_GRPC_PORT", "1"}}, "",
       [](const Config& c) {
         // The variable's blanks are trimmed before the check and before storing.
         EXPECT_EQ(c.server.port, ":65535");
         EXPECT_EQ(c.grpc.port, "1");
       }},
      {"a blank port is the default", "server:\n  port: \"\"\n", {}, "",
       [](const Config& c) { EXPECT_EQ(c.server.port, ""); }},
      {"prefix past 32 bits", "security:\n  proxy:\n    trusted_proxies: [\"10.0.0.0/8\", \"127.0.0.1/33\"]\n", {},
       "{file}: line 3, column 37: security.proxy.trusted_proxies (VECTOR_DB_TRUSTED_PROXIES) lists \"127.0.0.1/33\"" + prefixes},
      {"proxy named, not addressed", "", {{"VECTOR_DB_TRUSTED_PROXIES", "10.0.0.1, localhost"}},
       "VECTOR_DB_TRUSTED_PROXIES (security.proxy.trusted_proxies) lists \"localhost\"" + prefixes},
      {"proxies that are read", "security:\n  proxy:\n    trusted_proxies: [\" 10.0.0.0/8 \", \"\", \"fe80::1%eth0\"]\n",
       {}, "",
       [](const Config& c) {
         // Accepted proxy entries are stored verbatim: blanks, an empty entry and an IPv6 zone
         // stay as written.
         EXPECT_EQ(c.security.proxy.trusted_proxies, (std::vector<std::string>{" 10.0.0.0/8 ", "", "fe80::1%eth0"}));
       }},
      {"proxy variable that is read", "", {{"VECTOR_DB_TRUSTED_PROXIES", "192.168.1.5,2001:db8::/32"}}, "",
       [](const Config& c) {
         // The variable is split on commas into separate entries.
         EXPECT_EQ(c.security.proxy.trusted_proxies, (std::vector<std::string>{"192.168.1.5", "2001:db8::/32"}));
       }},
      {"host with a scheme", "security:\n  allowed_hosts: [db.internal, \"http://db.internal\"]\n", {},
       "{file}: line 2, column 32: security.allowed_hosts (VECTOR_DB_ALLOWED_HOSTS) lists \"http://db.internal\"" + hosts},
      {"host wildcard", "", {{"VECTOR_DB_ALLOWED_HOSTS", "*.internal"}},
       "VECTOR_DB_ALLOWED_HOSTS (security.allowed_hosts) lists \"*.internal\"" + hosts},
      {"host with a port that is not one", "", {{"VECTOR_DB_ALLOWED_HOSTS", "db.internal:https"}},
       "VECTOR_DB_ALLOWED_HOSTS (security.allowed_hosts) lists \"db.internal:https\"" + hosts},
      {"hosts that are read", "", {{"VECTOR_DB_ALLOWED_HOSTS", "db.internal, 10.0.0.5:19190, [fd00::5], fd00::6"}}, "",
       [](const Config& c) {
         // Host entries from the variable are split on commas, trimmed, and kept with their ports
         // or brackets.
         EXPECT_EQ(c.security.allowed_hosts,
                   (std::vector<std::string>{"db.internal", "10.0.0.5:19190", "[fd00::5]", "fd00::6"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write(c.yaml);
    // Each case writes its own file, even an empty one, so Load always has a real path.
    Result<Config> r = Load(file, MapEnv(c.env));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      c.check(*r);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Every refusal must have the ErrInvalidSetting kind, not the decode kind used for the YAML
    // errors.
    EXPECT_TRUE(r.error().Is(ErrInvalidSetting));
    std::string want = c.refusal;
    // "{file}" is six characters long; they are replaced by the path, which is only known once the
    // file is written.
    if (want.starts_with("{file}")) want.replace(0, 6, file);
    EXPECT_EQ(r.error().message(), want);
  }
}

// --- Refusing to start without a key ---

TEST_F(ConfigFileTest, AuthWithoutKeyRefusesToStart) {
  struct Case {
    const char* name;
    const char* yaml;
    std::map<std::string, std::string> env;
    bool ok;
  };
  // A key of blanks counts as no key. Production from the file or from the variable (any case)
  // turns authentication on and so needs a key. Either the server key or VECTOR_DB_API_KEY
  // satisfies it. The gRPC switch alone, with authentication off, needs none.
  const Case cases[] = {
      {"auth on, no key", "security:\n  auth:\n    enabled: true\n", {}, false},
      {"auth on, blank key",
       "security:\n  auth:\n    enabled: true\n    api_key: '  '\n",
       {},
       false},
      {"production, no key", "security:\n  profile: production\n", {}, false},
      {"production from env, no key", "", {{"VECTOR_DB_SECURITY_PROFILE", "PRODUCTION"}}, false},
      {"auth on from env, no key", "", {{"VECTOR_DB_SECURITY_AUTH_ENABLED", "true"}}, false},
      {"auth on, key from server",
       "server:\n  api_key: k\nsecurity:\n  auth:\n    enabled: true\n",
       {},
       true},
      {"production, key from env",
       "security:\n  profile: production\n",
       {{"VECTOR_DB_API_KEY", "k"}},
       true},
      {"development, auth off", "security:\n  auth:\n    grpc_enabled: true\n", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> r = Load(Write(c.yaml), MapEnv(c.env));
    // The message is streamed only for a failed result; for a success it would not exist.
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrAPIKeyRequired));
      // The refusal must name security.auth.api_key, the setting the user has to fill in.
      EXPECT_NE(r.error().message().find("security.auth.api_key"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace brindlow::config
