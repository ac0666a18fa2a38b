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

#include "driver/driver.h"
#include "exec/exec.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/update.h"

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
}

// The macros that start-up defines before the makefile is read.
void define_startup_macros() {
  using tolven::define_macro;
  tolven::macro_definition_flags = tolven::MACRO_FROM_ENVIRONMENT;
  define_macro("PATH", "/usr/bin:/bin");
  define_macro("TOLVEN_OS", "OS2");
  tolven::macro_definition_flags = tolven::MACRO_PROTECTED;
  define_macro("CFLAGS", "-O");
  tolven::macro_definition_flags = 0;
  define_macro("\\", "\\");
  define_macro("HOME", "/fuzz");
  define_macro("$", std::string(1, tolven::DOLLAR_PLACEHOLDER));
  define_macro("MAKE", tolven::program_name);
  define_macro("-", tolven::DEFAULT_LOCAL_INPUT_FILE);
}

void read_and_check(std::string text) {
  // Every other input is read as under -r, so that both a table with the
  // built-in rules and an empty one are fuzzed.
  if (text.size() % 2 == 0) tolven::install_builtin_rules();
  define_startup_macros();
  tolven::open_makefile_text(std::move(text), "makefile");
  tolven::parse_makefile();
  tolven::clear_current_line_number();
  tolven::directive_char = '%';
  tolven::find_name(".SILENT");
  tolven::find_name(".IGNORE");
  tolven::define_macro("+MAKEFLAGS", "");
  tolven::print_database_listing();
  tolven::mark_precious();
  if (!tolven::main_name()) tolven::fatal_error("No targets found to build");
  tolven::check_all_cycles();
  // Question mode walks the whole graph but never runs a command.
  tolven::options.question = 1;
  tolven::make_target(tolven::main_name(), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  reset_everything();
  try {
    read_and_check(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const RunEnded&) {
    // A fatal error of the makefile: the run ends there, as it should.
  }
  return 0;
}
