// What a shard reports about itself (Stats), and the JSON form of the
// figures.
#include "core/service/stats.h"

#include "core/service/internal/service.h"

namespace brindlow::core {

void WriteServiceStatsJSON(JsonWriter& w, const ServiceStats& st) {
  w.BeginObject();
  auto u = [&w](std::string_view name, uint64_t v) {
    w.Key(name);
    w.Uint(v);
  };
  auto i = [&w](std::string_view name, int64_t v) {
    w.Key(name);
    w.Int(v);
  };
  auto b = [&w](std::string_view name, bool v) {
    w.Key(name);
    w.Bool(v);
  };
  i("shard_count", st.shard_count);
  u("replication_committed", st.replication_committed);
  u("replication_applied", st.replication_applied);
  u("replication_pending", st.replication_pending);
  u("replication_failures_total", st.replication_failures);
  u("replication_term", st.replication_term);
  u("replication_failovers_total", st.replication_failovers);
  u("search_requests_total", st.search_requests_total);
  u("exact_searches_total", st.exact_searches_total);
  u("ann_searches_total", st.ann_searches_total);
  u("ann_search_hits_total", st.ann_search_hits_total);
  u("ann_search_fallbacks_total", st.ann_search_fallbacks);
  u("ann_search_errors_total", st.ann_search_errors_total);
  u("ann_candidates_returned_total", st.ann_candidates_returned);
  u("ann_eval_samples_total", st.ann_eval_samples_total);
  u("ann_eval_top1_matches_total", st.ann_eval_top1_matches);
  u("ann_eval_overlap_results_total", st.ann_eval_overlap_results);
  u("ann_eval_compared_results_total", st.ann_eval_compared_results);
  i("ann_nodes", st.ann_nodes);
  i("ann_deleted", st.ann_deleted);
  u("ann_vector_bytes", st.ann_vector_bytes);
  u("ann_adjacency_bytes", st.ann_adjacency_bytes);
  u("ann_map_bytes", st.ann_map_bytes);
  u("ann_route_bytes", st.ann_route_bytes);
  u("ann_structural_bytes", st.ann_structural_bytes);
  i("ann_metric_indexes", st.ann_metric_indexes);
  i("ann_metric_nodes", st.ann_metric_nodes);
  u("ann_metric_structural_bytes", st.ann_metric_structural_bytes);
  i("ann_segments", st.ann_segments);
  b("ann_checkpoint_loaded", st.ann_checkpoint_loaded);
  u("cache_hits_total", st.cache_hits_total);
  u("cache_misses_total", st.cache_misses_total);
  u("cache_evictions_total", st.cache_evictions_total);
  u("cache_items", st.cache_items);
  u("cache_bytes", st.cache_bytes);
  u("disk_file_bytes", st.disk_file_bytes);
  u("disk_records", st.disk_records);
  u("disk_stale_records", st.disk_stale_records);
  u("disk_compactions_total", st.disk_compactions_total);
  b("disk_compaction_active", st.disk_compaction_active);
  u("disk_segments", st.disk_segments);
  w.Key("ann_profile");
  w.String(st.ann_profile);
  i("ann_m", st.ann_m);
  i("ann_ef_construction", st.ann_ef_construction);
  i("ann_ef_search", st.ann_ef_search);
  b("ann_segment_routing", st.ann_segment_routing);
  b("ann_diversified_pruning", st.ann_diversified_pruning);
  w.EndObject();
}

// Builds the figures of one shard, so shard_count is always 1. The index's node counts, the
// configured graph options and the checkpoint flag are always filled in. Search figures come from
// search_ and metric-index figures from metric_ann_. Memory, cache and disk figures are filled
// only when the index or the store reports the matching capability; otherwise they keep the values
// a fresh ServiceStats holds.
ServiceStats Service::Stats() {
  ServiceStats st;
  st.shard_count = 1;
  // Taken once and used for every index figure below, so node counts, memory bytes and segment
  // count all describe the same index object.
  auto ann = ann_.Current();
  const ann::Stats as = ann->Stats();
  // search_ writes whichever fields of st it keeps. Only the fields assigned after this call are
  // known to come from elsewhere.
  search_.Stats(st);
  // The ann_m and ef figures come from the shard's settings, not from the index. They report the
  // options it was configured with.
  const ShardSettings& settings = core_.settings;
  st.ann_nodes = as.nodes;
  st.ann_deleted = as.deleted;
  st.ann_profile = settings.ann_profile;
  st.ann_m = settings.ann_options.m;
  st.ann_ef_construction = settings.ann_options.ef_construction;
  st.ann_ef_search = settings.ann_options.ef_search;
  st.ann_segment_routing = settings.ann_options.segment_routing;
  st.ann_diversified_pruning = settings.ann_options.diversified_pruning;
  st.ann_checkpoint_loaded = ann_.checkpoint_loaded();
  const ann::AnnCapabilities ann_caps = ann->Capabilities();
  // An index without kMemoryStats leaves all five byte figures, ann_structural_bytes included,
  // untouched.
  if (ann_caps.Has(ann::AnnCapability::kMemoryStats)) {
    const ann::MemoryStats ms = ann->MemoryStats();
    st.ann_vector_bytes = ms.vector_bytes;
    st.ann_adjacency_bytes = ms.adjacency_bytes;
    st.ann_map_bytes = ms.map_bytes;
    st.ann_route_bytes = ms.route_bytes;
    st.ann_structural_bytes = ms.total_bytes;
  }
  // Fills the metric-index figures (ann_metric_*) in the same st.
  metric_ann_.Stats(st);
  // An index that does not count segments is reported as one segment when it holds any node and
  // none when empty. For example, ann_nodes 40 gives 1 and ann_nodes 0 gives 0.
  if (ann_caps.Has(ann::AnnCapability::kSegments)) {
    st.ann_segments = ann->SegmentCount();
  } else {
    st.ann_segments = st.ann_nodes > 0 ? 1 : 0;
  }
  VectorStore& store = store_.store();
  const StoreCapabilities store_caps = store.Capabilities();
  // Only a store reporting kCacheStats, such as one behind a read cache, fills the cache figures.
  if (store_caps.Has(StoreCapability::kCacheStats)) {
    const StoreCacheStats cs = store.CacheStats();
    st.cache_hits_total = cs.hits;
    st.cache_misses_total = cs.misses;
    st.cache_evictions_total = cs.evictions;
    st.cache_items = cs.items;
    st.cache_bytes = cs.bytes;
  }
  // Disk figures, compaction state included, come only from a store reporting kDiskStats.
  if (store_caps.Has(StoreCapability::kDiskStats)) {
    const DiskStoreStats ds = store.DiskStats();
    st.disk_file_bytes = ds.file_bytes;
    st.disk_records = ds.records;
    st.disk_stale_records = ds.stale_records;
    st.disk_compactions_total = ds.compactions;
    st.disk_compaction_active = ds.compaction_active;
    st.disk_segments = ds.segments;
  }
  return st;
}

}  // namespace brindlow::core
