// The main of every test program. ctest runs one GoogleTest suite per
// process, so a run whose cases were all skipped exits with kAllSkipped and
// ctest reports the suite skipped rather than passed; a suite with one
// skipped case among passing ones passes, and its output names the skip.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kAllSkipped = 77;

// The server's settings come from VECTOR_DB_* variables as well as its file.
// A test sets those it means, in its own process or for a program it starts;
// one the user exported (VECTOR_DB_PORT=8080 make run) must reach neither.
void ClearServerSettings() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("VECTOR_DB_")) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ClearServerSettings();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (result == 0 && unit.test_to_run_count() > 0 && unit.successful_test_count() == 0 &&
      unit.skipped_test_count() == unit.test_to_run_count()) {
    return kAllSkipped;
  }
  return result;
}
