// The driver: start-up and the command line, the option settings, fatal
// diagnostics and the database listing.
#pragma once

#include <cstdint>
#include <new>
#include <string_view>

namespace tolven {

/// The option settings of the run, filled in at start-up and then only read.
struct Options {
  std::uint8_t recheck_times = 0;  ///< -c: read a target's time again after its commands
  std::uint8_t execute = 1;        ///< off under -n: commands are only shown
  std::uint8_t ignore_errors = 0;  ///< -i or .IGNORE
  std::uint8_t silent = 0;         ///< -s or .SILENT
  std::uint8_t print_database = 0; ///< -p
  std::uint8_t builtin_rules = 1;  ///< off under -r
  std::uint8_t touch = 0;          ///< -t
  std::uint8_t question = 0;       ///< -q
  std::uint8_t debug = 0;          ///< -d
};

extern Options options;

/// The prefix of every message and the value of the macro MAKE.
extern const char* const program_name;

/// "#" while makefiles are read, "%" once command sets run.
extern char directive_char;

/// Non-zero when running in protected mode.
extern std::uint8_t protected_mode;

/// Runs a whole make: start-up, reading, the walk; ends the process.
[[noreturn]] void run_tolven(int argc, char** argv);

/// Writes the usage text to the standard error stream and ends with status 1.
[[noreturn]] void usage_error();

/// Writes "tolven: ", the formatted message and a newline to the standard
/// error stream and ends with status 1.
[[noreturn]] void fatal_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

/// As fatal_error, with " in file %s on line %d" while a makefile is read.
[[noreturn]] void fatal_error_at_line(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

/// Runs `step`, which allocates; when memory runs out, ends the run with
/// the fatal error `message` (a text without conversions).
template <typename Step>
decltype(auto) allocate_or_fail(const char* message, Step&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    fatal_error("%s", message);
  }
}

/// Sets memory aside for the report of running out of memory, and makes
/// every allocation that finds none left end the run with a fatal error.
void reserve_memory_for_reports();

/// Writes `text` to the standard output stream (buffered).
void write_output_text(std::string_view text);

/// Writes `text` to the standard error stream, after what is pending on the
/// standard output, so that the two keep their order on a terminal.
void write_error_text(std::string_view text);

/// Lists the macro table and the name table on the standard error stream.
void print_database_listing();

/// Replaces the process exit of fatal errors (for tests and fuzzing); the
/// hook must not return. Null restores the process exit.
using ExitHook = void (*)(int status);
void set_exit_hook(ExitHook hook);

/// Ends the run with `status` through the exit hook or the process exit.
[[noreturn]] void end_run(int status);

/// Puts the options and the directive character back to their start values.
void reset_driver_state();

}  // namespace tolven
