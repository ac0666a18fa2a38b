// The makefile reader: the line reader with include files, the conditional
// directives shared with command sets, the parser, the built-in rules and
// the dependency files that compilers write.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tolven {

struct Command;
struct DependencyLine;
struct Name;

// Line kinds handed to handle_conditional.
constexpr int COND_NONE = 0;
constexpr int COND_IF = 1;
constexpr int COND_IFN = 2;
constexpr int COND_ELSE = 3;
constexpr int COND_ENDIF = 4;
constexpr int DIRECTIVE_INCLUDE = 5;

// Conditional state bits.
constexpr int COND_TAKING = 1;
constexpr int COND_SKIPPING = 2;
constexpr int COND_ELSE_SEEN = 4;

constexpr int MAX_CONDITIONAL_DEPTH = 10;
constexpr int MAX_INCLUDE_DEPTH = 3;

/// A line buffer holds this many characters (its newline included).
constexpr std::size_t MAX_LINE = 1023;

// ---- line reader ----

/// Makes `input` level 0 of the input stack; `file_name` is what
/// diagnostics print for it.
void open_makefile(platform::TextInput input, std::string file_name);

/// The same for a makefile given as text (for tests and fuzzing).
void open_makefile_text(std::string text, std::string file_name);

/// Fills `line` with the next logical line (ending in a newline, never blank)
/// and returns true, or returns false once the input has ended.
bool read_line(std::string& line);

/// The line number that diagnostics print, 0 for none.
int current_line_number();

/// The file whose lines are being read (what diagnostics name).
const std::string& current_file_name();

/// Ends the locations of diagnostics once the makefile has been read.
void clear_current_line_number();

/// Empties the input stack (for tests and fuzzing).
void reset_line_reader();

// ---- conditionals ----

/// Performs a conditional directive (returns 1), or tells whether another
/// line lies in a branch not taken (COND_SKIPPING) or not (0). `line` is
/// the whole line, directive character included; a condition is evaluated
/// in it.
int handle_conditional(std::string& line, int kind);

/// 1 when the condition `text` ("NAME = text") holds, else 0.
int evaluate_condition(std::string text);

/// Ends the run when the top-level makefile ends inside a conditional.
void check_conditionals_at_end_of_file();

/// Ends the run when a command set ends inside a conditional.
void check_conditionals_at_end_of_command_set();

/// Closes every conditional (for tests and fuzzing).
void reset_conditionals();

/// The open conditionals of one command set, kept by a job of a parallel
/// build while the command sets of other jobs are interpreted.
struct ConditionalState {
  int depth = 0;
  int states[MAX_CONDITIONAL_DEPTH + 1] = {};
};

/// Puts `state` in place of the open conditionals and returns those.
ConditionalState swap_conditionals(const ConditionalState& state);

// ---- parser ----

/// Marks $* in rule lines while the makefile is read.
inline constexpr std::string_view STAR_MARKER = "\x01\x01";

/// Reads the whole makefile into the macro and name tables.
void parse_makefile();

/// Replaces the first $* (STAR_MARKER) in each dependant of `target` by its
/// base name, in `new_line` (the line just attached with $* in it, or null)
/// and in the earlier lines of `target` that a second $* kept in play.
void replace_star_marker(Name* target, DependencyLine* new_line);

// ---- built-in rules ----

/// Enters the built-in inference rules and the suffix list.
void install_builtin_rules();

// ---- dependency files ----

/// A name in the text of a dependency file: where it starts, how long it is.
struct DependencyName {
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t hash = 0;  ///< std::hash of the name, made where it was read
};

/// One rule line of a dependency file: its names are `target_count`
/// targets followed by `prerequisite_count` prerequisites, from
/// `first_name` on in the file's `names`.
struct DependencyRule {
  int line_number = 0;  ///< the physical line on which it ends
  std::size_t first_name = 0;
  std::size_t target_count = 0;
  std::size_t prerequisite_count = 0;
};

/// The text of dependency files, one after another, and what
/// parse_dependency_file found in them.
struct DependencyFile {
  std::string text;  ///< the files; their names are unescaped in place
  std::vector<DependencyName> names;
  std::vector<DependencyRule> rules;

  /// The name `index` of `names`, as stored (a "$$" is DOLLAR_PLACEHOLDER).
  std::string_view name(std::size_t index) const {
    return std::string_view(text).substr(names[index].start,
                                         names[index].length);
  }
};

/// Parses the text of one dependency file, `file.text` from `start` to its
/// end, in the form that compilers write ("targets: prerequisites",
/// continued by a backslash, "\ " "\#" "$$" escaped, "#" comments, blank
/// lines), adding its names and rule lines. Stops at its first line that is
/// no rule and returns that line's number; 0 when there is none.
int parse_dependency_file(DependencyFile& file, std::size_t start = 0);

/// Collects the dependency files that the dependants of ".DEPFILES" name
/// and marks those that no rule makes, so that no time is read for them.
/// Most are being read already: the parser hands over each ".DEPFILES"
/// line as it reads it.
void name_dependency_files();

/// Reads the dependency files that name_dependency_files collected, those
/// that exist, and gives each target of their rule lines a dependency line
/// without commands. The files are read on several threads and taken in
/// the order ".DEPFILES" names them.
void read_dependency_files();

}  // namespace tolven
