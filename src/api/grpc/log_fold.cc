/*
 * Limits repeated log lines by kind. LogFolder::Add writes the first line of a kind, then counts
 * further lines of that kind until the interval has passed since the last write, and the next line
 * it writes carries that count. Protobuf's log lines reach one folder for the whole process, with
 * a 10-second interval, once InstallLibraryLogFolding has set the handler.
 */
#include "api/grpc/internal/log_fold.h"

#include <google/protobuf/stubs/logging.h>

#include <fmt/format.h>

#include "front/server_options.h"

namespace brindlow::api {

namespace {

constexpr auto kFoldInterval = std::chrono::seconds(10);

LogFolder& ProcessFolder() {
  static LogFolder* folder = new LogFolder(front::LogToStderr, kFoldInterval);  // lives as long as the libraries log
  return *folder;
}

std::string_view BaseName(const char* file) {
  std::string_view f = file != nullptr ? file : "";
  // Keeps what follows the last '/': "src/a/b.cc" gives "b.cc"; a null file gives an empty name.
  const size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

void FoldProtobufLine(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  const std::string where = fmt::format("{}:{}", BaseName(file), line);
  if (level == google::protobuf::LOGLEVEL_FATAL) {
    // The process ends right after: the line goes out whatever came before.
    front::LogToStderr(fmt::format("protobuf: {} ({})", message, where));
    return;
  }
  // The kind is the source location, so lines from one protobuf site fold together whatever their
  // text.
  ProcessFolder().Add("protobuf " + where, fmt::format("protobuf: {} ({})", message, where));
}

}  // namespace

LogFolder::LogFolder(std::function<void(std::string_view)> write, std::chrono::steady_clock::duration interval,
                     Clock now)
    : write_(std::move(write)), interval_(interval), now_(std::move(now)) {}

void LogFolder::Add(std::string_view kind, std::string_view line) {
  const TimePoint now = now_();
  uint64_t folded = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kinds_.find(kind);
    // With a 10 s interval: a kind written at 0 s is counted at 3 s and 7 s, and at 12 s it is
    // written with "(and 2 like it ...)".
    if (it != kinds_.end() && now - it->second.written < interval_) {
      it->second.folded++;
      return;
    }
    if (it == kinds_.end()) {
      // When full, every kind's timer and pending count are dropped at once.
      if (kinds_.size() >= kMaxKinds) kinds_.clear();
      it = kinds_.emplace(std::string(kind), Seen{}).first;
    }
    folded = it->second.folded;
    it->second = Seen{now, 0};
  }
  if (folded == 0) {
    // Written after the lock is released, so a slow write does not hold up other threads' Add.
    write_(line);
  } else {
    write_(fmt::format("{} (and {} like it since the last one written)", line, folded));
  }
}

void InstallLibraryLogFolding() {
  // The static's initializer runs once, even with concurrent callers, so the handler is set once.
  static const bool kInstalled = [] {
    google::protobuf::SetLogHandler(FoldProtobufLine);
    return true;
  }();
  (void)kInstalled;
}

}  // namespace brindlow::api
