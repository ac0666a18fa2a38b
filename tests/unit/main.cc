// The unit tests' entry point and shared helpers.
#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "base/options.h"
#include "driver/driver.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"
#include "support.h"

namespace tolven::testing_support {

namespace {
// Unwinds out of the code that ended the run, so the test process lives on and expect_run_end can
// catch the status.
[[noreturn]] void throw_run_ended(int status) { throw RunEnded{status}; }
}  // namespace

void reset_all() {
  reset_macro_table();
  reset_name_table();
  reset_line_reader();
  reset_conditionals();
  reset_driver_state();
  set_exit_hook(throw_run_ended);
}

std::string expect_run_end(const std::function<void()>& body, int* status) {
  ::testing::internal::CaptureStderr();
  // Stays -1 when the body returns normally, which fails the expectation below; a run ending with
  // status 1 leaves 1 here.
  int ended = -1;
  try {
    body();
  } catch (const RunEnded& end) {
    ended = end.status;
  }
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(-1, ended) << "the run did not end";
  if (status) *status = ended;
  return text;
}

}  // namespace tolven::testing_support

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Installed before the tests start, so a run that ends without a prior reset_all throws too.
  tolven::set_exit_hook(
      [](int status) { throw tolven::testing_support::RunEnded{status}; });
  return RUN_ALL_TESTS();
}
