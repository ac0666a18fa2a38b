// The operating-system services that tolven uses; nothing else talks to the
// system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolven {

/// Nanoseconds since 1970-01-01 00:00:00 UTC, at the file system's full
/// resolution; 0 means that no time is known. Whole seconds would leave a
/// target stale when its source changes in the second in which it was built.
using TimeStamp = std::int64_t;

constexpr TimeStamp NANOSECONDS_PER_SECOND = 1'000'000'000;

/// The whole seconds of `t`, rounded down (so a time just before 1970 is -1).
constexpr TimeStamp whole_seconds(TimeStamp t) {
  return t / NANOSECONDS_PER_SECOND - (t % NANOSECONDS_PER_SECOND < 0 ? 1 : 0);
}

namespace platform {

/// Prepares the process: buffered standard output, no inherited stop-signal
/// handlers. Called once, first thing.
void initialise_process();

/// Runs `body` on a thread with a very large stack, so that deep dependency
/// chains and macro chains cannot overflow it, and waits for it. `body` ends
/// the process itself.
[[noreturn]] void run_with_large_stack(void (*body)());

/// How many processors this process may run on (at least 1).
unsigned processor_count();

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

/// True when `path` names a place whatever the current directory is: it
/// begins with "/" (on Windows also with "\\" or a drive letter, "C:").
bool is_absolute_path(std::string_view path);

/// Makes `path` the current directory; false when it cannot be entered.
bool change_directory(const std::string& path);

/// The current calendar time, in the scale of file times and no finer than
/// the clock that stamps files: a file written after this call never looks
/// older than the time it returned.
TimeStamp current_time();

/// The whole seconds of `t` in local time as "Tue Jan 01 00:00:00 1970"
/// followed by a newline; a time that cannot be converted is shown as its
/// number of seconds and a newline.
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

/// What reading a whole file found.
enum class FileRead { READ, NOT_FOUND, FAILED };

/// Appends the whole text of the file at `path`, read in text mode as
/// TextInput reads, to `text`. Only a missing file (or directory on the way)
/// is NOT_FOUND; one that cannot be opened or read, or a directory, is
/// FAILED, and `text` is then as it was. Safe on several threads at once; a
/// named pipe without a writer reads as empty.
FileRead read_whole_file(const std::string& path, std::string& text);

/// Gives the calling thread a table of open files of its own, so that
/// threads that open and close many files do not wait for one another's;
/// nothing where the system shares no such table or refuses.
void use_own_file_table();

/// Creates or empties the file at `path` and writes `text` to it, each line
/// feed as the system's line end (a carriage return and a line feed on
/// Windows). False when it cannot be opened, written or closed; a
/// file that was opened but not written whole is removed. A named pipe
/// without a reader fails to open instead of being waited for.
bool write_text_file(const std::string& path, std::string_view text);

/// Appends `text` to the existing file at `path` in one write, so that
/// appends of several processes never interleave. False when there is no
/// such file or it cannot be written whole.
bool append_to_existing_file(const std::string& path, std::string_view text);

/// Gives the file at `from` the name `to` in one step, replacing a file
/// of that name; false when it cannot.
bool rename_file(const std::string& from, const std::string& to);

/// An open file handed to a child program as one of its standard streams.
/// Closed when it goes out of scope; tolven's own streams never move. An
/// output file may hold two descriptors: the child's, to write, and
/// tolven's own, to read what was written; with tolven's alone, the child
/// opens the file (an empty one) anew to write.
class ChildStream {
 public:
  ChildStream() = default;
  explicit ChildStream(int descriptor) : descriptor_(descriptor) {}
  ChildStream(int descriptor, int reader)
      : descriptor_(descriptor), reader_(reader) {}
  ChildStream(ChildStream&& other) noexcept;
  ChildStream& operator=(ChildStream&& other) noexcept;
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;
  ~ChildStream();
  bool is_open() const { return descriptor_ >= 0 || reader_ >= 0; }
  /// What the child gets; -1 once the child end was closed, or when the
  /// child opens tolven's file anew.
  int descriptor() const { return descriptor_; }
  /// What tolven reads an output file from.
  int reader() const { return reader_ >= 0 ? reader_ : descriptor_; }
  /// True when tolven reads from a descriptor of its own.
  bool has_own_reader() const { return reader_ >= 0; }
  /// Once the child has started, an output file with a reader of its own
  /// keeps only that: the child's copies are then the last for writing.
  void close_child_end();
  /// Hands over tolven's own reader; the stream keeps nothing of it.
  int release_reader();

 private:
  static void close_descriptor(int descriptor);  ///< once per backend
  int descriptor_ = -1;
  int reader_ = -1;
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
  bool nested_run = false;  ///< the jobserver's descriptors stay open in it
};

/// How a child program ended, as the system tells it; what that means for
/// the run is the caller's to decide; wait_for_child reports it.
/// A system without signals reports an end by Ctrl-C as KILLED by
/// interrupt_signal().
struct ProgramEnd {
  enum Kind {
    EXITED,       ///< it ended by itself with `exit_code`
    KILLED,       ///< the signal `signal_number` ended it
    NOT_STARTED,  ///< not found, not executable, or the system refused it
  };
  Kind kind = NOT_STARTED;
  std::uint32_t exit_code = 0;  ///< 0-255 on POSIX; all 32 bits on Windows
  int signal_number = 0;
  int error = 0;  ///< NOT_STARTED by the system: its error number, else 0
};

/// True when the system error number `error` says that it ran out of
/// processes or descriptors (EAGAIN, EMFILE, ENFILE): what failed may
/// succeed once a running child has ended.
bool out_of_resources(int error);

/// The system's words for the error number `error`, such as "No such file
/// or directory".
std::string error_text(int error);

/// The words that run `command_line` through the command interpreter:
/// COMSPEC when it is set and can be found, else /bin/sh, then "-c" and
/// the line (on Windows: COMSPEC, else cmd.exe found along PATH, then "/c"
/// and the line; "cmd.exe" as it is written when neither is found).
std::vector<std::string> interpreter_words(const std::string& command_line);

/// From now on SIGINT, SIGQUIT, SIGTERM and SIGHUP are caught and passed on
/// to every child that runs; a program is not started once one was caught.
void catch_stop_signals();

/// The stop signal caught since catch_stop_signals, or 0.
int stop_signal_caught();

/// Gives the stop signals their default action again.
void release_stop_signals();

/// The number of SIGINT.
int interrupt_signal();

/// The conventional name of a stop signal, such as "SIGTERM".
std::string signal_name(int signal_number);

// ---- children started without waiting, for parallel jobs ----

/// A child started without waiting; NO_CHILD when none could be started.
using ChildId = long;
constexpr ChildId NO_CHILD = 0;

/// Makes room for `count` children running at once, and the wake-up that
/// a wait for them needs. Called before the first start_child. Returns 0,
/// or the system error number when the wake-up cannot be made (then no
/// wait for children can be done).
int reserve_children(std::size_t count);

/// A child started without waiting, or why none was.
struct ChildStart {
  ChildId child = NO_CHILD;
  int error = 0;  ///< none started: the system's error number; 0 when the
                  ///< program was not found or no start was tried
};

/// Starts the program `words[0]` (searched along PATH when it has no "/";
/// on Windows the current directory first, with ".com" and ".exe" when it
/// has no extension) with `words` as its arguments, the current
/// environment and `streams` (tolven's own where one is not open), without
/// waiting for it. Every program tolven runs is started so, and waited for
/// with wait_for_child.
ChildStart start_child(const std::vector<std::string>& words,
                       const ChildStreams& streams);

/// Starts `command_line` through the command interpreter (the words of
/// interpreter_words) with `streams`, without waiting for it.
ChildStart start_interpreter_child(const std::string& command_line,
                                   const ChildStreams& streams);

/// Asks every child started without waiting to stop, as a stop signal
/// passed on to it would (SIGTERM, to its process group where it leads
/// one; on Windows it is ended). Their ends are waited for as usual.
void stop_started_children();

/// A child that ended, or a jobserver token that was taken instead.
struct ChildEnded {
  ChildId child = NO_CHILD;
  ProgramEnd end;
  bool took_token = false;  ///< no child ended: a token was taken
};

/// Waits until one of the children started without waiting ends, or, with
/// `take_token`, until a jobserver token could be taken, whichever comes
/// first; false when a stop signal was caught first (it has reached every
/// running child already). A caught signal is reported once.
bool wait_for_child(ChildEnded& ended, bool take_token = false);

// ---- the jobserver: job slots shared with nested runs and other makes ----
//
// GNU make's protocol: a pipe holds one byte, a token, for each job that
// may run beyond the one that every make may run without asking. A make
// takes a token before each further job and writes the same byte back when
// that job ends. The pipe's descriptors are open only in nested runs.

/// Creates a jobserver holding `tokens` tokens and joins it. Returns what
/// follows "--jobserver-auth=" in MAKEFLAGS for it ("R,W": blocking pipe
/// descriptors, both 3 or above; on Windows the name of a semaphore), or
/// none when it cannot be made.
std::optional<std::string> create_jobserver(unsigned tokens);

/// Joins the jobserver that a word of MAKEFLAGS names
/// ("--jobserver-auth=R,W", "--jobserver-auth=fifo:PATH",
/// "--jobserver-fds=R,W"; on Windows "--jobserver-auth=NAME"). False when
/// it cannot be used: descriptors that are not open pipes of 3 or above
/// (as when that make did not mark the line as a nested run), no such
/// named pipe or semaphore.
bool join_jobserver(std::string_view word);

/// True once a jobserver was created or joined.
bool jobserver_in_use();

/// Takes a token without waiting; true when one was taken.
bool take_jobserver_token();

/// Gives back the last token taken.
void give_jobserver_token();

/// An output file made for a child, or why none could be made.
struct OutputFile {
  ChildStream file;       ///< open when it was made
  int error = 0;          ///< the system error number when it was not
  std::string directory;  ///< where it was made, or was to be made
};

/// Makes an anonymous temporary file (in TMPDIR, else the system's
/// directory for them) that collects a child's output.
OutputFile create_output_file();

/// Hands what was written to an output file to `take`, from its start, a
/// piece of at most 64 KiB at a time, so that output of any size costs no
/// more memory than a piece; on Windows read as text (a CR-LF as a line
/// feed), as tolven's own streams write it back. `take` is not called for
/// an empty file. Then `file` is closed; an empty file that no process can
/// write into any more may be made again by create_output_file instead of
/// a new one.
void copy_output_file(ChildStream& file, void (*take)(std::string_view piece));

/// True when the standard output is a terminal.
bool output_is_terminal();

/// How many columns the terminal of the standard output has; 0 when that
/// is not known.
unsigned terminal_columns();

/// Writes out what is buffered on the standard output and standard error.
void flush_output();

/// Ends the process with `status` after flushing the standard streams and
/// giving back every jobserver token still held.
[[noreturn]] void end_process(int status);

}  // namespace platform
}  // namespace tolven
