// Helpers shared by the manifest, catalog, stager and export tests.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/temp_dir.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::ann::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteRaw(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline uint32_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return *h.HexDigest();
}

// A manifest that passes Validate for the given payload.
inline SegmentManifest ManifestFor(std::string_view payload, std::string id = "seg-000001") {
  SegmentManifest m;
  m.version = 1;
  m.segment_id = std::move(id);
  m.state = std::string(kSegmentStateSealed);
  m.first_id = 10;
  m.last_id = 12;
  m.nodes = 3;
  m.dimension = 4;
  m.metric = "l2";
  m.m = 16;
  m.ef_construction = 64;
  m.payload_bytes = static_cast<int64_t>(payload.size());
  m.payload_sha256 = Sha256Hex(payload);
  return m;
}

// A fresh directory, removed afterwards, with a known umask.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // Names in a directory (default: the test's own), "." and ".." left out.
  std::set<std::string> Entries(const std::string& dir = "") const {
    std::set<std::string> names;
    DIR* d = ::opendir((dir.empty() ? dir_.path() : dir).c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
  }

  brindlow::testing::TempDir dir_;
  mode_t old_umask_ = 0;
};

// Caps the size of files this process writes, so a write fails with EFBIG
// even for root (for whom read-only directories do not stop anything).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

}  // namespace brindlow::ann::testing
