// API keys: the one check every front end makes, and the secret cache that
// lets code embedding the server replace the key while it runs.
//
// The node holds two sources: the configured key and the secret cache.
// The cache wins when it holds a value. A replacement writes the cache first
// and then the configured key, each under its own reader-writer lock, so a
// reader never waits on both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/result.h"

namespace brindlow::front {

inline const Error ErrSecretValueRequired = Error::New(ErrorCode::kInvalidArgument, "secret value is required");
inline const Error ErrSecretProviderRequired = Error::New(ErrorCode::kInvalidArgument, "secret provider is required");

// One version of a secret as its source names it.
struct SecretVersion {
  std::string value;
  std::string version;
};

// An outside secret source. Read may block; it should return soon after
// stop is requested.
class SecretProvider {
 public:
  virtual ~SecretProvider() = default;
  virtual Result<SecretVersion> Read(std::stop_token stop, std::string_view name) = 0;
};

// The key set at run time. An empty value means it holds nothing.
class SecretCache {
 public:
  // A value blank after trimming is refused (ErrSecretValueRequired) and
  // changes nothing; otherwise value and version are stored as passed.
  Error Load(const SecretVersion& v);
  SecretVersion Current() const;
  // ValidateAPIKey(provided, the value) without copying the value; nullopt
  // while the cache holds nothing.
  std::optional<bool> Validate(std::string_view provided) const;
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  SecretVersion current_;
};

// True when both keys, trimmed, are non-empty and equal. Equal lengths are
// compared in constant time, so timing tells nothing about a partial match.
bool ValidateAPIKey(std::string_view provided, std::string_view expected);

// Errors of a reload worker: holds one at most, offered without waiting;
// closed when the worker ends.
class ReloadErrors {
 public:
  // False when an unread error is already held (the new one is dropped) or
  // the queue is closed.
  bool Offer(Error err);
  void Close();

  // Waits for an error; nullopt once the queue is closed and empty.
  std::optional<Error> Receive();
  // As Receive, giving up after timeout: then timed_out is true.
  struct Received {
    std::optional<Error> error;
    bool timed_out = false;
  };
  Received ReceiveFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> held_;
  bool closed_ = false;
};

// A thread that runs step at once and then every interval until either the
// caller's stop or its own Stop. The step is given the combined stop.
class PeriodicWorker {
 public:
  PeriodicWorker(std::stop_token caller_stop, std::chrono::nanoseconds interval,
                 std::function<void(std::stop_token)> step, std::function<void()> on_exit);
  // Stops and joins.
  ~PeriodicWorker();
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  void Stop();

 private:
  std::stop_source own_;
  std::thread thread_;
};

}  // namespace brindlow::front
