// The name table: targets, dependants, their dependency lines, commands and
// local input lines, with the rule checks and the circular-dependency check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tolven {

struct DependencyLine;
struct Dependant;
struct Command;
struct LocalInputLine;

constexpr std::uint8_t NAME_ON_PATH = 0x01;
constexpr std::uint8_t NAME_MADE = 0x02;
constexpr std::uint8_t NAME_HAS_LINES = 0x04;
constexpr std::uint8_t NAME_PRECIOUS = 0x08;
constexpr std::uint8_t NAME_INFERRED_SOURCE = 0x10;
constexpr std::uint8_t NAME_DOUBLE_COLON = 0x20;
constexpr std::uint8_t NAME_FAILED = 0x80;  ///< under -k: not made, by errors
/// "%stat" made a name that was made already be walked again (0x40 is the
/// name table's own mark of the cycle check).
constexpr std::uint16_t NAME_ASKED_AGAIN = 0x100;
/// Found out of date by the walk of -q (and of -g).
constexpr std::uint16_t NAME_OUT_OF_DATE = 0x200;
/// Under -g: neither a file nor a rule to make it was found.
constexpr std::uint16_t NAME_CANNOT_BE_MADE = 0x400;
/// Named by dependency files only, never by the makefile: when it has
/// neither file nor rule (a header deleted since the last build), it is
/// given an empty dependency line instead of stopping the run.
constexpr std::uint16_t NAME_ONLY_IN_DEPENDENCY_FILES = 0x800;
/// A dependency file that ".DEPFILES" names and no rule makes (a line
/// attached to it takes the mark away): its time is not read ahead of the
/// walk, which has no need of it.
constexpr std::uint16_t NAME_DEPENDENCY_FILE = 0x1000;

/// One target, dependant or special name; a node of the name table.
struct Name {
  Name* next = nullptr;             ///< next Name in creation order
  std::string_view text;            ///< the name as given (owned by the table)
  DependencyLine* lines = nullptr;  ///< dependency lines in the order attached
  TimeStamp time = 0;               ///< file time; 0 when none is known
  std::uint16_t flags = 0;
  // An index beside `lines`, kept by the operations below: whether any line
  // has commands, and the last line, so that attaching a line costs O(1).
  bool lines_have_commands = false;
  std::uint32_t number = 0;  ///< place in creation order, from 0
  DependencyLine* last_line = nullptr;
};

/// One rule line attached to one target. The dependant and command lists may
/// be shared with the other targets of the same rule line.
struct DependencyLine {
  DependencyLine* next = nullptr;
  Dependant* dependants = nullptr;
  Command* commands = nullptr;
  bool from_dependency_file = false;  ///< its dependants are not in "$?"
};

/// A reference to a Name from a dependant list.
struct Dependant {
  Dependant* next = nullptr;
  Name* name = nullptr;
};

/// A command line, without leading white space and final newline.
struct Command {
  Command* next = nullptr;
  LocalInputLine* local_input = nullptr;
  std::string text;
};

/// One line of a local input file, as read (never empty).
struct LocalInputLine {
  LocalInputLine* next = nullptr;
  std::string text;
};

/// The Name whose text equals `text`, created at the tail of the table when
/// there is none. Never returns null.
Name* find_name(std::string_view text);

/// The same, given `hash`, the std::hash of `text` made elsewhere (on
/// another thread, say).
Name* find_name(std::string_view text, std::size_t hash);

/// The Name whose text equals `text`, or null; creates nothing.
Name* look_up_name(std::string_view text);

/// The same, given `hash`, the std::hash of `text`. Safe on several threads
/// at once while no thread creates or removes a name.
Name* look_up_name(std::string_view text, std::size_t hash);

/// Removes `name`, the Name created last, from the table again; it must
/// have no lines, no flags and no time, and nothing may refer to it.
void forget_newest_name(Name* name);

/// How many Names the table holds.
std::size_t name_count();

/// A count that grows whenever a Name is made or forgotten or the table is
/// emptied: while it stays the same, a text looked up finds the same Name,
/// or none, as before.
std::uint64_t name_table_version();

/// The Name whose `number` is `number` (below name_count()).
Name* name_by_number(std::size_t number);

/// The first Name of the table (creation order), or null.
Name* first_name();

/// Appends a Dependant for `name` at the tail of `list`; returns the head.
Dependant* add_dependant(Name* name, Dependant* list);

/// Appends a Dependant for `name` behind `*tail` and moves `tail` to it; for
/// building a list in one pass. `*tail` is the head slot of an empty list.
void append_dependant(Name* name, Dependant**& tail);

/// Takes the commands from every dependency line of `name`: they never run.
void drop_commands(Name* name);

/// Makes `target` use the very list of dependency lines of `source` (the
/// ".DEFAULT" fallback); nothing is copied.
void use_lines_of(Name* target, const Name* source);

/// Cuts `text` at its last newline and skips leading white space; appends
/// the rest as a Command at the tail of `list` unless nothing remains.
/// `created` receives the new Command or null. Returns the head.
Command* add_command(std::string_view text, Command* list, Command*& created);

/// As add_command, appending behind `*tail` and moving `tail` to the new
/// Command; for building a list in one pass.
void append_command(std::string_view text, Command**& tail, Command*& created);

/// Cuts `text` at its last newline; unless it is then empty, appends it
/// behind `*tail` and moves `tail` to it.
void append_local_input_line(std::string_view text, LocalInputLine**& tail);

/// Attaches a rule line to `name`: clears ".SUFFIXES", replaces the commands
/// of a rule such as ".c.obj", or refuses a second command set or mixed ":"
/// and "::" lines with a fatal error.
void add_dependency_line(Name* name, Dependant* dependants, Command* commands,
                         bool double_colon);

/// Ends the run with "Circular dependency found involving %s" when a cycle
/// is reachable from `root`.
void check_cycles(Name* root);

/// check_cycles on every name, in table order.
void check_all_cycles();

/// Gives every dependant of ".PRECIOUS" the flag NAME_PRECIOUS.
void mark_precious();

/// The main target: the first target of the makefile whose text does not
/// begin with "."; null until the parser sets it.
Name* main_name();
void set_main_name(Name* name);

/// Empties the name table (for tests and fuzzing).
void reset_name_table();

}  // namespace tolven
