// Whole-file replacement that a crash cannot tear.
//
// WriteFileAtomic writes the bytes under a temporary name in the target's
// own directory, flushes them to stable storage, renames the temporary over
// the target and flushes the directory, so after a crash the target holds
// either the old or the new content in full, and after success the new
// content survives a power loss.
//
// The temporary is either the fixed name "<target>.tmp" (created with the
// given mode) or, with unique_prefix set, a hidden unique name
// "<dir>/<unique_prefix>XXXXXX.tmp" created with mode 0600. A fixed
// temporary left by an earlier failure is removed first and the new one is
// created exclusively without following symbolic links, so a link planted
// under that name can never redirect the write. On failure the temporary is
// removed and the target is untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"

namespace brindlow {

struct AtomicFileOptions {
  uint32_t mode = 0644;       // fixed temporary name only; permission bits only
  std::string unique_prefix;  // empty: "<target>.tmp"
  bool sync = true;           // flush the file before the rename
  bool sync_dir = true;       // flush the directory after the rename
  FileSystem* file_system = nullptr;  // null: FileSystem::Default()
};

Error WriteFileAtomic(std::string_view path, std::string_view data,
                      const AtomicFileOptions& options = {});

// Appends bytes to the temporary file.
using AtomicFileAppend = std::function<Error(std::string_view data)>;

// WriteFileAtomic for content produced piece by piece, so that it never has
// to be held whole: fill passes each piece to the append function it is
// given. An error from fill (its own or an append's, which it returns)
// removes the temporary and leaves the target untouched.
Error WriteFileAtomicWith(std::string_view path, const std::function<Error(const AtomicFileAppend&)>& fill,
                          const AtomicFileOptions& options = {});

}  // namespace brindlow
