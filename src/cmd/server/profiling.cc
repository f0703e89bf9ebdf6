/*
 * Exposes process diagnostics over an optional HTTP listener: text pages for memory, threads, the
 * command line, per-thread CPU time over a window, and address-to-symbol lookup, read from
 * /proc/self, glibc's mallinfo2 and dladdr. StartOptionalProfilingServer trims the address,
 * registers the handlers on a Router, and starts the server and a watcher on two threads that
 * share one Listener. The Listener's closing flag is set once, either by the stop token through
 * the watcher or by the returned closer. ProfileHandler polls that flag, so a running sample ends
 * early. CheckProfilingAddr and IsLoopbackListenAddr judge the address text only, without
 * resolving or binding it.
 */
#include "cmd/server/internal/profiling.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "api/http/router.h"
#include "api/http/server.h"
#include "base/net_address.h"
#include "base/strings.h"

namespace brindlow::cmd {

namespace {

using api::Request;
using api::ResponseWriter;

// Returns the whole file as bytes; a file that cannot be opened gives an empty string, with no
// error reported.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nosniff keeps browsers from treating a page, such as the raw command line, as anything but plain
// text.
void WriteText(ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Write(body);
}

// One thread's id, name and state letter, with its user and system CPU seconds, as read by
// Threads.
struct ThreadInfo {
  std::string tid, name, state;
  double user_s = 0, sys_s = 0;
};

// Every thread of the process from /proc/self/task.
std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  // Clock ticks per second are the unit of the utime and stime fields; with 100 ticks, a utime of
  // 250 becomes 2.5 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries; every other name is a thread id.
    if (e->d_name[0] == '.') continue;
    ThreadInfo t;
    t.tid = e->d_name;
    std::string base = "/proc/self/task/" + t.tid;
    // comm ends with a newline, which is stripped below so the name prints on one line.
    t.name = ReadFile(base + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::string stat = ReadFile(base + "/stat");
    // The name in stat sits in parentheses and may itself hold spaces or ')', so the last ')'
    // marks its end; the fields begin two characters later, past ") ".
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::vector<std::string> f;
      std::string x;
      while (fields >> x) f.push_back(x);
      // After the name: state(0) ... utime(11) stime(12).
      if (f.size() > 12) {
        t.state = f[0];
        t.user_s = std::stod(f[11]) / ticks;
        t.sys_s = std::stod(f[12]) / ticks;
      }
    }
    // A thread whose stat could not be parsed is still listed, with an empty state and zero times.
    out.push_back(std::move(t));
  }
  closedir(dir);
  return out;
}

// Collects each line of /proc/self/status that starts with one of prefixes, in file order; a line
// matching two prefixes appears twice.
std::string StatusLines(std::initializer_list<std::string_view> prefixes) {
  std::istringstream in(ReadFile("/proc/self/status"));
  std::string line, out;
  while (std::getline(in, line)) {
    for (std::string_view p : prefixes) {
      // rfind at position 0 only tests for a prefix.
      if (line.rfind(p, 0) == 0) {
        out += line;
        out += '\n';
      }
    }
  }
  return out;
}

std::string MemoryPage() {
  struct mallinfo2 mi = mallinfo2();
  std::string out = "# memory of the process\n";
  out += StatusLines({"VmPeak", "VmSize", "VmHWM", "VmRSS", "RssAnon", "RssFile", "VmData"});
  // arena is the bytes obtained through sbrk, hblkhd the bytes in mmap'd blocks, uordblks the
  // bytes allocated and fordblks the bytes free.
  out += fmt::format("heap_arena_bytes: {}\nheap_mmap_bytes: {}\nheap_in_use_bytes: {}\nheap_free_bytes: {}\n",
                     mi.arena, mi.hblkhd, mi.uordblks, mi.fordblks);
  return out;
}

std::string ThreadsPage() {
  std::vector<ThreadInfo> threads = Threads();
  // The count comes from the directory scan, and the status Threads line comes from the kernel's
  // own count; they are read at different moments and can differ.
  std::string out = fmt::format("# threads: {}\n", threads.size());
  out += StatusLines({"Threads", "voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"});
  for (const ThreadInfo& t : threads) {
    out += fmt::format("tid {} name {} state {} user {:.2f}s sys {:.2f}s\n", t.tid, t.name, t.state, t.user_s,
                       t.sys_s);
  }
  return out;
}

// Holds each page's name and description, listed in this order on the index page; the list is
// built once, on the first call.
const std::vector<std::pair<std::string, std::string>>& Profiles() {
  static const std::vector<std::pair<std::string, std::string>> kProfiles = {
      {"allocs", "memory of the process: resident size and heap figures"},
      {"block", "blocking on synchronisation (not collected)"},
      {"cmdline", "the command line"},
      {"goroutine", "every thread with its state and CPU time"},
      {"heap", "memory of the process: resident size and heap figures"},
      {"mutex", "holders of contended locks (not collected)"},
      {"profile", "CPU time per thread over ?seconds=N (default 30)"},
      {"symbol", "program counters to function names (POST hex addresses joined by +)"},
      {"threadcreate", "every thread with its state and CPU time"},
  };
  return kProfiles;
}

// Holds the state shared by the server thread, the watcher thread, ProfileHandler and the closer
// returned by StartOptionalProfilingServer.
struct Listener {
  std::unique_ptr<api::HTTPServer> server;
  std::thread serving;
  std::thread watcher;
  // ProfileHandler's polling loop reads this without the mutex; it is written under mu so the
  // watcher's wait cannot miss it.
  std::atomic<bool> closing{false};
  // Makes CloseNow run its body once, whether the watcher or the closer calls it first.
  std::once_flag once;
  std::mutex mu;
  std::condition_variable_any cv;

  // Closes the listener and its connections at once, without draining.
  void CloseNow() {
    std::call_once(once, [this] {
      {
        // Because the flag is set while holding mu and the notify follows, the watcher either sees
        // true when it checks or is already waiting and is woken.
        std::lock_guard<std::mutex> lock(mu);
        closing = true;
      }
      cv.notify_all();
      (void)server->Shutdown(std::chrono::seconds(0));
    });
  }
};

// Samples CPU time over a window: per-thread times before and after, plus process totals from
// getrusage; the answer is written only when the window ends.
void ProfileHandler(Listener* l, ResponseWriter& w, Request& r) {
  // Without ?seconds the window is 30 s; "abc", "0" and "-5" all answer 400.
  int64_t seconds = 30;
  std::string s = r.Query().Get("seconds");
  if (!s.empty()) {
    try {
      seconds = std::stoll(s);
    } catch (...) {
      seconds = 0;
    }
    if (seconds <= 0) {
      api::WriteTextError(w, "bad seconds", 400);
      return;
    }
  }
  std::map<std::string, ThreadInfo> before;
  // Keyed by tid so the second scan can subtract each thread's starting times.
  for (ThreadInfo& t : Threads()) before[t.tid] = t;
  rusage start{};
  getrusage(RUSAGE_SELF, &start);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The wait ends early when the listener closes.
  while (std::chrono::steady_clock::now() < end && !l->closing) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  rusage stop{};
  getrusage(RUSAGE_SELF, &stop);
  // Converts a timeval to seconds, e.g. 2 s and 500000 us become 2.5.
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  std::string out = fmt::format("# CPU time over {}s\nuser {:.3f}s\nsys {:.3f}s\n", seconds,
                                secs(stop.ru_utime) - secs(start.ru_utime), secs(stop.ru_stime) - secs(start.ru_stime));
  for (const ThreadInfo& t : Threads()) {
    auto it = before.find(t.tid);
    // A thread started during the window has no entry and is charged all its CPU time; a thread
    // that ended is left out.
    double u = t.user_s - (it == before.end() ? 0 : it->second.user_s);
    double sy = t.sys_s - (it == before.end() ? 0 : it->second.sys_s);
    out += fmt::format("tid {} name {} user {:.2f}s sys {:.2f}s\n", t.tid, t.name, u, sy);
  }
  WriteText(w, out);
}

// Answers pprof's symbol protocol: a GET reports that lookups are available, and a POST body of
// hex addresses joined by '+' gets one line per address that dladdr can name.
void SymbolHandler(ResponseWriter& w, Request& r) {
  if (r.Method() != "POST") {
    WriteText(w, "num_symbols: 1\n");
    return;
  }
  // Bodies above 1 MiB (1 << 20 bytes) are not taken; if reading fails, the answer is empty.
  r.SetBodyLimit(1 << 20);
  Result<std::string> body = r.ReadAllBody();
  std::string out;
  if (body.ok()) {
    std::string_view rest = *body;
    while (!rest.empty()) {
      size_t plus = rest.find('+');
      std::string word(rest.substr(0, plus));
      // npos ends the loop after the last word; otherwise the rest begins after the '+'. For
      // "0x401000+zz+401a20" the words are "0x401000", "zz" and "401a20".
      rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
      uintptr_t pc = 0;
      try {
        // Base 16 accepts an optional 0x prefix; a word that is not hex, or is empty as between
        // "++", throws and is skipped.
        pc = static_cast<uintptr_t>(std::stoull(word, nullptr, 16));
      } catch (...) {
        continue;
      }
      Dl_info info{};
      // Only addresses that dladdr maps to a named symbol are printed; the rest are dropped
      // without a line.
      if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
        out += fmt::format("{:#x} {}\n", pc, info.dli_sname);
      }
    }
  }
  WriteText(w, out);
}

}  // namespace

Error CheckProfilingAddr(std::string_view raw) {
  const std::string_view addr = TrimAsciiSpace(raw);
  if (addr.empty()) return Error();
  const size_t colon = addr.rfind(':');
  bool ok = colon != std::string_view::npos && ParsePort(addr.substr(colon + 1)).has_value();
  if (ok) {
    // An IPv6 host has colons of its own: only in brackets can its port be told.
    const std::string_view host = addr.substr(0, colon);
    ok = host.find(':') == std::string_view::npos || (host.size() >= 2 && host.front() == '[' && host.back() == ']');
  }
  if (ok) return Error();
  return Error::New(ErrorCode::kInvalidArgument,
                    fmt::format("VECTOR_DB_PPROF_ADDR is \"{}\": it takes a listen address such as 127.0.0.1:6060 or "
                                ":6060, with a port from 1 to 65535",
                                addr));
}

// Judges the text alone: a host name other than localhost is never taken as loopback, even if it
// resolves to one.
bool IsLoopbackListenAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  // Without a colon, the whole text is the host; an empty host, as in ":6060", matches nothing
  // below and counts as not loopback.
  std::string host(colon == std::string_view::npos ? addr : addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  unsigned char buf[16];
  // Any IPv4 address whose first byte is 127 counts, e.g. 127.1.2.3.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // An IPv6 address counts only when all 16 bytes equal kLoop.
    return std::equal(buf, buf + 16, kLoop);
  }
  return false;
}

// Starts the listener unless the trimmed address is empty, and returns a function that closes it
// and joins both threads; calling that function again closes nothing more.
std::function<void()> StartOptionalProfilingServer(std::stop_token stop, std::string_view raw_addr,
                                                   const std::function<void(std::string_view)>& log) {
  std::string addr(raw_addr);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!addr.empty() && blank(addr.front())) addr.erase(addr.begin());
  while (!addr.empty() && blank(addr.back())) addr.pop_back();
  if (addr.empty()) return [] {};
  // A non-loopback address only draws a warning; the listener still starts.
  if (!IsLoopbackListenAddr(addr)) {
    log(fmt::format("warning: profiling listener on {} is reachable from other hosts and has no authentication",
                    addr));
  }

  // The returned closer holds the only shared_ptr, so the handlers and threads that use raw rely
  // on that closer joining the threads before the Listener is released.
  auto l = std::make_shared<Listener>();
  auto router = std::make_shared<api::Router>();
  Listener* raw = l.get();
  router->Handle("/debug/pprof/", [](ResponseWriter& w, Request& r) {
    // The part after the prefix names the page; an empty name gives the index built from
    // Profiles().
    std::string name = r.Path().substr(std::string_view("/debug/pprof/").size());
    if (name.empty()) {
      std::string out = "/debug/pprof/\n\n";
      for (const auto& [n, what] : Profiles()) out += fmt::format("{}: {}\n", n, what);
      WriteText(w, out);
    } else if (name == "heap" || name == "allocs") {
      WriteText(w, MemoryPage());
    } else if (name == "goroutine" || name == "threadcreate") {
      WriteText(w, ThreadsPage());
    } else if (name == "block" || name == "mutex") {
      // block and mutex are listed in the index but answer only a note, with no error status.
      WriteText(w, fmt::format("# {}: contention is not collected by this server\n", name));
    } else {
      api::WriteTextError(w, "Unknown profile", 404);
    }
  });
  router->Handle("/debug/pprof/cmdline", [](ResponseWriter& w, Request& r) {
    // The arguments in /proc/self/cmdline are NUL-separated and are written out unchanged.
    WriteText(w, ReadFile("/proc/self/cmdline"));
  });
  router->Handle("/debug/pprof/profile", [raw](ResponseWriter& w, Request& r) { ProfileHandler(raw, w, r); });
  router->Handle("/debug/pprof/symbol", SymbolHandler);

  api::HTTPServerOptions o;
  o.addr = addr;
  o.handler = router;
  o.read_timeout = std::chrono::seconds(5);
  o.write_timeout = api::Clock::duration::zero();
  o.error_log = log;
  l->server = std::make_unique<api::HTTPServer>(std::move(o));
  l->serving = std::thread([raw, log] {
    // An error from Serve is only logged; the thread then ends and waits to be joined.
    if (Error err = raw->server->Serve(); !err.ok()) log(fmt::format("pprof server stopped: {}", err.message()));
  });
  l->watcher = std::thread([raw, stop] {
    {
      std::unique_lock<std::mutex> lock(raw->mu);
      // Wakes when a stop is requested on the token or closing turns true; either way CloseNow
      // follows, and it does nothing if the closer already ran it.
      raw->cv.wait(lock, stop, [raw] { return raw->closing.load(); });
    }
    raw->CloseNow();
  });
  return [l] {
    // CloseNow comes first so both threads can finish; joining first could block on a server that
    // is still serving.
    l->CloseNow();
    if (l->serving.joinable()) l->serving.join();
    if (l->watcher.joinable()) l->watcher.join();
  };
}

}  // namespace brindlow::cmd
