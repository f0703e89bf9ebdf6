// Reading a JSON snapshot ({"<id>":[values...],...}) back without holding
// its text whole.
//
// The text is read chunk_bytes at a time; a cheap structural scan (strings
// and escapes respected) finds where the members end, and each run of whole
// members of about chunk_bytes is parsed as an object of its own. A large
// snapshot's runs are parsed on several threads while the caller hands the
// members on in the order of the file, so the serial part of a restore is
// the scan and the caller's own work. Either way the members, their order
// and the errors are those of one serial read with the same chunk_bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "base/result.h"

namespace brindlow::core {

// The snapshot as read back: vector ID to values.
using SnapshotVectors = absl::flat_hash_map<std::string, std::vector<double>>;

// Receives a snapshot's members one at a time, in the order of the file (an
// ID the file repeats comes again; the later one is the snapshot's). The
// values are valid only during the call. An error stops the read and is
// returned as it is.
using SnapshotVisitor = std::function<Error(std::string_view id, std::span<const double> values)>;

// A snapshot object is read chunk_bytes at a time and parsed in runs of
// whole members of about that size. Reading it holds, beside the member
// being read, at most two chunks of its text on the reading thread and, per
// parsing thread, two runs waiting with their decoded values and the
// parser's own copy and index of one run: a few MiB whatever the snapshot's
// size. Any other JSON value is read whole ("null" is an empty snapshot).
inline constexpr size_t kSnapshotChunkBytes = size_t{256} << 10;

// Threads a read uses at most, the caller's included: the caller visits,
// one thread reads and scans, the others parse. Fewer than three usable
// processors (or a snapshot of a single run) read on the caller's thread.
inline constexpr int kMaxSnapshotReadThreads = 8;

// Fills dst from the snapshot's next bytes; 0 at its end. Called from one
// thread at a time, not necessarily the caller's; every call has returned
// before the read that made it does.
using SnapshotReadFunc = std::function<Result<size_t>(std::span<char> dst)>;

Result<SnapshotVectors> DecodeSnapshotFrom(const SnapshotReadFunc& read, size_t chunk_bytes = kSnapshotChunkBytes);
// The same read, each member handed to visit (always on the caller's
// thread) instead of kept. A decoding failure is an ErrInvalidJSON error;
// visit's own error is returned as it is, with *visit_failed set; a read
// error is returned as it is.
Error VisitSnapshotFrom(const SnapshotReadFunc& read, const SnapshotVisitor& visit, bool* visit_failed,
                        size_t chunk_bytes = kSnapshotChunkBytes);
Result<SnapshotVectors> DecodeSnapshot(std::string_view text, size_t chunk_bytes = kSnapshotChunkBytes);

}  // namespace brindlow::core
