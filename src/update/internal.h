// What the files of the update engine share among themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tolven {

struct Name;
struct DependencyLine;

/// The dependants found newer than their target, in the order met.
using OutOfDateList = std::vector<Name*>;

/// The newest dependant a visit has met so far (a time of 1 before any).
struct Newest {
  TimeStamp time = 1;
  const Name* name = nullptr;
};

/// Whether a target is out of date, and why.
struct Staleness {
  enum Kind {
    UP_TO_DATE,
    NO_FILE,               ///< the target has no file
    OLDER_THAN_DEPENDANT,  ///< `dependant` is newer than the target's file
    DOUBLE_COLON_NEWER,    ///< a double-colon line's dependants are newer
  };
  Kind kind;
  const Name* dependant;  ///< the newest dependant, when one was met
};

/// The state of one visit of a target: where its dependants are walked, and
/// what they were found to be. While jobs run, a visit may meet dependants
/// whose times are not known yet (their jobs run): it keeps them in `met`
/// and takes their times, in the order met, once they are known.
struct Visit {
  Visit(Name* name, bool is_requested);
  Name* target;
  DependencyLine* line;  ///< the line whose dependants are walked
  Dependant* dependant;  ///< the next of them to walk
  Newest newest;
  OutOfDateList out_of_date;
  int command_sets_run = 0;
  bool failed_dependant = false;  ///< under -k: one of them failed
  bool requested;                 ///< asked for by the driver
  bool awaits_own_job = false;    ///< a double-colon line's job runs
  int waits = 0;                  ///< while it waits: for how many names
  std::vector<Name*> met;         ///< dependants whose times are not taken
  std::size_t met_taken = 0;      ///< of `met`, those taken already
  std::uint64_t order = 0;        ///< when it first waited (0: never)
};

/// What the walk's first look at a name found.
enum class Look {
  MADE,           ///< made already: only traced
  BEGUN,          ///< on the path now: its dependants are walked next
  NOT_YET_KNOWN,  ///< no rule and no file, while jobs run that may make it
};

/// Looks at a name met by the walk. A name made already is only traced.
/// Otherwise its time is read and commands are inferred when it has none.
/// A name with neither lines nor a file ends the run with "Don't know how
/// to make NAME", unless `may_wait()` (jobs run that may make its file).
Look begin_visit(Name* target, bool (*may_wait)());

/// Takes the time of a dependant that was made into its target's visit.
void note_dependant(Visit& visit, Name* dependant);

/// Decides whether `target` is out of date against the newest of the
/// dependants walked (for a double-colon target: those of one line). The
/// walk, -q and the explanations all take this one answer.
Staleness decide_out_of_date(const Name* target, const Newest& newest);

/// Defines "@", "?", "<" and "*" for the commands of `target`.
void set_target_macros(Name* target, OutOfDateList& out_of_date);

/// Gives a target without commands the lines of ".DEFAULT", if it has any.
void use_default_lines(Name* target);

/// Clears NAME_INFERRED_SOURCE on every dependant of `target`.
void clear_inferred_marks(Name* target);

/// The current time, in the scale of file times.
TimeStamp current_time();

/// The rule that makes a name of suffix `target_suffix` from one of suffix
/// `source_suffix` (the name of the two joined), when it has lines; else
/// null.
Name* find_inference_rule(std::string_view source_suffix,
                          std::string_view target_suffix);

/// The source that inference looks for: a target's base and a source
/// suffix.
std::string inferred_name(std::string_view base,
                          std::string_view source_suffix);

/// The first dependant of `target`'s first line when its text holds
/// `inferred` (a source named in another directory), else null.
Name* first_dependant_holding(const Name* target, std::string_view inferred);

/// Finds an inference rule for `target` and gives it a dependency line with
/// the inferred source and the rule's commands; true when one was found.
bool infer_rule(Name* target);

/// The inference rule whose commands `line` of `target` holds, when
/// inference gave the target that line; else null.
const Name* inferred_rule_of(const Name* target, const DependencyLine* line);

/// Under -y: writes why `target` is rebuilt (or touched) by the commands of
/// `line` (a double-colon line) or of all its lines, as `staleness` says,
/// and how those commands were found; under -d also that a target is up to
/// date. Says nothing when no command would run.
void explain_decision(Name* target, const DependencyLine* line,
                      const Staleness& staleness);

/// The line that explain_decision writes, or an empty text.
std::string explanation(Name* target, const DependencyLine* line,
                        const Staleness& staleness);

/// A time as seconds with nine decimals.
std::string full_time_text(TimeStamp time);

/// Defines "?", "<" and "*" for the commands of `target`.
void set_automatic_macros(Name* target, OutOfDateList& out_of_date);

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

/// Touch mode's replacement for a target's commands.
void touch_target(Name* name);

/// Writes the debug line of a visited name.
void print_time_stamp(std::string_view text, TimeStamp time);

}  // namespace tolven
