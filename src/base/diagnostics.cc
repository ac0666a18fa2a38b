// Fatal diagnostics in the house format, the output writers, running out
// of memory, and the end of a run.
#include "base/diagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tolven {

const char* const program_name = "tolven";

namespace {

ExitHook exit_hook = nullptr;
EndOfRunAction end_of_run_action = nullptr;

// Where the makefile is being read, as the line reader last said.
struct Location {
  std::string file_name;
  int line_number = 0;
};
Location location;

std::string format_message(const char* format, std::va_list arguments) {
  std::va_list copy;
  va_copy(copy, arguments);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

int deferring = 0;

[[noreturn]] void report(const std::string& message) {
  std::string line = std::string(program_name) + ": " + message;
  if (deferring > 0) throw DeferredFatalError{std::move(line)};
  write_error_text(line + "\n");
  end_run(1);
}

}  // namespace

namespace {

// A standard stream that tolven writes to; once a write to it failed,
// nothing more is written there.
struct Stream {
  std::FILE* file;
  const char* name;
  bool failed = false;
};

Stream standard_output{stdout, "standard output"};
Stream standard_error{stderr, "standard error"};

// The first failed write is reported on the standard error stream, which
// may itself be the one that failed: then the report is lost, the status
// still tells.
void note_write_failure(Stream& stream, int error) {
  bool first = !standard_output.failed && !standard_error.failed;
  stream.failed = true;
  if (!first || standard_error.failed) return;
  std::string line = std::string(program_name) + ": Write error on " +
                     stream.name + ": " +
                     std::strerror(error != 0 ? error : EIO) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() ||
      std::fflush(stderr) != 0)
    standard_error.failed = true;
}

void put(Stream& stream, std::string_view text) {
  if (stream.failed || text.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream.file) != text.size())
    note_write_failure(stream, errno);
}

void flush(Stream& stream) {
  if (stream.failed) return;
  errno = 0;
  if (std::fflush(stream.file) != 0) note_write_failure(stream, errno);
}

// Whether a status line stands at the bottom of the terminal.
bool status_line_shown = false;

// Moves to the start of the line and clears it.
constexpr std::string_view CLEAR_LINE = "\r\x1b[K";

void take_status_line_away() {
  if (!status_line_shown) return;
  put(standard_output, CLEAR_LINE);
  status_line_shown = false;
}

}  // namespace

void show_status_line(std::string_view text) {
  if (text.empty() && !status_line_shown) return;
  std::string line(CLEAR_LINE);
  line.append(text);
  put(standard_output, line);
  flush(standard_output);
  status_line_shown = !text.empty();
}

void write_output_text(std::string_view text) {
  if (text.empty()) return;  // nothing to write: the status line stays
  take_status_line_away();
  put(standard_output, text);
}

void write_error_text(std::string_view text) {
  take_status_line_away();
  flush(standard_output);
  put(standard_error, text);
  flush(standard_error);
}

void flush_output_text() {
  flush(standard_output);
  flush(standard_error);
}

bool output_failed() { return standard_output.failed || standard_error.failed; }

void fatal_error(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::string message = format_message(format, arguments);
  va_end(arguments);
  report(message);
}

void fatal_error_at_line(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::string message = format_message(format, arguments);
  va_end(arguments);
  if (location.line_number != 0)
    message += " in file " + location.file_name + " on line " +
               std::to_string(location.line_number);
  report(message);
}

FatalErrorsDeferred::FatalErrorsDeferred() { ++deferring; }

FatalErrorsDeferred::~FatalErrorsDeferred() { --deferring; }

void report_fatal_error(const DeferredFatalError& error) {
  write_error_text(error.message + "\n");
  end_run(1);
}

void set_diagnostic_file(std::string_view file_name) {
  location.file_name.assign(file_name);
}

void set_diagnostic_line(int line_number) {
  location.line_number = line_number;
}

namespace {

char* memory_reserve = nullptr;

// The first allocation that fails gives the reserve back and tries again;
// after that, allocations that fail throw, and the operation that made them
// reports what it could not make.
void release_memory_reserve() {
  delete[] memory_reserve;
  memory_reserve = nullptr;
  std::set_new_handler(nullptr);
}

}  // namespace

void reserve_memory_for_reports() {
  if (!memory_reserve) memory_reserve = new char[1 << 16];
  std::set_new_handler(release_memory_reserve);
}

void set_exit_hook(ExitHook hook) { exit_hook = hook; }

void set_end_of_run_action(EndOfRunAction action) {
  end_of_run_action = action;
}

void end_run(int status) {
  // Taken once: an error the action meets ends the run plainly.
  if (EndOfRunAction action = end_of_run_action) {
    end_of_run_action = nullptr;
    status = action(status);
  }
  take_status_line_away();
  flush_output_text();
  if (output_failed() && status == 0) status = 1;
  if (exit_hook) {
    exit_hook(status);
    std::abort();  // a hook that returns would let the run go on
  }
  platform::end_process(status);
}

}  // namespace tolven
