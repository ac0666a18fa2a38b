// The update engine: the depth-first update walk, inference through
// ".SUFFIXES" with the automatic macros, file times and touch mode.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tolven {

struct Name;
struct DependencyLine;

/// The dependants found newer than their target, in the order met.
using OutOfDateList = std::vector<Name*>;

/// Brings `target` up to date; returns 1 only under -q for a target that is
/// out of date, else 0.
int make_target(Name* target, int depth);

/// Touches an out-of-date target, or sets its automatic macros and runs its
/// commands: those of `line` (a double-colon line) or, when null, all.
void run_target_commands(Name* target, DependencyLine* line,
                         OutOfDateList& out_of_date);

/// Runs the command set of every line of `target`, falling back on
/// ".DEFAULT" when none has commands.
void run_command_sets(Name* target);

/// Clears NAME_INFERRED_SOURCE on every dependant of `target`.
void clear_inferred_marks(Name* target);

/// The current time, in the scale of file times.
TimeStamp current_time();

/// Finds an inference rule for `target` and gives it a dependency line with
/// the inferred source and the rule's commands; true when one was found.
bool infer_rule(Name* target);

/// Defines "?", "<" and "*" for the commands of `target`.
void set_automatic_macros(Name* target, OutOfDateList& out_of_date);

/// Where the suffix of `text` starts: its last ".", or its end when it has
/// none.
std::size_t find_suffix(std::string_view text);

/// Sets the time of `name` from its file; 0 when there is no file.
void read_file_time(Name* name);

/// Reads the times of every name ahead of the walk, on several threads, so
/// that the walk finds each ready on its first look. Also reads those of the
/// sources that inference will look for.
void prefetch_file_times();

/// Takes the time read ahead for `name`, if there is one still valid.
bool take_time_read_ahead(Name* name, platform::FileTime& found);

/// Takes the time read ahead for the source that inference builds from
/// `target` and `source_suffix`, when the makefile never named it.
bool take_candidate_time_read_ahead(const Name* target,
                                    const Name* source_suffix,
                                    platform::FileTime& found);

/// Sets the time of `name` from what looking at its file found, ending the
/// run with the error when the file could not be looked at.
void set_file_time(Name* name, const platform::FileTime& found);

/// Forgets every time read ahead: from now on files may change under us.
void drop_prefetched_times();

/// Touch mode's replacement for a target's commands.
void touch_target(Name* name);

/// Writes the debug line of a visited name.
void print_time_stamp(std::string_view text, TimeStamp time);

}  // namespace tolven
