// What the files of command execution share among themselves: commands
// taken apart, run, and their local input files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "platform/platform.h"

namespace tolven {

struct Command;
struct Name;

constexpr int RESULT_NOT_STARTED = -1;
constexpr int RESULT_INTERRUPTED = 4;
constexpr int RESULT_REDIRECTION_ERROR = 999;

/// What running one command came to. tolven's own outcomes are kinds of
/// their own, apart from a program's exit code, so that no exit code (a
/// Windows program may end with 999, or with -1 as 0xFFFFFFFF) reads as
/// one of them. An exit status of 4 is an interruption, as the dialect
/// has it (a nested run that was interrupted ends so).
struct CommandResult {
  enum Kind { EXITED, NOT_STARTED, REDIRECTION_ERROR, INTERRUPTED };
  Kind kind = EXITED;
  std::uint32_t code = 0;  ///< EXITED: the exit code, or 128+N for signal N
  bool succeeded() const { return kind == EXITED && code == 0; }
};

constexpr int DIRECTIVE_SET = 5;
constexpr int DIRECTIVE_EXIT = 6;
constexpr int DIRECTIVE_STAT = 7;

/// How one command line is run; each starts from the global settings.
struct Switches {
  bool silent = options.silent;
  bool ignore = options.ignore_errors;
  bool execute = options.execute;
  bool use_interpreter = false;
};

/// A command line made ready to run: expanded, its prefixes read.
struct PreparedLine {
  Switches switches;
  std::string line;         ///< without prefixes, continuation joints as blanks
  std::string shown;        ///< its echo line, empty when it is not shown
  bool nested_run = false;  ///< its text as written holds "$(MAKE)"
};

/// Expands the command line `text` and reads its prefixes.
PreparedLine prepare_line(std::string text);

/// Adds the command `prepared` (the line `command`), run or shown for
/// `target`, to the compile database when one is kept and the target is
/// made from a source: a name that the run does not make itself.
void note_database_command(const Name* target, const Command* command,
                           const PreparedLine& prepared);

/// Under parallel jobs on a terminal: a command of the job that makes
/// `target` was started; the status line says so, naming the target.
void progress_command_started(const std::string& target);

/// Under parallel jobs on a terminal: a command ended and its output was
/// written; the status line says so.
void progress_command_finished();

/// The kind of a command line as written: COND_* or DIRECTIVE_*.
int command_kind(const std::string& text);

/// Performs "%set", "%exit" or "%stat" (`kind`); false for any other line.
bool run_directive(const std::string& text, int kind);

/// What a command's result means for its command set.
enum class Verdict { GO_ON, FAILED };

/// Judges the result of a command run with `switches`: 0, and failures
/// that are ignored (reported as such), go on; an interpreter that could
/// not be started ends the run.
Verdict judge_result(Name* target, const CommandResult& result,
                     const Switches& switches);

/// The one-line report of a failed command.
std::string failure_report_for(const CommandResult& result);

/// The exit status for a failed command's result: an exit code too wide
/// for a status (Windows' 0xC0000005, or 999) gives 255; tolven's own
/// results give -1, 999 and 4.
int exit_status_for(const CommandResult& result);

/// Writes `report` and removes the target of a failed command, unless the
/// command never started.
void report_failure(Name* target, const std::string& report,
                    const CommandResult& result);

/// Removes the file of a target whose commands did not end well, unless it
/// is precious, saying so.
void remove_unfinished_target(Name* target);

/// Ends the run for a stop signal caught while commands ran: the report,
/// then the removal of each of `targets`. With `signal_number` 0 the run
/// ends because tolven's own output could not be written (reported when
/// it failed): the removal, and status 1.
[[noreturn]] void stop_for_signal(const std::vector<Name*>& targets,
                                  int signal_number);

/// Ends the run with the fatal error of a command that could not start
/// because the system had no process or descriptor to spare (`refusal`,
/// its error number) while no other command ran whose end would free one.
[[noreturn]] void fail_for_refused_start(int refusal);

/// Ends the run with the fatal error of an output file that could not be
/// made (`made`), while no other command ran whose end would free what it
/// needs.
[[noreturn]] void fail_for_output_file(const platform::OutputFile& made);

/// 1 when the first word of `text` is one of the interpreter's own commands
/// and is followed by a blank, else 0.
int needs_interpreter(std::string_view text);

/// One redirection of a direct command, in the order found.
struct Redirection {
  int stream;        ///< 0 input, 1 output, 2 error
  char mode;         ///< 'r', 'w' or 'a'
  std::string name;  ///< whole, however long; may be empty
};

/// A direct command taken apart: its redirections and its words.
struct CommandParts {
  std::vector<Redirection> redirections;  ///< input, error, output order
  std::vector<std::string> words;         ///< every word of the command
};

/// Takes the redirections out of `text` and splits the rest into words.
CommandParts split_command(std::string text);

/// Starts an expanded command line whose prefixes are gone, without
/// waiting: through the interpreter, or directly with its redirections,
/// with `output` and `error` as the standard streams that no redirection
/// gives (tolven's own when they are not open). Returns the child, or
/// NO_CHILD with its result in `result` (and in `refusal` the error number
/// of a system out of processes or descriptors). A `nested_run` (a
/// "$(MAKE)" line) gets the jobserver's descriptors. An exit code may be
/// wider than 8 bits (Windows' have 32).
platform::ChildId start_command(std::string_view text, bool use_interpreter,
                                bool nested_run, platform::ChildStream& output,
                                platform::ChildStream& error,
                                CommandResult& result, int& refusal);

/// tolven's result for how a command ended: its exit code (all 32 bits),
/// interrupted for SIGINT or the exit status 4, 128+N for another signal
/// N, not started.
CommandResult command_result(const platform::ProgramEnd& end);

/// The name of the local input file of `command` as of now (from the macro
/// "-"); empty when the command has none.
std::string local_input_file_name(const Command* command);

/// The text of the local input file of `command`, its lines expanded as of
/// now.
std::string local_input_text(const Command* command);

/// Writes the local input file of `command` under `name`, its lines
/// expanded as of now; ends the run when it cannot be written.
void write_local_input_file(const Command* command, const std::string& name);

/// Deletes the local input file `name`; nothing when it is empty.
void remove_local_input_file(const std::string& name);

}  // namespace tolven
