// The JSON form of ServiceStats, as the administration overview serves it
// and its web application reads it.
//
// Member names are the field names in snake case ("ANN" as "ann"), with
// "_total" added to each figure that the metrics endpoint exports as a
// counter and whose name lacks it. Members appear in field order; 64-bit
// integers are written exactly, never through a double.
//
//   #  member                            field
//   1  shard_count                       ShardCount
//   2  replication_committed             ReplicationCommitted
//   3  replication_applied               ReplicationApplied
//   4  replication_pending               ReplicationPending
//   5  replication_failures_total        ReplicationFailures
//   6  replication_term                  ReplicationTerm
//   7  replication_failovers_total       ReplicationFailovers
//   8  search_requests_total             SearchRequestsTotal
//   9  exact_searches_total              ExactSearchesTotal
//  10  ann_searches_total                ANNSearchesTotal
//  11  ann_search_hits_total             ANNSearchHitsTotal
//  12  ann_search_fallbacks_total        ANNSearchFallbacks
//  13  ann_search_errors_total           ANNSearchErrorsTotal
//  14  ann_candidates_returned_total     ANNCandidatesReturned
//  15  ann_eval_samples_total            ANNEvalSamplesTotal
//  16  ann_eval_top1_matches_total       ANNEvalTop1Matches
//  17  ann_eval_overlap_results_total    ANNEvalOverlapResults
//  18  ann_eval_compared_results_total   ANNEvalComparedResults
//  19  ann_nodes                         ANNNodes
//  20  ann_deleted                       ANNDeleted
//  21  ann_vector_bytes                  ANNVectorBytes
//  22  ann_adjacency_bytes               ANNAdjacencyBytes
//  23  ann_map_bytes                     ANNMapBytes
//  24  ann_route_bytes                   ANNRouteBytes
//  25  ann_structural_bytes              ANNStructuralBytes
//  26  ann_metric_indexes                ANNMetricIndexes
//  27  ann_metric_nodes                  ANNMetricNodes
//  28  ann_metric_structural_bytes       ANNMetricStructuralBytes
//  29  ann_segments                      ANNSegments
//  30  ann_checkpoint_loaded             ANNCheckpointLoaded
//  31  cache_hits_total                  CacheHitsTotal
//  32  cache_misses_total                CacheMissesTotal
//  33  cache_evictions_total             CacheEvictionsTotal
//  34  cache_items                       CacheItems
//  35  cache_bytes                       CacheBytes
//  36  disk_file_bytes                   DiskFileBytes
//  37  disk_records                      DiskRecords
//  38  disk_stale_records                DiskStaleRecords
//  39  disk_compactions_total            DiskCompactionsTotal
//  40  disk_compaction_active            DiskCompactionActive
//  41  disk_segments                     DiskSegments
//  42  ann_profile                       ANNProfile
//  43  ann_m                             ANNM
//  44  ann_ef_construction               ANNEfConstruction
//  45  ann_ef_search                     ANNEfSearch
//  46  ann_segment_routing               ANNSegmentRouting
//  47  ann_diversified_pruning           ANNDiversifiedPruning
#pragma once

#include "base/json_writer.h"
#include "core/service/vector_service.h"

namespace brindlow::core {

// Writes st as one JSON object with the members above.
void WriteServiceStatsJSON(JsonWriter& w, const ServiceStats& st);

}  // namespace brindlow::core
