/*
 * Tests two steps that run in order at startup: bootstrap::ServerOptions copies a loaded
 * config::Config into front::ServerOptions, parsing durations, mode strings and enums on the way,
 * and front::ApplyDefaults then fills settings left unset or unusable and reports odd spellings
 * through a line callback. The helpers build the inputs: Complete runs ApplyDefaults and gathers
 * its warnings, Defaults loads the built-in configuration, DistinctConfig gives every setting a
 * unique value so a field copied from the wrong key is caught, and Unset clears every setting that
 * has a default. Most tests are case tables traced through one of the two steps.
 */
#include "bootstrap/server_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace brindlow {
namespace {

using namespace std::chrono_literals;
using front::ServerOptions;
using Strings = std::vector<std::string>;

// Warning lines are appended to *warnings only when a vector is given; with the default nullptr
// they are dropped. The pointer is captured by value, so the vector must outlive the call but not
// the returned options.
front::ServerOptions Complete(ServerOptions o, std::vector<std::string>* warnings = nullptr) {
  return front::ApplyDefaults(std::move(o), [warnings](std::string_view line) {
    if (warnings != nullptr) warnings->emplace_back(line);
  });
}

// The built-in defaults through the public loader: no file, no environment.
// The derived settings it adds leave the durations and the rate limit alone.
config::Config Defaults() {
  // The path does not exist and the environment lookup answers nullopt for every name. The test
  // expects this to load without error, so a missing file is not treated as a failure.
  Result<config::Config> cfg = config::Load("/nonexistent/brindlow/config.yaml",
                                            [](const std::string&) { return std::nullopt; });
  EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  // On a failed load the EXPECT above records the failure and a default-constructed Config is
  // returned, so callers keep running instead of dereferencing an error.
  return cfg.ok() ? *cfg : config::Config{};
}

// A configuration in which every setting differs from its default and from
// every other setting of its kind, so a field copied from the wrong key shows.
config::Config DistinctConfig() {
  config::Config c;
  // Positional, so the values follow the member order of the server section. The checks below show
  // where each one lands: "1001" becomes port, "11s" and "12s" the read and write timeouts, and 13
  // becomes rate_limit_rps.
  c.server = {"grpc", "1001", "11s", "12s", "server-key", true, "/audit.log", true, 13, 14};
  c.database.snapshot_path = "/snap";
  c.database.wal_path = "/wal";
  c.database.snapshot_every = 21;
  c.database.vector_store = "segment";
  c.database.vector_path = "/vectors";
  c.database.location_index_capacity = 22;
  c.database.id_index_capacity = 23;
  c.database.sync_every = 24;
  c.database.shard_count = 25;
  c.database.shard_fanout = 26;
  c.database.shard_routing = "rendezvous-v1";
  c.database.shard_ids = {"s1", "s2"};
  c.database.cache_enabled = true;
  c.database.cache_max_bytes = 27;
  c.database.cache_max_items = 28;
  c.database.cache_ttl = "29s";
  // Read by the checks below as max_body_bytes 31, max_vector_dim 32 and max_k 33.
  c.limits = {31, 32, 33};
  c.search.mode = "ann";
  c.search.ann_backend = "ivf";
  c.search.ivf_centroids = 41;
  c.search.ivf_nprobe = 42;
  c.search.ann_profile = "quality";
  c.search.ann_m = 43;
  c.search.ann_ef_construct = 44;
  c.search.ann_ef_search = 45;
  c.search.ann_segment_max_nodes = 46;
  c.search.ann_staged_ingest_min_batch = 47;
  c.search.ann_quantize_segments = true;
  c.search.ann_segment_routing = true;
  c.search.ann_diversified_pruning = true;
  c.search.ann_metric_warmup = {"l2", "cosine"};
  c.search.ann_eval_sample_rate = 48;
  c.search.ann_adaptive = true;
  c.search.ann_min_candidates = 49;
  c.search.ann_max_probe = 50;
  // In order: enabled, port and max in-flight bytes, which land in grpc_enabled, grpc_port and
  // grpc_max_inflight_bytes.
  c.grpc = {true, "1002", 1003};
  c.cluster.topology_path = "/topology";
  c.cluster.node_id = "node-1";
  c.cluster.members = {"m1", "m2", "m3"};
  c.cluster.state_dir = "/state";
  c.cluster.replication_mode = "quorum";
  c.cluster.queue_size = 51;
  c.cluster.write_quorum = 52;
  c.cluster.replication_log_path = "/replication";
  c.cluster.fence_path = "/fence";
  c.cluster.heartbeat_interval = "2s";
  c.cluster.election_timeout = "9s";
  c.security.profile = "production";
  // In order: enabled, API key and gRPC auth, which land in auth_enabled, auth_api_key and
  // grpc_auth_enabled.
  c.security.auth = {true, "auth-key", true};
  c.security.transport = {true, "/cert.pem", "/key.pem", "/ca.pem"};
  c.security.proxy = {true, {"10.0.0.0/8"}};
  // The modes are octal text; the checks below expect the numbers 0710 and 0610, not decimal 710.
  c.security.storage = {true, "0710", "0610"};
  c.admin.enabled = true;
  return c;
}

TEST(BootstrapTest, CopiesEverySettingFromItsKey) {
  // Only the copy step runs, with no ApplyDefaults, so every expectation here is a plain copy or
  // parse of the configured text.
  const ServerOptions o = bootstrap::ServerOptions(DistinctConfig());
  EXPECT_EQ(o.protocol, "grpc");
  EXPECT_EQ(o.port, "1001");
  EXPECT_EQ(o.read_timeout, 11s);
  EXPECT_EQ(o.write_timeout, 12s);
  EXPECT_EQ(o.max_body_bytes, 31);
  EXPECT_EQ(o.shard.max_vector_dim, 32);
  EXPECT_EQ(o.shard.max_k, 33);
  EXPECT_EQ(o.shard.snapshot_path, "/snap");
  EXPECT_EQ(o.shard.wal_path, "/wal");
  EXPECT_EQ(o.shard.snapshot_every, 21);
  // The text "segment" is mapped to the store enum rather than copied as a string.
  EXPECT_EQ(o.shard.vector_store, config::StoreKind::kSegment);
  EXPECT_EQ(o.shard.vector_path, "/vectors");
  EXPECT_EQ(o.shard.sync_every, 24);
  EXPECT_EQ(o.shard_count, 25);
  EXPECT_EQ(o.shard_fanout, 26);
  EXPECT_EQ(o.shard_routing, "rendezvous-v1");
  EXPECT_EQ(o.shard_ids, (Strings{"s1", "s2"}));
  EXPECT_EQ(o.cluster_topology_path, "/topology");
  EXPECT_EQ(o.replication_mode, "quorum");
  EXPECT_EQ(o.replication_queue_size, 51);
  EXPECT_EQ(o.replication_write_quorum, 52);
  EXPECT_EQ(o.replication_log_path, "/replication");
  EXPECT_EQ(o.replication_fence_path, "/fence");
  EXPECT_EQ(o.replication_heartbeat_interval, 2s);
  EXPECT_EQ(o.replication_election_timeout, 9s);
  EXPECT_EQ(o.cluster_node_id, "node-1");
  EXPECT_EQ(o.cluster_members, (Strings{"m1", "m2", "m3"}));
  EXPECT_EQ(o.cluster_state_dir, "/state");
  EXPECT_EQ(o.api_key, "server-key");
  EXPECT_TRUE(o.metrics_enabled);
  EXPECT_FALSE(o.disable_rate_limit);
  EXPECT_EQ(o.rate_limit_rps, 13);
  EXPECT_EQ(o.shard.search_mode, "ann");
  EXPECT_EQ(o.ann_backend, "ivf");
  EXPECT_EQ(o.ivf_centroids, 41);
  EXPECT_EQ(o.ivf_nprobe, 42);
  EXPECT_EQ(o.shard.ann_profile, "quality");
  EXPECT_EQ(o.shard.ann_options.m, 43);
  EXPECT_EQ(o.shard.ann_options.ef_construction, 44);
  EXPECT_EQ(o.shard.ann_options.ef_search, 45);
  EXPECT_EQ(o.shard.ann_segment_max_nodes, 46);
  EXPECT_EQ(o.shard.ann_staged_ingest_min_batch, 47);
  EXPECT_TRUE(o.shard.ann_options.quantize_segments);
  EXPECT_TRUE(o.shard.ann_options.segment_routing);
  EXPECT_TRUE(o.shard.ann_options.diversified_pruning);
  EXPECT_EQ(o.ann_metric_warmup, (Strings{"l2", "cosine"}));
  EXPECT_EQ(o.shard.ann_eval_sample_rate, 48);
  EXPECT_TRUE(o.shard.ann_adaptive);
  EXPECT_EQ(o.shard.ann_min_candidates, 49);
  EXPECT_EQ(o.shard.ann_max_probe, 50);
  EXPECT_TRUE(o.shard.cache.enabled);
  EXPECT_EQ(o.shard.cache.max_bytes, 27);
  EXPECT_EQ(o.shard.cache.max_items, 28);
  // "29s" is parsed into a duration just as the server timeouts are.
  EXPECT_EQ(o.shard.cache.ttl, 29s);
  // The capacities are unsigned fields, hence the u suffixes.
  EXPECT_EQ(o.shard.location_index_capacity, 22u);
  EXPECT_EQ(o.shard.id_index_capacity, 23u);
  EXPECT_TRUE(o.grpc_enabled);
  EXPECT_EQ(o.grpc_port, "1002");
  EXPECT_EQ(o.grpc_max_inflight_bytes, 1003);
  EXPECT_EQ(o.security_profile, "production");
  EXPECT_TRUE(o.auth_enabled);
  EXPECT_EQ(o.auth_api_key, "auth-key");
  // grpc_auth_enabled is an optional; comparing it with true fails both when it is empty and when
  // it holds false.
  EXPECT_EQ(o.grpc_auth_enabled, true);
  EXPECT_TRUE(o.tls_enabled);
  EXPECT_EQ(o.tls_cert_file, "/cert.pem");
  EXPECT_EQ(o.tls_key_file, "/key.pem");
  EXPECT_EQ(o.tls_client_ca_file, "/ca.pem");
  EXPECT_TRUE(o.access_log_enabled);
  EXPECT_EQ(o.audit_log_path, "/audit.log");
  EXPECT_TRUE(o.trust_forwarded_for);
  EXPECT_EQ(o.trusted_proxies, (Strings{"10.0.0.0/8"}));
  EXPECT_TRUE(o.shard.storage_security.strict_file_permissions);
  EXPECT_EQ(o.shard.storage_security.dir_mode, 0710u);
  EXPECT_EQ(o.shard.storage_security.file_mode, 0610u);
  EXPECT_TRUE(o.admin_enabled);
  // Outside components are never configured from the file.
  EXPECT_EQ(o.admin_config, nullptr);
  EXPECT_EQ(o.admin_cluster, nullptr);
  EXPECT_EQ(o.distributed_runtime_factory, nullptr);
  EXPECT_EQ(o.usage_observer, nullptr);
}

TEST(BootstrapTest, BoolsMapFromTheirOwnKeys) {
  // The mirror of the test above: all booleans false must stay false.
  config::Config c = DistinctConfig();
  // Chained assignments clear both booleans at once; each flag the previous test set to true is
  // cleared here.
  c.server.access_log = c.server.metrics = false;
  c.database.cache_enabled = false;
  c.search.ann_quantize_segments = c.search.ann_segment_routing = false;
  c.search.ann_diversified_pruning = c.search.ann_adaptive = false;
  c.grpc.enabled = false;
  c.security.auth.enabled = false;
  c.security.auth.grpc_enabled = false;
  c.security.transport.tls_enabled = false;
  c.security.proxy.trust_forwarded_for = false;
  c.security.storage.strict_file_permissions = false;
  c.admin.enabled = false;
  const ServerOptions o = bootstrap::ServerOptions(c);
  // value_or(true) makes an empty grpc_auth_enabled count as true, so the check passes only if the
  // copy step stored an explicit false.
  EXPECT_FALSE(o.access_log_enabled || o.metrics_enabled || o.shard.cache.enabled || o.shard.ann_options.quantize_segments ||
               o.shard.ann_options.segment_routing || o.shard.ann_options.diversified_pruning || o.shard.ann_adaptive || o.grpc_enabled ||
               o.auth_enabled || o.grpc_auth_enabled.value_or(true) || o.tls_enabled || o.trust_forwarded_for ||
               o.shard.storage_security.strict_file_permissions || o.admin_enabled);
}

// Blank, whitespace-only and unparsable text fall back to each setting's own default: 10s for the
// timeouts, 1s for the heartbeat, 5s for the election timeout and 15min for the cache TTL. Text
// that parses is kept as is, including "0" and "-2s", because ApplyDefaults does not run here;
// surrounding spaces are trimmed, so " 1m30s " gives 90s.
TEST(BootstrapTest, DurationFallbacks) {
  struct Case {
    const char* text;
    config::Duration read, heartbeat, election, ttl;
  };
  const Case cases[] = {
      {"", 10s, 1s, 5s, 15min},    {"  ", 10s, 1s, 5s, 15min},      {"soon", 10s, 1s, 5s, 15min},
      {"0", 0s, 0s, 0s, 0s},  // parsed, completed later by ApplyDefaults
      {"-2s", -2s, -2s, -2s, -2s}, {" 1m30s ", 90s, 90s, 90s, 90s},
  };
  for (const Case& c : cases) {
    // Starting from the loaded defaults leaves every setting other than the durations under test
    // valid.
    config::Config cfg = Defaults();
    cfg.server.read_timeout = cfg.server.write_timeout = c.text;
    cfg.cluster.heartbeat_interval = cfg.cluster.election_timeout = c.text;
    cfg.database.cache_ttl = c.text;
    const ServerOptions o = bootstrap::ServerOptions(cfg);
    EXPECT_EQ(o.read_timeout, c.read) << "'" << c.text << "'";
    // Both timeouts are set from the same text and share the 10s fallback, so write_timeout is
    // held to the read column.
    EXPECT_EQ(o.write_timeout, c.read) << "'" << c.text << "'";
    EXPECT_EQ(o.replication_heartbeat_interval, c.heartbeat) << "'" << c.text << "'";
    EXPECT_EQ(o.replication_election_timeout, c.election) << "'" << c.text << "'";
    EXPECT_EQ(o.shard.cache.ttl, c.ttl) << "'" << c.text << "'";
  }
}

TEST(BootstrapTest, RateLimit) {
  struct Case {
    int64_t rps;
    bool disabled;
    int64_t want;
  };
  // Traced: an rps of 0 turns the limiter off and keeps 0; -3 leaves it on and ApplyDefaults
  // replaces the rate with 100; 250 passes through unchanged.
  const Case cases[] = {{0, true, 0}, {-3, false, 100}, {250, false, 250}};
  for (const Case& c : cases) {
    config::Config cfg = Defaults();
    cfg.server.rate_limit_rps = c.rps;
    const ServerOptions o = Complete(bootstrap::ServerOptions(cfg));
    EXPECT_EQ(o.disable_rate_limit, c.disabled) << c.rps;
    EXPECT_EQ(o.rate_limit_rps, c.want) << c.rps;
  }
  ServerOptions by_hand;  // options built by other code
  by_hand.disable_rate_limit = true;
  by_hand.rate_limit_rps = 40;
  // Once disable_rate_limit is set, completion zeroes the rate whatever it held, so 40 becomes 0.
  EXPECT_EQ(Complete(by_hand).rate_limit_rps, 0);
}

// --- ApplyDefaults ---

// Options whose every setting with a default is unset: zero or blank.
ServerOptions Unset() {
  // A new ServerOptions already holds the defaults, so each defaulted setting has to be cleared
  // here for the test below to show that ApplyDefaults puts it back.
  ServerOptions o;
  o.port = o.grpc_port = "";
  o.read_timeout = o.write_timeout = {};
  o.max_body_bytes = o.shard.max_vector_dim = o.shard.max_k = o.grpc_max_inflight_bytes = 0;
  o.shard.snapshot_path = o.shard.wal_path = o.shard.vector_path = "";
  o.shard.snapshot_every = o.shard.sync_every = o.shard_count = 0;
  o.shard_routing = o.replication_mode = o.replication_log_path = o.replication_fence_path = "";
  o.replication_queue_size = o.replication_write_quorum = 0;
  o.replication_heartbeat_interval = o.replication_election_timeout = {};
  o.rate_limit_rps = 0;
  o.shard.search_mode = o.shard.ann_profile = "";
  o.shard.ann_options.m = o.shard.ann_options.ef_construction = o.shard.ann_options.ef_search = o.shard.ann_segment_max_nodes = 0;
  o.shard.prebuilt_max_reserved_ids = o.transfer_max_staged_bytes = o.transfer_min_free_bytes = 0;
  o.shard.prebuilt_reservation_expiry = {};
  o.shard.cache.max_bytes = o.shard.cache.max_items = 0;
  o.shard.cache.ttl = {};
  return o;
}

// A new ServerOptions holds the defaults, and completing options whose
// settings are all unset puts the same values in place.
TEST(ApplyDefaultsTest, EmptyOptionsGetEveryDefault) {
  const ServerOptions d;
  // A fresh ServerOptions and one with everything cleared must complete to the same values, and
  // neither may produce a warning.
  for (const ServerOptions& given : {ServerOptions{}, Unset()}) {
    std::vector<std::string> warnings;
    const ServerOptions o = Complete(given, &warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(o.protocol, "http");
    EXPECT_EQ(o.port, ":19190");
    EXPECT_EQ(o.grpc_port, ":19191");
    // 64 << 20 is 67108864 bytes, that is 64 MiB; max_body_bytes below is 1 MiB and the cache
    // limit 8 MiB.
    EXPECT_EQ(o.grpc_max_inflight_bytes, 64 << 20);
    EXPECT_EQ(o.read_timeout, 10s);
    EXPECT_EQ(o.write_timeout, 10s);
    EXPECT_EQ(o.max_body_bytes, 1048576);
    EXPECT_EQ(o.shard.max_vector_dim, 4096);
    EXPECT_EQ(o.shard.max_k, 100);
    EXPECT_EQ(o.shard.snapshot_path, "./data/snapshot.json");
    EXPECT_EQ(o.shard.wal_path, "./data/wal.log");
    EXPECT_EQ(o.shard.snapshot_every, 25);
    EXPECT_EQ(o.shard.vector_store, config::StoreKind::kMemory);
    EXPECT_EQ(o.shard.vector_path, "./data/vectors");
    EXPECT_EQ(o.shard.sync_every, 1);
    EXPECT_EQ(o.shard_count, 1);
    EXPECT_EQ(o.shard_fanout, 1);
    EXPECT_EQ(o.shard_routing, "modulo-v1");
    EXPECT_EQ(o.replication_mode, "async");
    EXPECT_EQ(o.replication_queue_size, 1024);
    EXPECT_EQ(o.replication_write_quorum, 1);
    EXPECT_EQ(o.replication_log_path, "./data/replication");
    EXPECT_EQ(o.replication_fence_path, "./data/fencing");
    EXPECT_EQ(o.replication_heartbeat_interval, 1s);
    EXPECT_EQ(o.replication_election_timeout, 5s);
    EXPECT_FALSE(o.disable_rate_limit);
    EXPECT_EQ(o.rate_limit_rps, 100);
    EXPECT_EQ(o.shard.search_mode, "exact");
    EXPECT_EQ(o.shard.ann_profile, "balanced");
    EXPECT_EQ(o.shard.ann_options.m, 16);
    EXPECT_EQ(o.shard.ann_options.ef_construction, 64);
    EXPECT_EQ(o.shard.ann_options.ef_search, 64);
    EXPECT_EQ(o.shard.ann_segment_max_nodes, 10000);
    EXPECT_EQ(o.shard.cache.max_bytes, 8388608);
    EXPECT_EQ(o.shard.cache.max_items, 1024);
    EXPECT_EQ(o.shard.cache.ttl, 15min);
    // The transfer settings are compared with the configuration's default table instead of literal
    // numbers, so the two cannot drift apart.
    EXPECT_EQ(o.shard.prebuilt_max_reserved_ids, config::DefaultInt("transfer.max_reserved_ids"));
    EXPECT_EQ(o.transfer_max_staged_bytes, config::DefaultInt("transfer.max_staged_bytes"));
    EXPECT_EQ(o.transfer_min_free_bytes, config::DefaultInt("transfer.min_free_bytes"));
    EXPECT_EQ(o.shard.prebuilt_reservation_expiry, config::DefaultDuration("transfer.expiry"));
    EXPECT_FALSE(o.grpc_enabled);
    // Settings without a default stay as given.
    EXPECT_EQ(o.ann_backend, "");
    EXPECT_EQ(o.ivf_centroids, 0);
    EXPECT_EQ(o.security_profile, "");
    EXPECT_EQ(o.shard.storage_security.dir_mode, 0u);
    // The defaults a new ServerOptions holds agree with what was applied.
    EXPECT_EQ(d.port, o.port);
    EXPECT_EQ(d.shard.cache.ttl, o.shard.cache.ttl);
  }
}

// A missing leading colon is added without any other check or trimming, and a blank value takes
// the default; the gRPC port has its own default of ":19191".
TEST(ApplyDefaultsTest, Ports) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"8080", ":8080"},
      {":8080", ":8080"},
      {"", ":19190"},
      {"   ", ":19190"},
      {"127.0.0.1:8080", ":127.0.0.1:8080"},  // the listener refuses it later
      {" 8080", ": 8080"},                    // not trimmed first
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.port = c.in;
    o.grpc_port = c.in;
    const ServerOptions got = Complete(o);
    EXPECT_EQ(got.port, c.want) << "'" << c.in << "'";
    // Only the blank cases map to a default, and for the gRPC port that default differs, so the
    // expected value is switched just for them.
    const std::string grpc_want = std::string(c.want) == ":19190" ? ":19191" : c.want;
    EXPECT_EQ(got.grpc_port, grpc_want) << "'" << c.in << "'";
  }
}

// Zero and negative values are replaced by the same defaults an unset setting gets, and a
// whitespace-only path counts as unset. The evaluation rate, minimum candidates and maximum probe
// are the exception: a negative value becomes 0 rather than a default.
TEST(ApplyDefaultsTest, NonPositiveValuesTakeDefaults) {
  ServerOptions o;
  o.read_timeout = -1s;
  o.write_timeout = 0s;
  o.max_body_bytes = -1;
  o.shard.max_vector_dim = -1;
  o.shard.max_k = -1;
  o.shard.snapshot_every = -1;
  o.shard.sync_every = -1;
  o.shard_count = -1;
  o.replication_queue_size = -1;
  o.replication_write_quorum = -1;
  o.replication_heartbeat_interval = -1s;
  o.shard.ann_options.m = -1;
  o.shard.ann_options.ef_construction = -1;
  o.shard.ann_options.ef_search = -1;
  o.shard.ann_segment_max_nodes = -1;
  o.shard.cache.max_bytes = -1;
  o.shard.cache.max_items = -1;
  o.shard.cache.ttl = -1s;
  o.shard.ann_eval_sample_rate = -1;
  o.shard.ann_min_candidates = -1;
  o.shard.ann_max_probe = -1;
  o.shard.snapshot_path = " ";
  const ServerOptions got = Complete(o);
  EXPECT_EQ(got.read_timeout, 10s);
  EXPECT_EQ(got.write_timeout, 10s);
  EXPECT_EQ(got.max_body_bytes, 1048576);
  EXPECT_EQ(got.shard.max_vector_dim, 4096);
  EXPECT_EQ(got.shard.max_k, 100);
  EXPECT_EQ(got.shard.snapshot_every, 25);
  EXPECT_EQ(got.shard.sync_every, 1);
  EXPECT_EQ(got.shard_count, 1);
  EXPECT_EQ(got.replication_queue_size, 1024);
  EXPECT_EQ(got.replication_write_quorum, 1);
  EXPECT_EQ(got.replication_heartbeat_interval, 1s);
  EXPECT_EQ(got.shard.ann_options.m, 16);
  EXPECT_EQ(got.shard.ann_options.ef_construction, 64);
  EXPECT_EQ(got.shard.ann_options.ef_search, 64);
  EXPECT_EQ(got.shard.ann_segment_max_nodes, 10000);
  EXPECT_EQ(got.shard.cache.max_bytes, 8388608);
  EXPECT_EQ(got.shard.cache.max_items, 1024);
  EXPECT_EQ(got.shard.cache.ttl, 15min);
  EXPECT_EQ(got.shard.ann_eval_sample_rate, 0);
  EXPECT_EQ(got.shard.ann_min_candidates, 0);
  EXPECT_EQ(got.shard.ann_max_probe, 0);
  EXPECT_EQ(got.shard.snapshot_path, "./data/snapshot.json");

  // Zero is kept where only negatives are unusable.
  ServerOptions zero;
  // A positive evaluation rate passes through completion unchanged.
  zero.shard.ann_eval_sample_rate = 5;
  EXPECT_EQ(Complete(zero).shard.ann_eval_sample_rate, 5);
}

TEST(ApplyDefaultsTest, ShardFanout) {
  struct Case {
    int64_t count, fanout;
    const char* topology;
    int64_t want;
  };
  // Traced: a fan-out of 0 or -1 takes the shard count (4); 8 is cut to 4 without a topology but
  // kept with one; 2 stays 2; a whitespace-only topology counts as none; with a count of 0 the
  // count becomes 1 and the fan-out 1.
  const Case cases[] = {
      {4, 0, "", 4}, {4, 8, "", 4},  {4, 8, "/topology.json", 8}, {4, 2, "", 2}, {4, 8, "  ", 4},
      {0, 0, "", 1}, {4, -1, "", 4},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.shard_count = c.count;
    o.shard_fanout = c.fanout;
    o.cluster_topology_path = c.topology;
    EXPECT_EQ(Complete(o).shard_fanout, c.want)
        << c.count << " shards, fan-out " << c.fanout << ", topology '" << c.topology << "'";
  }
}

TEST(ApplyDefaultsTest, ElectionTimeoutMustExceedHeartbeat) {
  struct Case {
    config::Duration heartbeat, election, want;
  };
  // An election timeout that does not exceed the heartbeat is replaced by the fixed 5s default. A
  // heartbeat of 0 first becomes 1s, so 500ms is replaced too. The fallback is not derived from
  // the heartbeat: a 7s heartbeat with a 5s election timeout keeps 5s.
  const Case cases[] = {
      {2s, 1s, 5s}, {2s, 2s, 5s}, {1s, 3s, 3s}, {0s, 500ms, 5s}, {0s, 0s, 5s}, {7s, 5s, 5s},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.replication_heartbeat_interval = c.heartbeat;
    o.replication_election_timeout = c.election;
    EXPECT_EQ(Complete(o).replication_election_timeout, c.want)
        << c.heartbeat.count() << " " << c.election.count();
  }
}

TEST(ApplyDefaultsTest, ReplicationModeAndRoutingWarnOnUnknownSpellings) {
  struct Case {
    const char* mode;
    const char* want;
    bool warns;
  };
  // Only exact lowercase spellings are accepted. "eventual" maps to async silently, as does an
  // empty value, while a different case, a leading space or an unknown word also falls back to
  // async but warns.
  const Case cases[] = {
      {"strong", "strong", false}, {"quorum", "quorum", false}, {"eventual", "async", false},
      {"async", "async", false},   {"", "async", false},        {"STRONG", "async", true},
      {" quorum", "async", true},  {"raft", "async", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    ServerOptions o;
    o.replication_mode = c.mode;
    EXPECT_EQ(Complete(o, &warnings).replication_mode, c.want) << c.mode;
    // ASSERT, not EXPECT, so warnings[0] is never read when the count is wrong.
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.mode;
    if (c.warns) {
      EXPECT_NE(warnings[0].find("cluster.replication_mode"), std::string::npos);
      // The warning names the key, quotes the rejected value and quotes the value used in its
      // place.
      EXPECT_NE(warnings[0].find(std::string("\"") + c.mode + "\""), std::string::npos);
      EXPECT_NE(warnings[0].find("\"async\""), std::string::npos);
    }
  }

  struct RoutingCase {
    const char* routing;
    const char* want;
    bool warns;
  };
  // Unknown routings are kept as given and only warned about, unlike replication modes, which are
  // replaced; an empty value becomes "modulo-v1" without a warning.
  const RoutingCase routings[] = {
      {"", "modulo-v1", false},
      {"modulo-v1", "modulo-v1", false},
      {"rendezvous-v1", "rendezvous-v1", false},
      {"Rendezvous-v1", "Rendezvous-v1", true},  // kept; the server treats it as modulo
      {"hash", "hash", true},
  };
  for (const RoutingCase& c : routings) {
    std::vector<std::string> warnings;
    ServerOptions o;
    o.shard_routing = c.routing;
    EXPECT_EQ(Complete(o, &warnings).shard_routing, c.want) << c.routing;
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.routing;
    if (c.warns) {
      EXPECT_NE(warnings[0].find("database.shard_routing"), std::string::npos);
      EXPECT_NE(warnings[0].find("\"modulo-v1\""), std::string::npos);
    }
  }
}

TEST(ApplyDefaultsTest, ProtocolAndSearchMode) {
  struct Case {
    const char* protocol;
    bool grpc_in;
    const char* want;
  };
  // The protocol is trimmed and lowercased, and anything other than grpc becomes http.
  // grpc_enabled is then set to match the protocol, overriding the input, so http with grpc_in
  // true ends up false.
  const Case cases[] = {
      {"grpc", false, "grpc"}, {" GRPC ", false, "grpc"}, {"http", true, "http"},
      {"", true, "http"},      {"h2", false, "http"},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.protocol = c.protocol;
    o.grpc_enabled = c.grpc_in;
    const ServerOptions got = Complete(o);
    EXPECT_EQ(got.protocol, c.want) << c.protocol;
    EXPECT_EQ(got.grpc_enabled, std::string(c.want) == "grpc") << c.protocol;
  }
  struct ModeCase {
    const char* in;
    const char* want;
  };
  // The search mode is likewise trimmed and lowercased, and anything other than ann, "hnsw"
  // included, becomes exact.
  const ModeCase modes[] = {
      {" ANN ", "ann"}, {"ann", "ann"}, {"hnsw", "exact"}, {"", "exact"}, {"Exact", "exact"},
  };
  for (const ModeCase& m : modes) {
    ServerOptions o;
    o.shard.search_mode = m.in;
    EXPECT_EQ(Complete(o).shard.search_mode, m.want) << "'" << m.in << "'";
  }
}

TEST(ApplyDefaultsTest, FromLoadedDefaultsToServerSettings) {
  // No file, no environment: the configuration's defaults survive the
  // options defaults unchanged where both define one.
  Result<config::Config> cfg = config::Load("/nonexistent/brindlow/config.yaml",
                                            [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  std::vector<std::string> warnings;
  // The full path from load through copy to completion must not warn, since the loaded defaults
  // are valid spellings.
  const ServerOptions o = Complete(bootstrap::ServerOptions(*cfg), &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(o.protocol, "http");
  EXPECT_EQ(o.port, ":19190");
  EXPECT_EQ(o.grpc_port, ":19191");
  EXPECT_FALSE(o.grpc_enabled);
  EXPECT_EQ(o.read_timeout, 10s);
  EXPECT_EQ(o.replication_heartbeat_interval, 1s);
  EXPECT_EQ(o.replication_election_timeout, 5s);
  EXPECT_EQ(o.shard.cache.ttl, 15min);
  // The backend, IVF sizes, security profile and storage modes come from the configuration's
  // defaults; ApplyDefaults gives them none, and the empty-options test above leaves dir_mode at
  // 0.
  EXPECT_EQ(o.ann_backend, "hnsw");
  EXPECT_EQ(o.ivf_centroids, 64);
  EXPECT_EQ(o.ivf_nprobe, 4);
  EXPECT_EQ(o.shard.ann_options.m, 16);
  EXPECT_EQ(o.rate_limit_rps, 100);
  EXPECT_TRUE(o.metrics_enabled);
  EXPECT_EQ(o.security_profile, "development");
  EXPECT_EQ(o.shard.storage_security.dir_mode, 0755u);
  EXPECT_EQ(o.shard.storage_security.file_mode, 0644u);
  EXPECT_EQ(o.shard.search_mode, "exact");
}

}  // namespace
}  // namespace brindlow
