// Command execution: the command-set interpreter, running one command
// directly or through the interpreter, and local input files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolven {

struct Name;
struct DependencyLine;
struct Command;

constexpr int RESULT_NOT_STARTED = -1;
constexpr int RESULT_INTERRUPTED = 4;
constexpr int RESULT_REDIRECTION_ERROR = 999;

constexpr int DIRECTIVE_SET = 5;
constexpr int DIRECTIVE_EXIT = 6;
constexpr int DIRECTIVE_STAT = 7;

constexpr std::size_t MAX_COMMAND_ARGUMENTS = 63;
constexpr std::size_t MAX_REDIRECTION_NAME = 63;

/// Runs the commands of `line` for `target`: directives, echo, run, and the
/// handling of failures (which end the run unless ignored).
void interpret_command_set(Name* target, DependencyLine* line);

/// 1 when the first word of `text` is one of the interpreter's own commands
/// and is followed by a blank, else 0.
int needs_interpreter(std::string_view text);

/// One redirection of a direct command, in the order found.
struct Redirection {
  int stream;        ///< 0 input, 1 output, 2 error
  char mode;         ///< 'r', 'w' or 'a'
  std::string name;  ///< at most MAX_REDIRECTION_NAME characters; may be empty
};

/// A direct command taken apart: its redirections and its words.
struct CommandParts {
  std::vector<Redirection> redirections;  ///< input, error, output order
  std::vector<std::string> words;         ///< at most MAX_COMMAND_ARGUMENTS
};

/// Takes the redirections out of `text` and splits the rest into words.
CommandParts split_command(std::string text);

/// Runs an expanded command line whose prefixes are gone; returns 0, the
/// program's status, RESULT_NOT_STARTED or RESULT_REDIRECTION_ERROR. A
/// status may be wider than 8 bits (Windows' exit codes have 32).
std::int64_t run_command(std::string_view text, bool use_interpreter);

/// Collects the local input lines that follow a command containing "$-";
/// `line` is the command line as read, and receives the lines read after it.
void read_local_input(Command* command, std::string& line);

/// Writes the local input file of `command`, if it has one.
void write_local_input_file(const Command* command);

/// Deletes the local input file written last, if one was written.
void remove_local_input_file();

/// The local input file name used when the macro "-" gives none.
inline constexpr const char* DEFAULT_LOCAL_INPUT_FILE = "TEMP_LIF.TMP";

}  // namespace tolven
