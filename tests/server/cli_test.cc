/*
 * Tests the server command's option handling and its optional profiling listener against tables of
 * cases. ResolveConfigPath takes a program name, arguments, an environment value and a diagnostic
 * sink. The cases show that an option beats the trimmed environment value, which beats the default
 * path, and that parsing stops at the first non-flag argument or at "--". The profiling tests
 * check loopback detection and address validation before any listener starts.
 */
#include <gtest/gtest.h>

#include "cmd/server/internal/cli.h"
#include "cmd/server/internal/profiling.h"

namespace brindlow::cmd {
namespace {

// Example: "-config a -nope" still returns "a" because the value parsed before the unknown flag is
// kept, while "-port 1 -config x" fails before reaching -config and returns the default.
TEST(ResolveConfigPathTest, OptionEnvironmentAndProblems) {
  struct Case {
    std::vector<std::string> args;
    std::string env, want, diagnostic;  // diagnostic: the first line, or "" for none
  } cases[] = {
      {{}, "", "./configs/config.yaml", ""},
      {{}, "  /etc/b.yaml \t", "/etc/b.yaml", ""},
      {{"-config", "x.yaml"}, " /etc/b.yaml ", "x.yaml", ""},
      {{"--config=y.yaml"}, "", "y.yaml", ""},
      {{"-config=", "ignored"}, "", "", ""},
      {{"--config", "z.yaml", "rest", "-config", "w.yaml"}, "", "z.yaml", ""},
      {{"-config"}, "/e.yaml", "/e.yaml", "flag needs an argument: -config"},
      {{"-port", "1", "-config", "x"}, "", "./configs/config.yaml", "flag provided but not defined: -port"},
      {{"-config", "a", "-nope"}, "", "a", "flag provided but not defined: -nope"},
      {{"-h", "-config", "x"}, "", "./configs/config.yaml", "Usage of prog:"},
      {{"---config", "x"}, "", "./configs/config.yaml", "bad flag syntax: ---config"},
      {{"--", "-config", "x"}, "", "./configs/config.yaml", ""},
  };
  for (const Case& c : cases) {
    std::string diag;
    EXPECT_EQ(ResolveConfigPath("prog", c.args, c.env, &diag), c.want) << ::testing::PrintToString(c.args);
    // Only the diagnostic's first line is compared, and every failing case must also carry the
    // usage text checked below.
    EXPECT_EQ(diag.substr(0, diag.find('\n')), c.diagnostic) << ::testing::PrintToString(c.args);
    if (!c.diagnostic.empty()) {
      EXPECT_NE(diag.find("path to the configuration file"), std::string::npos);
    }
  }
}

TEST(ProfilingTest, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {{"127.0.0.1:6060", true}, {"localhost:6060", true}, {"[::1]:6060", true},
               {":6060", false},         {"0.0.0.0:6060", false},  {"10.0.0.1:6060", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackListenAddr(c.addr), c.loopback) << c.addr;
}

// The address is checked before anything starts: blank is no listener; a
// port that could never be bound, or none, is refused; an address the
// listener may still fail to bind (a name, a busy port) is not judged here.
TEST(ProfilingTest, AnAddressWithoutAPortToBindIsRefused) {
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {{"", true},
               {"  ", true},
               {"127.0.0.1:6060", true},
               {" :6060 ", true},
               {"localhost:6060", true},
               {"[::1]:6060", true},
               {"db.internal:65535", true},
               {"127.0.0.1:70000", false},
               {":0", false},
               {":", false},
               {"6060", false},
               {"localhost", false},
               {"127.0.0.1:pprof", false},
               {"::1:6060", false},
               {"[::1]", false},
               {"127.0.0.1:6060 x", false}};
  for (const Case& c : cases) {
    const Error err = CheckProfilingAddr(c.addr);
    EXPECT_EQ(err.ok(), c.ok) << "'" << c.addr << "' " << err.message();
    if (!c.ok) {
      // Whatever the cause, each refusal message begins with the environment variable's name and
      // the quoted address.
      EXPECT_EQ(err.message().rfind("VECTOR_DB_PPROF_ADDR is \"", 0), 0u) << err.message();
    }
  }
}

TEST(ProfilingTest, BlankAddressStartsNothing) {
  std::vector<std::string> lines;
  std::stop_source stop;
  auto close = StartOptionalProfilingServer(stop.get_token(), "  ", [&](std::string_view l) { lines.emplace_back(l); });
  // Calling close twice shows that the closer for a blank address can be repeated and still logs
  // nothing.
  close();
  close();
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace brindlow::cmd
