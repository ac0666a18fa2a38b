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

// The status of the first command that failed under -k, or 0.
int first_failure = 0;

// Under -k: a target that depends on one that failed is not remade.
void note_not_remade(Name* target) {
  target->flags |= NAME_FAILED;
  write_output_text(std::string(program_name) + ": '" +
                    restore_dollars(target->text) +
                    "' not remade because of errors\n");
}

void note_failure(Name* target, int status) {
  target->flags |= NAME_FAILED;
  if (first_failure == 0) first_failure = status;
}

// At the end of each line: a double-colon line whose dependants are newer
// runs its own commands.
void end_line(Visit& visit);

}  // namespace

Visit::Visit(Name* name)
    : target(name),
      line(name->lines),
      dependant(name->lines ? name->lines->dependants : nullptr) {}

bool begin_visit(Name* target) {
  if (target->flags & NAME_MADE) {
    trace(target);
    return false;
  }
  if (target->time == 0) read_file_time(target);
  trace(target);
  if (!target->lines_have_commands) infer_rule(target);
  // A header that only dependency files name and that is gone: its
  // objects are rebuilt, and their compiler writes the new list.
  if (!(target->flags & NAME_HAS_LINES) && target->time == 0 &&
      (target->flags & NAME_ONLY_IN_DEPENDENCY_FILES))
    add_dependency_line(target, nullptr, nullptr, false);
  if (!(target->flags & NAME_HAS_LINES) && target->time == 0) {
    // The graph of -g shows such a name rather than stopping at it.
    if (!options.graph)
      fatal_error("Don't know how to make %s",
                  restore_dollars(target->text).c_str());
    target->flags |= NAME_CANNOT_BE_MADE;
  }
  // A name met again while its dependants are walked is a cycle that the
  // check before the walk could not see: one that inference made.
  target->flags |= NAME_ON_PATH;
  return true;
}

Name* take_next_dependant(Visit& visit) {
  Name* dependant = visit.dependant->name;
  visit.dependant = visit.dependant->next;
  // A name met again while its dependants are walked is a cycle that the
  // check before the walk could not see: one that inference made.
  if (dependant->flags & NAME_ON_PATH)
    fatal_error("Circular dependency found involving %s",
                restore_dollars(dependant->text).c_str());
  return dependant;
}

void note_dependant(Visit& visit, Name* dependant) {
  if (dependant->flags & NAME_FAILED) visit.failed_dependant = true;
  if (visit.target->time < dependant->time)
    visit.out_of_date.push_back(dependant);
  if (dependant->time > visit.newest.time)
    visit.newest = {dependant->time, dependant};
}

namespace {

void end_line(Visit& visit) {
  Name* target = visit.target;
  if (options.question || !(target->flags & NAME_DOUBLE_COLON)) return;
  if (visit.failed_dependant) {
    note_not_remade(target);
    visit.failed_dependant = false;
  } else {
    Staleness staleness = decide_out_of_date(target, visit.newest);
    explain_decision(target, visit.line, staleness);
    if (staleness.kind == Staleness::UP_TO_DATE) return;
    if (int status = run_target_commands(target, visit.line, visit.out_of_date))
      note_failure(target, status);
  }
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
  Staleness staleness = decide_out_of_date(target, visit.newest);
  bool out_of_date = staleness.kind != Staleness::UP_TO_DATE;
  if (options.question) {
    clear_inferred_marks(target);
    if (!out_of_date) return 0;
    target->flags |= NAME_OUT_OF_DATE;
    target->time = current_time();
    return 1;
  }
  if (visit.failed_dependant) {
    note_not_remade(target);
  } else if (out_of_date && !(target->flags & NAME_DOUBLE_COLON)) {
    explain_decision(target, nullptr, staleness);
    if (int status = run_target_commands(target, nullptr, visit.out_of_date))
      note_failure(target, status);
    else if (options.recheck_times)
      read_file_time(target);
    else
      target->time = current_time();
  } else if (requested && visit.command_sets_run == 0) {
    write_output_text(std::string(program_name) + ": '" +
                      restore_dollars(target->text) + "' is up to date\n");
  } else if (!(target->flags & NAME_DOUBLE_COLON)) {
    explain_decision(target, nullptr, staleness);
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
      Name* dependant = take_next_dependant(visit);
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

int run_target_commands(Name* target, DependencyLine* line,
                        OutOfDateList& out_of_date) {
  if (options.touch) {
    touch_target(target);
    return 0;
  }
  set_target_macros(target, out_of_date);
  if (line) return interpret_command_set(target, line);
  use_default_lines(target);
  for (DependencyLine* each = target->lines; each; each = each->next)
    if (int status = interpret_command_set(target, each)) return status;
  return 0;
}

void set_target_macros(Name* target, OutOfDateList& out_of_date) {
  define_macro("@", target->text);
  set_automatic_macros(target, out_of_date);
}

void use_default_lines(Name* target) {
  if (target->lines_have_commands) return;
  Name* fallback = find_name(".DEFAULT");
  if (fallback->flags & NAME_HAS_LINES) use_lines_of(target, fallback);
}

int build_failure_status() { return first_failure; }

int make_targets(const std::vector<Name*>& targets) {
  // Parallel jobs only where commands run: -n, -q and -t stay serial.
  if (options.jobs > 1 && options.execute && !options.question &&
      !options.touch) {
    make_targets_in_parallel(targets);
    return 0;
  }
  int result = 0;
  for (Name* target : targets) result |= make_target(target);
  return result;
}

void record_failure(Name* target, int status) { note_failure(target, status); }

void record_not_remade(Name* target) { note_not_remade(target); }

void clear_inferred_marks(Name* target) {
  for (DependencyLine* line = target->lines; line; line = line->next)
    for (Dependant* d = line->dependants; d; d = d->next)
      d->name->flags &= ~NAME_INFERRED_SOURCE;
}

}  // namespace tolven
