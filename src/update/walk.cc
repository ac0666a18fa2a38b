// The update walk: depth first over the dependants, comparing file times,
// running the commands of every target found out of date. The walk keeps
// its own stack of visits, so that a chain of any depth fits in memory
// rather than in the call stack.
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "exec/exec.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/internal.h"
#include "update/update.h"

namespace tolven {
namespace {

void trace(const Name* name) {
  if (options.debug) print_time_stamp(restore_dollars(name->text), name->time);
}

// The state of one visit of a target: where its dependants are walked, and
// what they were found to be.
struct Visit {
  explicit Visit(Name* name)
      : target(name),
        line(name->lines),
        dependant(name->lines ? name->lines->dependants : nullptr) {}
  Name* target;
  DependencyLine* line;  ///< the line whose dependants are walked
  Dependant* dependant;  ///< the next of them to walk
  Newest newest;
  OutOfDateList out_of_date;
  int command_sets_run = 0;
};

// Looks at a name met by the walk. A name made already is only traced;
// false then. Otherwise its time is read, commands are inferred when it has
// none, and it goes on the path: its dependants are walked next.
bool begin_visit(Name* target) {
  if (target->flags & NAME_MADE) {
    trace(target);
    return false;
  }
  if (target->time == 0) read_file_time(target);
  trace(target);
  if (!target->lines_have_commands) infer_rule(target);
  if (!(target->flags & NAME_HAS_LINES) && target->time == 0)
    fatal_error("Don't know how to make %s",
                restore_dollars(target->text).c_str());
  // A name met again while its dependants are walked is a cycle that the
  // check before the walk could not see: one that inference made.
  target->flags |= NAME_ON_PATH;
  return true;
}

// Takes the time of a dependant that was made into its target's visit.
void note_dependant(Visit& visit, Name* dependant) {
  if (visit.target->time < dependant->time)
    visit.out_of_date.push_back(dependant);
  if (dependant->time > visit.newest.time)
    visit.newest = {dependant->time, dependant};
}

// At the end of each line: a double-colon line whose dependants are newer
// runs its own commands.
void end_line(Visit& visit) {
  Name* target = visit.target;
  if (options.question || !(target->flags & NAME_DOUBLE_COLON)) return;
  if (decide_out_of_date(target, visit.newest).kind == Staleness::UP_TO_DATE)
    return;
  run_target_commands(target, visit.line, visit.out_of_date);
  visit.newest = Newest{};
  visit.out_of_date.clear();
  ++visit.command_sets_run;
}

// Ends the visit once every dependant was walked: the target is made, and
// its commands run when it is out of date. Returns 1 under -q for a target
// out of date.
int finish_visit(Visit& visit, bool requested) {
  Name* target = visit.target;
  target->flags &= ~NAME_ON_PATH;
  target->flags |= NAME_MADE;
  bool out_of_date =
      decide_out_of_date(target, visit.newest).kind != Staleness::UP_TO_DATE;
  if (options.question) {
    clear_inferred_marks(target);
    if (!out_of_date) return 0;
    target->time = current_time();
    return 1;
  }
  if (out_of_date && !(target->flags & NAME_DOUBLE_COLON)) {
    run_target_commands(target, nullptr, visit.out_of_date);
    if (options.recheck_times)
      read_file_time(target);
    else
      target->time = current_time();
  } else if (requested && visit.command_sets_run == 0) {
    write_output_text(std::string(program_name) + ": '" +
                      restore_dollars(target->text) + "' is up to date\n");
  }
  clear_inferred_marks(target);
  return 0;
}

}  // namespace

Staleness decide_out_of_date(const Name* target, const Newest& newest) {
  if (target->time >= newest.time) return {Staleness::UP_TO_DATE, nullptr};
  if (target->time == 0) return {Staleness::NO_FILE, newest.name};
  return {(target->flags & NAME_DOUBLE_COLON) ? Staleness::DOUBLE_COLON_NEWER
                                              : Staleness::OLDER_THAN_DEPENDANT,
          newest.name};
}

int make_target(Name* root) {
  if (!begin_visit(root)) return 0;
  std::vector<Visit> path;
  path.emplace_back(root);
  for (;;) {
    Visit& visit = path.back();
    if (visit.dependant) {
      Name* dependant = visit.dependant->name;
      visit.dependant = visit.dependant->next;
      if (dependant->flags & NAME_ON_PATH)
        fatal_error("Circular dependency found involving %s",
                    std::string(dependant->text).c_str());
      if (begin_visit(dependant))
        path.emplace_back(dependant);  // `visit` is not used again here
      else
        note_dependant(visit, dependant);
      continue;
    }
    if (visit.line) {
      end_line(visit);
      visit.line = visit.line->next;
      visit.dependant = visit.line ? visit.line->dependants : nullptr;
      continue;
    }
    int result = finish_visit(visit, path.size() == 1);
    Name* made = visit.target;
    path.pop_back();
    if (path.empty()) return result;
    note_dependant(path.back(), made);
  }
}

void run_target_commands(Name* target, DependencyLine* line,
                         OutOfDateList& out_of_date) {
  if (options.touch) {
    touch_target(target);
    return;
  }
  define_macro("@", target->text);
  set_automatic_macros(target, out_of_date);
  if (line)
    interpret_command_set(target, line);
  else
    run_command_sets(target);
}

void run_command_sets(Name* target) {
  if (!target->lines_have_commands) {
    Name* fallback = find_name(".DEFAULT");
    if (fallback->flags & NAME_HAS_LINES) use_lines_of(target, fallback);
  }
  for (DependencyLine* line = target->lines; line; line = line->next)
    interpret_command_set(target, line);
}

void clear_inferred_marks(Name* target) {
  for (DependencyLine* line = target->lines; line; line = line->next)
    for (Dependant* d = line->dependants; d; d = d->next)
      d->name->flags &= ~NAME_INFERRED_SOURCE;
}

}  // namespace tolven
