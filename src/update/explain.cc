// The explanations of -y: one line for each target whose commands run (or
// are shown), saying why from the walk's one out-of-date decision, and how
// its commands were found.
#include <string>

#include "base/diagnostics.h"
#include "base/options.h"
#include "base/text.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/internal.h"

namespace tolven {
namespace {

std::string quoted(const Name* name) {
  return '\'' + restore_dollars(name->text) + "'";
}

// Both times of a comparison, to the nanosecond.
std::string times_compared(const Name* target, const Name* dependant) {
  return '(' + full_time_text(target->time) + " < " +
         full_time_text(dependant->time) + ")";
}

std::string reason(const Name* target, const Staleness& staleness) {
  std::string why;
  if (target->flags & NAME_ASKED_AGAIN)
    why = "it was asked for again by %stat; ";
  const Name* dependant = staleness.dependant;
  // With no dependant met, only a time before 1970 is older than the
  // walk's start value.
  if (!dependant && staleness.kind != Staleness::UP_TO_DATE &&
      staleness.kind != Staleness::NO_FILE)
    return why + "its file's time (" + full_time_text(target->time) +
           ") is before 1970";
  switch (staleness.kind) {
    case Staleness::UP_TO_DATE: break;
    case Staleness::NO_FILE: why += "it has no file"; break;
    case Staleness::OLDER_THAN_DEPENDANT:
      why += "it is older than " + quoted(dependant) + " " +
             times_compared(target, dependant);
      break;
    case Staleness::DOUBLE_COLON_NEWER:
      why += "its double-colon line has a newer dependant " +
             quoted(dependant) + " " + times_compared(target, dependant);
      break;
  }
  return why;
}

// The line whose commands run for `target`: `line` (a double-colon line),
// else the one of its lines that has commands; null when none has.
const DependencyLine* line_with_commands(const Name* target,
                                         const DependencyLine* line) {
  if (line) return line->commands ? line : nullptr;
  for (const DependencyLine* each = target->lines; each; each = each->next)
    if (each->commands) return each;
  return nullptr;
}

// Where the commands that run for `target` come from; empty when no
// command runs.
std::string commands_origin(const Name* target, const DependencyLine* line) {
  const Name* fallback = look_up_name(".DEFAULT");
  bool default_lines = fallback && fallback->lines &&
                       (target->lines == fallback->lines ||
                        (!line && !target->lines_have_commands &&
                         (fallback->flags & NAME_HAS_LINES)));
  const DependencyLine* commands =
      line_with_commands(default_lines ? fallback : target, line);
  if (!commands) return {};
  if (default_lines) return "commands of .DEFAULT";
  if (const Name* rule = inferred_rule_of(target, commands))
    return "commands by inference from " + quoted(commands->dependants->name) +
           " with rule " + restore_dollars(rule->text);
  return "its own commands";
}

}  // namespace

std::string full_time_text(TimeStamp time) {
  std::string sign;
  if (time < 0) {
    sign = "-";
    time = -time;
  }
  std::string fraction = std::to_string(time % NANOSECONDS_PER_SECOND);
  fraction.insert(0, 9 - fraction.size(), '0');
  return sign + std::to_string(time / NANOSECONDS_PER_SECOND) + "." + fraction;
}

std::string explanation(Name* target, const DependencyLine* line,
                        const Staleness& staleness) {
  if (!options.explain || options.question) return {};
  std::string text = std::string(program_name) + ": " + quoted(target);
  if (staleness.kind == Staleness::UP_TO_DATE) {
    target->flags &= ~NAME_ASKED_AGAIN;
    if (!options.debug) return {};
    return text + (line ? " is up to date: no dependant of this double-colon "
                          "line is newer\n"
                        : " is up to date: no dependant is newer\n");
  }
  std::string why = reason(target, staleness);
  target->flags &= ~NAME_ASKED_AGAIN;
  if (options.touch) return text + " is touched: " + why + "\n";
  std::string origin = commands_origin(target, line);
  if (origin.empty()) return {};
  return text + " is rebuilt: " + why + "; " + origin + "\n";
}

void explain_decision(Name* target, const DependencyLine* line,
                      const Staleness& staleness) {
  if (!options.explain) return;
  std::string text = explanation(target, line, staleness);
  if (!text.empty()) write_output_text(text);
}

}  // namespace tolven
