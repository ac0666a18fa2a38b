// Diagnostics in the house format, the output writers and the end of a run:
// what every part of tolven uses to report and to stop.
#pragma once

#include <new>
#include <string>
#include <string_view>

namespace tolven {

/// The prefix of every message and the value of the macro MAKE.
extern const char* const program_name;

/// Writes "tolven: ", the formatted message and a newline to the standard
/// error stream and ends with status 1.
[[noreturn]] void fatal_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

/// As fatal_error, with " in file %s on line %d" while a makefile is read.
[[noreturn]] void fatal_error_at_line(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

/// A fatal error kept for later: while a FatalErrorsDeferred lives, fatal
/// errors throw this instead of ending the run, so that commands already
/// running can end first.
struct DeferredFatalError {
  std::string message;  ///< the whole line, without its newline
};

/// Defers the fatal errors met during its life.
class FatalErrorsDeferred {
 public:
  FatalErrorsDeferred();
  FatalErrorsDeferred(const FatalErrorsDeferred&) = delete;
  FatalErrorsDeferred& operator=(const FatalErrorsDeferred&) = delete;
  ~FatalErrorsDeferred();
};

/// Writes a deferred fatal error and ends the run with status 1.
[[noreturn]] void report_fatal_error(const DeferredFatalError& error);

/// The file that the location of fatal_error_at_line names; the line
/// reader sets it whenever it moves to another file.
void set_diagnostic_file(std::string_view file_name);

/// The line that the location names; 0 gives no location.
void set_diagnostic_line(int line_number);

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

/// Writes out what is buffered for the standard output and error streams.
void flush_output_text();

/// True once a write of tolven's own output failed (a full disk, a closed
/// pipe). The first failure was reported then, once, on the standard error
/// stream ("tolven: Write error on standard output: REASON"); what is
/// written to that stream later is dropped, and the run ends with status 1
/// unless it ends with another failure's status.
bool output_failed();

/// Shows `text` (one line, without a newline) as the status line at the
/// bottom of the terminal, in place of the one shown before; an empty text
/// takes it away. Whatever is written next takes it away first, so that
/// the status line stays below all output.
void show_status_line(std::string_view text);

/// Replaces the process exit of fatal errors (for tests and fuzzing); the
/// hook must not return. Null restores the process exit.
using ExitHook = void (*)(int status);
void set_exit_hook(ExitHook hook);

/// An action taken once as the run ends, however it ends, before the
/// process exits; it returns the status to end with (it may write a file
/// and fail). Null takes none.
using EndOfRunAction = int (*)(int status);
void set_end_of_run_action(EndOfRunAction action);

/// Ends the run with `status` through the exit hook or the process exit.
[[noreturn]] void end_run(int status);

}  // namespace tolven
