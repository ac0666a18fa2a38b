// The update walk: depth first over the dependants, comparing file times,
// handing the commands of every target found out of date to the schedule
// as a job. It is one walk for every number of jobs: it walks on past a job
// only while a slot is free for another, so with one slot it waits for each
// job before it walks on, which is the serial walk exactly. With more, a
// visit that needs the time of a dependant whose job runs waits aside, and
// the walk goes on below it; the visit is taken up again, as a stack of its
// own, when that job has ended. The walk keeps its own stacks of visits, so
// that a chain of any depth fits in memory rather than in the call stack.
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "exec/exec.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/internal.h"
#include "update/schedule.h"
#include "update/update.h"

namespace tolven {
namespace {

[[gnu::noinline]] void print_trace(const Name* name) {
  print_time_stamp(restore_dollars(name->text), name->time);
}

void trace(const Name* name) {
  if (options.debug) print_trace(name);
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

// ---- the state of the walk ----

// A stack of visits walked depth first. The main stack walks the requested
// targets; a visit taken up again after it waited is the bottom of a stack
// of its own. A stack may be held: it waits, with its top in place, for
// names whose times are not known yet, or until nothing runs.
struct Stack {
  std::uint32_t id = 0;
  std::uint64_t key = 0;  ///< stacks with lower keys are walked first
  std::vector<Visit> path;
  int waits = 0;  ///< while held: for how many names
};

constexpr std::uint32_t MAIN_STACK = 1;
constexpr std::uint64_t MAIN_KEY = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t WAITING_ASIDE =
    std::numeric_limits<std::uint32_t>::max();

// Where a name stands in the walk.
struct NameState {
  std::uint32_t stack = 0;    ///< the stack whose path holds its visit (or
                              ///< WAITING_ASIDE); 0 when none
  bool job = false;           ///< its job is ready or runs
  bool done_waiters = false;  ///< something waits for its time
  bool job_waiters = false;   ///< something waits for its job's end
};

using Waiters = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

struct Walk {
  std::vector<NameState> names;  ///< by name number
  Waiters done_waiters;          ///< by name number: what waits for its time
  Waiters job_waiters;  ///< by name number: what waits for its job's end
  std::unordered_map<std::uint32_t, Visit> aside;  ///< visits that wait
  std::unordered_map<std::uint32_t, Stack> stacks;
  std::set<std::pair<std::uint64_t, std::uint32_t>> walkable;  ///< key, id
  std::vector<std::uint32_t> held_until_quiet;
  std::vector<Name*> requested;
  std::size_t next_requested = 0;
  std::uint64_t changes = 0;  ///< of the walkable stacks, and jobs handed
  std::uint32_t last_id = MAIN_STACK;
  std::uint64_t last_order = 0;
  int result = 0;
};

Walk walk;

// Makes room for the state of names made after the walk began.
[[gnu::noinline]] void grow_states(std::size_t number) {
  walk.names.resize(number + number / 2 + 1);
}

// The state of a name the walk has looked at: look_at makes room for it.
NameState& state_of(const Name* name) { return walk.names[name->number]; }

// A name whose time is not known yet: its visit or its job is under way.
bool pending(const Name* name) {
  const NameState& state = state_of(name);
  return state.stack != 0 || state.job;
}

// Takes the times of the dependants met, in the order met, up to the first
// that is not known yet; true when all are taken.
bool take_met_times(Visit& visit) {
  while (visit.met_taken < visit.met.size() &&
         !pending(visit.met[visit.met_taken]))
    note_dependant(visit, visit.met[visit.met_taken++]);
  if (visit.met_taken < visit.met.size()) return false;
  visit.met.clear();
  visit.met_taken = 0;
  return true;
}

bool take_known_met(Visit& visit) {
  return visit.met.empty() || take_met_times(visit);
}

// Keeps `dependant` among those whose times `visit` takes once known.
[[gnu::noinline]] void keep_met(Visit& visit, Name* dependant) {
  visit.met.push_back(dependant);
}

// `visit` meets `dependant`, whose visit (if it had one) has left the
// path: its time is taken now, unless it is not known yet or a dependant
// met before it waits; then it is kept, to be taken in the order met.
void meet(Visit& visit, Name* dependant) {
  if (visit.met.empty() && !pending(dependant))
    note_dependant(visit, dependant);
  else
    keep_met(visit, dependant);
}

void make_walkable(Stack& stack) {
  walk.walkable.emplace(stack.key, stack.id);
  ++walk.changes;
}

void stop_walking(Stack& stack) {
  walk.walkable.erase({stack.key, stack.id});
  ++walk.changes;
}

void drop_stack(Stack& stack) {
  stop_walking(stack);
  walk.stacks.erase(stack.id);
}

void advance_line(Visit& visit) {
  visit.line = visit.line->next;
  visit.dependant = visit.line ? visit.line->dependants : nullptr;
}

// A visit that waited is taken up again as a stack of its own, walked
// before the stack it came from (it comes first in the serial order).
void take_up(std::uint32_t id) {
  auto found = walk.aside.find(id);
  Stack stack;
  stack.id = id;
  stack.key = found->second.order;
  stack.path.push_back(std::move(found->second));
  walk.aside.erase(found);
  state_of(stack.path.back().target).stack = id;
  Stack& placed = walk.stacks.emplace(id, std::move(stack)).first->second;
  make_walkable(placed);
}

void release(Waiters& waiters, const Name* name) {
  auto found = waiters.find(name->number);
  if (found == waiters.end()) return;
  std::vector<std::uint32_t> ids = std::move(found->second);
  waiters.erase(found);
  for (std::uint32_t id : ids) {
    if (auto visit = walk.aside.find(id); visit != walk.aside.end()) {
      if (--visit->second.waits == 0) take_up(id);
    } else if (auto stack = walk.stacks.find(id); stack != walk.stacks.end()) {
      if (--stack->second.waits == 0) make_walkable(stack->second);
    }
  }
}

// `name`'s time is known now: what waited for it goes on.
void name_known(const Name* name, NameState& state) {
  if (!state.done_waiters) return;
  state.done_waiters = false;
  release(walk.done_waiters, name);
}

// Makes `id` wait until `name`'s time is known.
void wait_for_time(std::uint32_t id, const Name* name) {
  walk.done_waiters[name->number].push_back(id);
  state_of(name).done_waiters = true;
}

// Holds `stack` until `name`'s time is known (or, with `job_only`, until
// its job has ended).
void hold(Stack& stack, const Name* name, bool job_only) {
  if (job_only) {
    walk.job_waiters[name->number].push_back(stack.id);
    state_of(name).job_waiters = true;
  } else {
    wait_for_time(stack.id, name);
  }
  if (stack.waits++ == 0) stop_walking(stack);
}

// The top visit of `stack` waits for the dependants it met. It waits aside,
// and the stack below it walks on; unless its commands would run alone,
// since their directives may change what the walk finds after them.
bool would_run_alone(const Name* target);

void wait_for_met(Stack& stack) {
  Visit& top = stack.path.back();
  if (would_run_alone(top.target)) {
    for (std::size_t i = top.met_taken; i < top.met.size(); ++i)
      if (pending(top.met[i])) hold(stack, top.met[i], false);
    return;
  }
  Visit visit = std::move(top);
  stack.path.pop_back();
  if (visit.order == 0) visit.order = ++walk.last_order;
  std::uint32_t id = ++walk.last_id;
  Name* target = visit.target;
  state_of(target).stack = WAITING_ASIDE;
  for (std::size_t i = visit.met_taken; i < visit.met.size(); ++i) {
    if (!pending(visit.met[i])) continue;
    wait_for_time(id, visit.met[i]);
    ++visit.waits;
  }
  walk.aside.emplace(id, std::move(visit));
  if (!stack.path.empty())
    meet(stack.path.back(), target);
  else if (stack.id != MAIN_STACK)
    drop_stack(stack);
}

// A name that no rule and no file makes, met while jobs run that may make
// its file: the stack waits until nothing runs, then looks again.
void wait_until_quiet(Stack& stack) {
  stop_walking(stack);
  walk.held_until_quiet.push_back(stack.id);
}

// Whether something that runs or is walked may still make a file.
bool files_may_still_appear() {
  return schedule_busy() || walk.walkable.size() > 1;
}

// ---- jobs ----

// Whether the commands of `target` would run alone.
bool would_run_alone(const Name* target) {
  const Name* owner = target;
  if (!target->lines_have_commands) {
    const Name* fallback = look_up_name(".DEFAULT");
    if (fallback && (fallback->flags & NAME_HAS_LINES)) owner = fallback;
  }
  for (const DependencyLine* line = owner->lines; line; line = line->next)
    if (runs_alone(line)) return true;
  return false;
}

bool job_runs_alone(const Job& job) {
  for (const DependencyLine* line = job.line; line;
       line = job.every_line ? line->next : nullptr)
    if (runs_alone(line)) return true;
  return false;
}

// Hands the commands the serial walk would run now for `target` to the
// schedule as a job: those of `line` (a double-colon line), or all of its
// lines, falling back on ".DEFAULT" when none has commands. Touch mode
// touches instead, as a job too. True when the job runs alone.
bool hand_over_job(Name* target, DependencyLine* line,
                   OutOfDateList& out_of_date, std::string preface) {
  auto job = std::make_unique<Job>();
  job->target = target;
  job->preface = std::move(preface);
  if (!options.touch) set_target_macros(target, out_of_date);
  if (!line) {
    if (!options.touch) use_default_lines(target);
    line = target->lines;
    job->every_line = true;
  }
  job->line = line;
  job->next = line ? line->commands : nullptr;
  bool alone = !options.touch && job_runs_alone(*job);
  if (!options.touch) take_job_macros(*job);
  state_of(target).job = true;
  ++walk.changes;
  schedule_job(std::move(job), alone);
  return alone;
}

// A job has ended: its target's time is now (or read again under -c), and
// what waited for it goes on.
void take_job_end(const Job& job, JobStep step) {
  Name* target = job.target;
  if (step == JobStep::FAILED) {
    note_failure(target, job.status);
  } else if (step == JobStep::FINISHED && job.every_line) {
    // A double-colon line's job leaves the target's time as it was.
    if (options.recheck_times)
      read_file_time(target);
    else
      target->time = current_time();
  }
  NameState& state = state_of(target);
  state.job = false;
  bool known = state.stack == 0;
  if (state.job_waiters) {
    state.job_waiters = false;
    release(walk.job_waiters, target);
  }
  if (known) name_known(target, state);
}

void take_ended_jobs() {
  JobStep step;
  while (std::unique_ptr<Job> job = take_ended_job(step))
    take_job_end(*job, step);
}

// Touch mode's runner: each job is a touch, done at once.
JobStep touch_job(Job& job) {
  write_output_text(job.preface);
  touch_target(job.target);
  return JobStep::FINISHED;
}

const JobRunner TOUCH_RUNNER = {
    [] { return true; }, touch_job, [](bool) { return JobEnd{}; },
    [] { return 0; },    [] {},     [](int) {},
};

const JobRunner PROCESS_RUNNER = {
    can_start_job,        start_job,     wait_for_job_end, stop_signal_of_jobs,
    give_back_free_slots, stop_all_jobs,
};

// ---- the steps of the walk ----

// Ends a visit that is done: its name's time is known once its job ends.
// The visit below meets it.
void pop_visit(Stack& stack) {
  Name* target = stack.path.back().target;
  stack.path.pop_back();
  NameState& state = state_of(target);
  state.stack = 0;
  bool known = !state.job;
  if (known) name_known(target, state);
  if (stack.path.empty()) return;
  Visit& below = stack.path.back();
  if (known && below.met.empty())
    note_dependant(below, target);
  else
    keep_met(below, target);
}

// Looks at `name`, met by `stack`: a name already on its path is a cycle
// that the check before the walk could not see (one that inference made);
// one under way elsewhere is waited for.
Look look_at(Stack& stack, Name* name) {
  // A name made already is on no path: its visit ended when it was made.
  if (!(name->flags & NAME_MADE)) {
    if (name->number >= walk.names.size()) grow_states(name->number);
    std::uint32_t on = state_of(name).stack;
    if (on == stack.id)
      fatal_error("Circular dependency found involving %s",
                  restore_dollars(name->text).c_str());
    if (on != 0) {
      trace(name);
      return Look::MADE;
    }
  }
  Look look = begin_visit(name, files_may_still_appear);
  if (look == Look::BEGUN) state_of(name).stack = stack.id;
  return look;
}

// Walks the dependants of the line up to the first whose visit begins.
// Those made already are met within the step: meeting one changes nothing
// that the walk or the schedule waits on.
void walk_dependants(Stack& stack) {
  Visit& visit = stack.path.back();
  do {
    Name* dependant = visit.dependant->name;
    Look look = look_at(stack, dependant);
    if (look == Look::NOT_YET_KNOWN) {
      wait_until_quiet(stack);
      return;
    }
    visit.dependant = visit.dependant->next;
    if (look == Look::BEGUN) {
      // `visit` meets it when its visit leaves the path.
      stack.path.emplace_back(dependant, false);  // `visit` is not used again
      return;
    }
    meet(visit, dependant);
  } while (visit.dependant);
}

// At the end of each line: a double-colon line whose dependants are newer
// runs its own commands, and the walk goes on once they ended.
void end_line(Stack& stack) {
  Visit& visit = stack.path.back();
  Name* target = visit.target;
  if (options.question || !(target->flags & NAME_DOUBLE_COLON)) {
    advance_line(visit);
    return;
  }
  if (!take_known_met(visit)) {
    wait_for_met(stack);
    return;
  }
  bool handed = false;
  if (visit.failed_dependant) {
    note_not_remade(target);
    visit.failed_dependant = false;
  } else {
    Staleness staleness = decide_out_of_date(target, visit.newest);
    std::string why = explanation(target, visit.line, staleness);
    if (staleness.kind == Staleness::UP_TO_DATE) {
      write_output_text(why);
      advance_line(visit);
      return;
    }
    hand_over_job(target, visit.line, visit.out_of_date, std::move(why));
    handed = true;
  }
  visit.newest = Newest{};
  visit.out_of_date.clear();
  ++visit.command_sets_run;
  if (!handed) {
    advance_line(visit);
    return;
  }
  visit.awaits_own_job = true;
  hold(stack, target, true);
}

// -q: a target out of date counts as made now, and makes the run's status
// 1 when it was requested.
void finish_question(Stack& stack, bool out_of_date) {
  Visit& visit = stack.path.back();
  Name* target = visit.target;
  clear_inferred_marks(target);
  if (out_of_date) {
    target->flags |= NAME_OUT_OF_DATE;
    target->time = current_time();
    if (visit.requested) walk.result = 1;
  }
  pop_visit(stack);
}

// Hands the commands of a target found out of date to the schedule, with
// the explanation of -y; true when its job runs alone.
[[gnu::noinline]] bool hand_over_out_of_date(Visit& visit,
                                             const Staleness& staleness) {
  std::string why = explanation(visit.target, nullptr, staleness);
  return hand_over_job(visit.target, nullptr, visit.out_of_date,
                       std::move(why));
}

// The report for a requested target that needed nothing.
[[gnu::noinline]] void say_up_to_date(const Name* target) {
  write_output_text(std::string(program_name) + ": '" +
                    restore_dollars(target->text) + "' is up to date\n");
}

// Every dependant was walked: the target is made, and its commands run
// when it is out of date.
void finish_visit(Stack& stack) {
  Visit& visit = stack.path.back();
  Name* target = visit.target;
  if (!take_known_met(visit)) {
    wait_for_met(stack);
    return;
  }
  target->flags |= NAME_MADE;
  Staleness staleness = decide_out_of_date(target, visit.newest);
  bool out_of_date = staleness.kind != Staleness::UP_TO_DATE;
  bool alone = false;
  if (options.question) {
    finish_question(stack, out_of_date);
    return;
  }
  if (visit.failed_dependant) {
    note_not_remade(target);
  } else if (out_of_date && !(target->flags & NAME_DOUBLE_COLON)) {
    alone = hand_over_out_of_date(visit, staleness);
  } else if (visit.requested && visit.command_sets_run == 0) {
    say_up_to_date(target);
  } else if (!(target->flags & NAME_DOUBLE_COLON)) {
    if (options.explain) explain_decision(target, nullptr, staleness);
  }
  clear_inferred_marks(target);
  pop_visit(stack);
  // The walk goes no further than a job that runs alone until it ended.
  if (alone && (!stack.path.empty() || stack.id == MAIN_STACK))
    hold(stack, target, false);
  else if (stack.path.empty() && stack.id != MAIN_STACK)
    drop_stack(stack);
}

// The main stack takes the requested targets one after another.
void begin_requested(Stack& stack) {
  if (walk.next_requested == walk.requested.size()) {
    drop_stack(stack);
    return;
  }
  Name* target = walk.requested[walk.next_requested];
  Look look = look_at(stack, target);
  if (look == Look::NOT_YET_KNOWN) {
    wait_until_quiet(stack);
    return;
  }
  ++walk.next_requested;
  if (look == Look::BEGUN) stack.path.emplace_back(target, true);
}

void step(Stack& stack) {
  if (stack.path.empty()) {
    begin_requested(stack);
    return;
  }
  Visit& visit = stack.path.back();
  take_known_met(visit);
  if (visit.awaits_own_job) {
    visit.awaits_own_job = false;
    advance_line(visit);
  } else if (visit.dependant) {
    walk_dependants(stack);
  } else if (visit.line) {
    end_line(stack);
  } else {
    finish_visit(stack);
  }
}

// Whether stack `id` is walked on after a step: it is still the first
// walkable stack and a slot is free. Only a change of the walkable stacks
// or a job handed over can change the answer, so it is asked again only
// when `seen` is not the count of those changes.
bool walks_on(std::uint32_t id, std::uint64_t& seen) {
  if (seen == walk.changes) return true;
  seen = walk.changes;
  return !walk.walkable.empty() && walk.walkable.begin()->second == id &&
         may_walk_on();
}

// Walks the first walkable stack for as long as it stays first and a slot
// is free (asked after the first step). A fatal error the walk meets stops
// the run at this place.
void walk_first_stack() {
  std::uint32_t id = walk.walkable.begin()->second;
  Stack& stack = walk.stacks.at(id);
  std::uint64_t seen = walk.changes - 1;
  try {
    FatalErrorsDeferred deferred;
    do {
      step(stack);
    } while (walks_on(id, seen));
  } catch (const DeferredFatalError& error) {
    stop_for_walk_error(error);
    if (walk.stacks.contains(id)) drop_stack(stack);
  }
}

// Nothing is walkable and nothing runs: the stacks that waited for quiet
// look again; visits that wait only for each other are a cycle that
// inference made.
bool walk_on_when_quiet() {
  if (!walk.held_until_quiet.empty()) {
    for (std::uint32_t id : walk.held_until_quiet)
      if (auto stack = walk.stacks.find(id); stack != walk.stacks.end())
        make_walkable(stack->second);
    walk.held_until_quiet.clear();
    return true;
  }
  const Visit* first = nullptr;
  for (const auto& [id, visit] : walk.aside)
    if (!first || visit.order < first->order) first = &visit;
  if (!first) {
    for (const auto& [id, stack] : walk.stacks)
      if (!stack.path.empty()) first = &stack.path.back();
  }
  if (first)
    fatal_error("Circular dependency found involving %s",
                restore_dollars(first->target->text).c_str());
  return false;
}

int run_walk(const std::vector<Name*>& targets) {
  walk = Walk{};
  walk.names.resize(name_count());
  walk.requested = targets;
  Stack main;
  main.id = MAIN_STACK;
  main.key = MAIN_KEY;
  make_walkable(walk.stacks.emplace(MAIN_STACK, std::move(main)).first->second);
  bool run = !options.question && !options.touch;
  start_schedule(run ? PROCESS_RUNNER : TOUCH_RUNNER);
  for (;;) {
    take_ended_jobs();
    if (schedule_stop() != Stop::NONE) {
      if (!wait_for_next_event(false, false)) end_stopped_run();
      continue;
    }
    bool walkable = !walk.walkable.empty();
    if (walkable && may_walk_on()) {
      walk_first_stack();
      continue;
    }
    if (wait_for_next_event(!walkable, walkable)) continue;
    if (walkable) {
      walk_first_stack();
      continue;
    }
    if (!walk_on_when_quiet()) break;
  }
  take_ended_jobs();
  return walk.result;
}

}  // namespace

Visit::Visit(Name* name, bool is_requested)
    : target(name),
      line(name->lines),
      dependant(name->lines ? name->lines->dependants : nullptr),
      requested(is_requested) {}

Look begin_visit(Name* target, bool (*may_wait)()) {
  if (target->flags & NAME_MADE) {
    trace(target);
    return Look::MADE;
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
    if (may_wait()) return Look::NOT_YET_KNOWN;
    // The graph of -g shows such a name rather than stopping at it.
    if (!options.graph)
      fatal_error("Don't know how to make %s",
                  restore_dollars(target->text).c_str());
    target->flags |= NAME_CANNOT_BE_MADE;
  }
  return Look::BEGUN;
}

void note_dependant(Visit& visit, Name* dependant) {
  if (dependant->flags & NAME_FAILED) visit.failed_dependant = true;
  if (visit.target->time < dependant->time)
    visit.out_of_date.push_back(dependant);
  if (dependant->time > visit.newest.time)
    visit.newest = {dependant->time, dependant};
}

Staleness decide_out_of_date(const Name* target, const Newest& newest) {
  if (target->time >= newest.time) return {Staleness::UP_TO_DATE, nullptr};
  if (target->time == 0) return {Staleness::NO_FILE, newest.name};
  return {(target->flags & NAME_DOUBLE_COLON) ? Staleness::DOUBLE_COLON_NEWER
                                              : Staleness::OLDER_THAN_DEPENDANT,
          newest.name};
}

unsigned job_slots() {
  // Parallel jobs only where commands run: -n, -q and -t are serial.
  if (options.execute && !options.question && !options.touch)
    return options.jobs;
  return 1;
}

int make_target(Name* root) { return make_targets({root}); }

int make_targets(const std::vector<Name*>& targets) {
  if (!options.question && !options.touch) start_runner(job_slots());
  return run_walk(targets);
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

void clear_inferred_marks(Name* target) {
  for (DependencyLine* line = target->lines; line; line = line->next)
    for (Dependant* d = line->dependants; d; d = d->next)
      d->name->flags &= ~NAME_INFERRED_SOURCE;
}

}  // namespace tolven
