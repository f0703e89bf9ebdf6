// The reference a store's durable writes are measured against: the same
// bytes written to a plain file, one write and one fsync per buffer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace brindlow::bench {

// Seconds of writing each buffer to a fresh file at path with one write
// and one fsync; exits the program on any failure.
inline double TimePlainWrites(const std::vector<std::string>& buffers, const std::string& path) {
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "plain writes: %s %s\n", what, path.c_str());
    std::exit(1);
  };
  std::filesystem::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("create");
  ::sync();  // earlier runs' dirty pages are not this run's cost
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& b : buffers) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
      if (n <= 0) fail("write");
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("fsync");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return secs;
}

}  // namespace brindlow::bench
