// The driver: a whole run of tolven, from the command line to the end.
#pragma once

#include <string>

namespace tolven {

/// Runs a whole make: start-up, reading, the walk; ends the process.
[[noreturn]] void run_tolven(int argc, char** argv);

/// Makes the next run read its makefile from `text` instead of a file, as
/// if it were the file "makefile" (for fuzzing the whole start-up).
void use_makefile_text(std::string text);

/// Puts every setting of the driver back to its start value (for tests and
/// fuzzing).
void reset_driver_state();

}  // namespace tolven
