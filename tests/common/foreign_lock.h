// Data directory locks as another process sees them: its own open of a
// directory's lock file, which the kernel tells apart from this process's
// hold exactly as it would another process's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/dir_lock.h"
#include "base/file_system.h"
#include "base/file_util.h"

namespace brindlow::testing {

// Locks dir (made when missing) as another server would, with id written
// where the holder's process ID goes; the lock lasts as long as the file.
inline std::unique_ptr<File> HoldElsewhere(const std::string& dir, std::string_view id) {
  std::filesystem::create_directories(dir);
  Result<std::unique_ptr<File>> file = FileSystem::Default()->LockFile(JoinPath(dir, kDirLockFile), 0644);
  EXPECT_TRUE(file.ok()) << file.error().message();
  if (!file.ok()) return nullptr;
  EXPECT_TRUE((*file)->Truncate(0).ok());
  EXPECT_TRUE((*file)->WriteAt(0, id).ok());
  return std::move(*file);
}

// Whether nobody holds dir now, so another server could lock it (a missing
// directory is free).
inline bool FreeForOthers(const std::string& dir) {
  Result<std::unique_ptr<File>> file = FileSystem::Default()->LockFile(JoinPath(dir, kDirLockFile), 0644);
  return file.ok() || !file.error().Is(ErrLocked);
}

}  // namespace brindlow::testing
