// Helpers for unit tests: a clean state for every test, and fatal errors
// caught as exceptions with the message they printed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tolven::testing_support {

/// Thrown by the exit hook in place of ending the process.
struct RunEnded {
  int status;
};

/// Empties every table and puts every setting back to its start value.
void reset_all();

/// Runs `body`, which must end the run; returns what it wrote to the
/// standard error stream, and the status in `status`.
std::string expect_run_end(const std::function<void()>& body,
                           int* status = nullptr);

/// A fixture that resets everything before each test.
class Fresh : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
};

}  // namespace tolven::testing_support
