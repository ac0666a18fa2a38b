// The operating-system services that tolven uses; nothing else talks to the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolven {

/// Seconds since 1970-01-01 00:00:00 UTC; 0 means that no time is known.
using TimeStamp = std::int64_t;

namespace platform {

/// Prepares the process: buffered standard output, no inherited stop-signal
/// handlers. Called once, first thing.
void initialise_process();

/// Runs `body` on a thread with a very large stack, so that deep dependency
/// chains and macro chains cannot overflow it, and waits for it. `body` ends
/// the process itself.
[[noreturn]] void run_with_large_stack(void (*body)());

/// True when the program runs in protected mode (it always does here).
bool protected_mode();

/// The environment as it was at start, "NAME=value" texts in their order.
std::vector<std::string> environment_entries();

/// The value of one environment variable, or none when it is not set.
std::optional<std::string> get_environment(const std::string& name);

/// Adds or replaces the variable named by `entry` up to its first "=", so
/// that every program started later inherits it. False when it cannot be set.
bool set_environment(std::string_view entry);

/// The current directory as an absolute path, or an empty text when it cannot
/// be obtained.
std::string current_directory();

/// The current calendar time, in the scale of file times.
TimeStamp current_time();

/// `t` in local time as "Tue Jan 01 00:00:00 1970" followed by a newline; a
/// time that cannot be converted is shown as its number and a newline.
std::string calendar_text(TimeStamp t);

/// What looking at a file's modification time found.
struct FileTime {
  enum Status { FOUND, NOT_FOUND, OPEN_FAILED, STATUS_FAILED };
  Status status;
  int error;       ///< the system error number when not FOUND
  TimeStamp time;  ///< the modification time when FOUND
};

/// The modification time of the file at `path`. Only a missing file (or
/// directory on the way) is NOT_FOUND; a file that exists but cannot be
/// opened for reading is OPEN_FAILED. A named pipe never blocks the call.
FileTime file_time(const std::string& path);

/// Sets the modification time of the existing file at `path` to now. Returns
/// 0, or the system error number (ENOENT for a missing file).
int touch_file(const std::string& path);

/// The system error number of a missing file.
int not_found_error();

/// Deletes the plain file or link at `path`; true on success. Anything else
/// (a device, a pipe, a directory) is left alone.
bool delete_file(const std::string& path);

/// A text file read in text mode, a piece at a time: a carriage return
/// directly before a line feed is dropped and a ctrl-Z ends the text. Only
/// as much is read as is asked for, so a device or a pipe that never ends
/// costs nothing more than the text that is used.
class TextInput {
 public:
  /// No file: at its end from the start.
  TextInput() = default;
  TextInput(TextInput&& other) noexcept;
  TextInput& operator=(TextInput&& other) noexcept;
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;
  ~TextInput();

  /// Opens the file at `path`; false when it cannot be opened or is a
  /// directory. A named pipe without a writer reads as empty.
  bool open(const std::string& path);

  /// Reads the standard input.
  void open_standard_input();

  /// Appends the next piece of text to `text`; false at the end of the
  /// file, which is then closed.
  bool read_more(std::string& text);

 private:
  void finish();
  int descriptor_ = -1;
  bool standard_input_ = false;
  bool held_carriage_return_ = false;
};

/// Creates or empties the file at `path` and writes `text` to it, each line
/// feed as the system's line end (a carriage return and a line feed on
/// Windows). False when it cannot be opened, written or closed; a
/// file that was opened but not written whole is removed. A named pipe
/// without a reader fails to open instead of being waited for.
bool write_text_file(const std::string& path, std::string_view text);

/// An open file handed to a child program as one of its standard streams.
/// Closed when it goes out of scope; tolven's own streams never move.
class ChildStream {
 public:
  ChildStream() = default;
  explicit ChildStream(int descriptor) : descriptor_(descriptor) {}
  ChildStream(ChildStream&& other) noexcept;
  ChildStream& operator=(ChildStream&& other) noexcept;
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;
  ~ChildStream();
  bool is_open() const { return descriptor_ >= 0; }
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

/// Opens `path` for a child's stream: 'r' reads, 'w' creates or empties, 'a'
/// creates or appends. Not open on failure. A named pipe is not waited for:
/// without a writer it reads as empty, without a reader it fails to open.
ChildStream open_child_stream(const std::string& path, char mode);

/// The standard streams a child gets in place of tolven's own.
struct ChildStreams {
  ChildStream input;
  ChildStream output;
  ChildStream error;
};

/// Result of a program that could not be started.
constexpr int START_FAILED = -1;

/// Starts the program `words[0]` (searched along PATH when it has no "/";
/// on Windows the current directory first, with ".com" and ".exe" when it
/// has no extension) with `words` as its arguments and the current
/// environment, and waits for it. Returns its exit code (on Windows all 32
/// bits of it, unsigned), 4 when it died of SIGINT (Ctrl-C or Ctrl-Break on
/// Windows), 128+N for another signal N, or START_FAILED.
std::int64_t run_program(const std::vector<std::string>& words,
                const ChildStreams& streams);

/// Runs `command_line` through the command interpreter (COMSPEC when it is
/// set and can be found, else /bin/sh) as: interpreter, "-c", the line; on
/// Windows as: interpreter (else cmd.exe), "/c", the line. Results as for
/// run_program.
std::int64_t run_interpreter(const std::string& command_line);

/// From now on SIGINT, SIGQUIT, SIGTERM and SIGHUP are caught and passed on
/// to the program that runs; a program is not started once one was caught.
void catch_stop_signals();

/// The stop signal caught since catch_stop_signals, or 0.
int stop_signal_caught();

/// Gives the stop signals their default action again.
void release_stop_signals();

/// The number of SIGINT.
int interrupt_signal();

/// The conventional name of a stop signal, such as "SIGTERM".
std::string signal_name(int signal_number);

/// Writes out what is buffered on the standard output and standard error.
void flush_output();

/// Ends the process with `status` after flushing the standard streams.
[[noreturn]] void end_process(int status);

}  // namespace platform
}  // namespace tolven
