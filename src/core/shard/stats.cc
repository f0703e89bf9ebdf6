// The layout's figures: the shards' counters summed, read one shard after
// another on the caller.
#include <algorithm>

#include "core/shard/sharded_service.h"

namespace brindlow::core {

ServiceStats ShardedService::Stats() {
  ServiceStats out;
  // Counts the shards this layout holds, whether or not each one reports anything.
  out.shard_count = static_cast<int64_t>(shards_.size());
  // Starts true only when there is at least one shard; the AND below leaves it true only if every
  // shard loaded its checkpoint.
  out.ann_checkpoint_loaded = !shards_.empty();
  for (size_t i = 0; i < shards_.size(); i++) {
    // Shards are read one after another on the caller, with no fan-out and no lock across the
    // loop.
    const ServiceStats s = shards_[i].service->Stats();
    out.replication_committed += s.replication_committed;
    out.replication_applied += s.replication_applied;
    out.replication_pending += s.replication_pending;
    out.replication_failures += s.replication_failures;
    // The term is the highest among the shards, not a sum; every other replication field adds up.
    out.replication_term = std::max(out.replication_term, s.replication_term);
    out.replication_failovers += s.replication_failovers;
    out.search_requests_total += s.search_requests_total;
    out.exact_searches_total += s.exact_searches_total;
    out.ann_searches_total += s.ann_searches_total;
    out.ann_search_hits_total += s.ann_search_hits_total;
    out.ann_search_fallbacks += s.ann_search_fallbacks;
    out.ann_search_errors_total += s.ann_search_errors_total;
    out.ann_candidates_returned += s.ann_candidates_returned;
    out.ann_eval_samples_total += s.ann_eval_samples_total;
    out.ann_eval_top1_matches += s.ann_eval_top1_matches;
    out.ann_eval_overlap_results += s.ann_eval_overlap_results;
    out.ann_eval_compared_results += s.ann_eval_compared_results;
    out.ann_nodes += s.ann_nodes;
    out.ann_deleted += s.ann_deleted;
    out.ann_segments += s.ann_segments;
    out.ann_checkpoint_loaded = out.ann_checkpoint_loaded && s.ann_checkpoint_loaded;
    out.cache_hits_total += s.cache_hits_total;
    out.cache_misses_total += s.cache_misses_total;
    out.cache_evictions_total += s.cache_evictions_total;
    out.cache_items += s.cache_items;
    out.cache_bytes += s.cache_bytes;
    out.disk_file_bytes += s.disk_file_bytes;
    out.disk_records += s.disk_records;
    out.disk_stale_records += s.disk_stale_records;
    out.disk_compactions_total += s.disk_compactions_total;
    out.disk_segments += s.disk_segments;
    // The ANN settings are the same on every shard of a layout.
    if (i == 0) {
      // Read from the first shard only; the other shards' settings are not compared with it.
      out.ann_profile = s.ann_profile;
      out.ann_m = s.ann_m;
      out.ann_ef_construction = s.ann_ef_construction;
      out.ann_ef_search = s.ann_ef_search;
    }
  }
  // With no shards, the loop never runs: only shard_count (0) and ann_checkpoint_loaded (false)
  // are set here.
  return out;
}

}  // namespace brindlow::core
