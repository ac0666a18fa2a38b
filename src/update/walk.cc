// The update walk: depth first over the dependants, comparing file times,
// running the commands of every target found out of date.
#include <string>

#include "driver/driver.h"
#include "exec/exec.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/update.h"

namespace tolven {
namespace {

void trace(const Name* name) {
  if (options.debug) print_time_stamp(restore_dollars(name->text), name->time);
}

// The state of one visit of a target.
struct Visit {
  TimeStamp newest = 1;
  OutOfDateList out_of_date;
  int command_sets_run = 0;
};

// Walks every dependant of `target` in order, collecting the newer ones;
// a double-colon line whose dependants are newer runs its own commands.
void walk_dependants(Name* target, int depth, Visit& visit) {
  // A name met again while its dependants are walked is a cycle that the
  // check before the walk could not see: one that inference made.
  target->flags |= NAME_ON_PATH;
  for (DependencyLine* line = target->lines; line; line = line->next) {
    for (Dependant* d = line->dependants; d; d = d->next) {
      Name* dependant = d->name;
      if (dependant->flags & NAME_ON_PATH)
        fatal_error("Circular dependency found involving %s",
                    restore_dollars(dependant->text).c_str());
      make_target(dependant, depth + 1);
      if (target->time < dependant->time)
        visit.out_of_date.push_back(dependant);
      if (dependant->time > visit.newest) visit.newest = dependant->time;
    }
    if (!options.question && (target->flags & NAME_DOUBLE_COLON) &&
        target->time < visit.newest) {
      run_target_commands(target, line, visit.out_of_date);
      visit.newest = 1;
      visit.out_of_date.clear();
      ++visit.command_sets_run;
    }
  }
  target->flags &= ~NAME_ON_PATH;
}

}  // namespace

int make_target(Name* target, int depth) {
  if (target->flags & NAME_MADE) {
    trace(target);
    return 0;
  }
  if (target->time == 0) read_file_time(target);
  trace(target);
  if (!target->lines_have_commands) infer_rule(target);
  if (!(target->flags & NAME_HAS_LINES) && target->time == 0)
    fatal_error("Don't know how to make %s",
                restore_dollars(target->text).c_str());

  Visit visit;
  walk_dependants(target, depth, visit);
  target->flags |= NAME_MADE;

  bool out_of_date = target->time < visit.newest;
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
  } else if (depth == 0 && visit.command_sets_run == 0) {
    write_output_text(std::string(program_name) + ": '" +
                      restore_dollars(target->text) + "' is up to date\n");
  }
  clear_inferred_marks(target);
  return 0;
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
