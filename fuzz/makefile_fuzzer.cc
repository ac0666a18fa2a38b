// Feeds arbitrary bytes to tolven as a makefile: reading with include files
// and conditionals, parsing, expansion, the checks that follow reading, the
// database listing and the walk of -q (file times, inference, decisions),
// all in one process and without running a command.
//
// Run it in an empty directory: "#include NAME" in an input opens real files
// (fuzz/run.sh does this).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/diagnostics.h"
#include "driver/driver.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"

namespace {

// Thrown by the exit hook where a run would end the process.
struct RunEnded {
  int status;
};

[[noreturn]] void throw_run_ended(int status) { throw RunEnded{status}; }

void reset_everything() {
  tolven::reset_macro_table();
  tolven::reset_name_table();
  tolven::reset_line_reader();
  tolven::reset_conditionals();
  tolven::reset_driver_state();
  tolven::set_exit_hook(throw_run_ended);
  // Exports of earlier inputs must not pile up in the environment.
  clearenv();
  setenv("PATH", "/usr/bin:/bin", 1);
}

// Runs tolven's own start-up on `text` as the makefile: the database
// listing, then the walk of -q, which looks at every file time, infers and
// decides but never runs a command. Every other input is read as under -r,
// so that both a table with the built-in rules and an empty one are fuzzed.
void run_on(std::string text) {
  bool builtin_rules = text.size() % 2 == 0;
  tolven::use_makefile_text(std::move(text));
  char program[] = "tolven", listing[] = "-pq", no_rules[] = "-r",
       protected_macro[] = "CFLAGS=-O";
  char* argv[] = {program, listing, protected_macro,
                  builtin_rules ? nullptr : no_rules, nullptr};
  tolven::run_tolven(builtin_rules ? 3 : 4, argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  reset_everything();
  try {
    run_on(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const RunEnded&) {
    // Every run ends through the exit hook: at a fatal error of the
    // makefile, or at the end of the walk.
  }
  return 0;
}
