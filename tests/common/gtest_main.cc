// The main of every test program. ctest runs one GoogleTest suite per
// process, so a run whose cases were all skipped exits with kAllSkipped and
// ctest reports the suite skipped rather than passed; a suite with one
// skipped case among passing ones passes, and its output names the skip.
#include <gtest/gtest.h>

namespace {

constexpr int kAllSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (result == 0 && unit.test_to_run_count() > 0 && unit.successful_test_count() == 0 &&
      unit.skipped_test_count() == unit.test_to_run_count()) {
    return kAllSkipped;
  }
  return result;
}
