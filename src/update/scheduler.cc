// The walk with parallel jobs. One thread keeps all of tolven's state: the
// walk finds the jobs in the serial walk's order and goes on walking while
// commands run; a visit that needs the time of a dependant whose job runs
// is set aside and taken up again when that job ends. Ready jobs start
// while a slot is free, the earliest in serial order first.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "exec/exec.h"
#include "platform/platform.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/internal.h"
#include "update/update.h"

namespace tolven {
namespace {

// A visit in the parallel walk: the serial walk's visit, with the names it
// met in order (their times are taken once none of them is waited for).
struct Frame {
  explicit Frame(Name* name, bool is_requested)
      : visit(name), requested(is_requested) {}
  Visit visit;
  std::vector<Name*> met;  ///< dependants met since the last decision
  bool requested;
  bool awaits_own_job = false;  ///< a double-colon line's job runs
};

// A stack of visits walked depth first. The main walker walks the
// requested targets; a visit set aside becomes a walker of its own.
struct Walker {
  std::vector<Frame> frames;
};

struct JobEntry {
  std::unique_ptr<Job> job;
  std::size_t serial = 0;
  bool started = false;  ///< at least one command started
};

// What the run is doing about failures and signals.
enum class Stopping { NO, FAILURE, SIGNAL, FATAL };

struct Scheduler {
  std::vector<std::uint8_t> pending;  ///< by name number: WAITING_* bits
  std::deque<Name*> requested;        ///< requested targets not yet walked
  Walker main;
  std::vector<Walker> set_aside;  ///< walkers waiting for a dependant
  std::vector<Walker> runnable;   ///< walkers that may walk on
  std::optional<Walker> barrier;  ///< a walker whose job runs alone
  bool main_held = false;         ///< the main walker waits as a whole
  std::size_t barrier_serial = 0;
  std::vector<JobEntry> ready;    ///< decided, waiting for a slot
  std::vector<JobEntry> running;  ///< a command runs, or waits its turn
  std::size_t next_serial = 0;
  std::size_t slots = 1;     ///< jobs that may run now
  bool jobserver = false;    ///< slots beyond the first are tokens
  bool wants_token = false;  ///< a ready job waits for a slot
  Stopping stopping = Stopping::NO;
  int failure_status = 0;
  int signal_number = 0;
  std::optional<DeferredFatalError> fatal;
  std::size_t fatal_serial = 0;  ///< jobs before it still run
  bool signals_caught = false;
};

Scheduler* scheduler = nullptr;

// Why a name is waited for: its visit was set aside, or its job is ready
// or runs.
constexpr std::uint8_t WAITING_VISIT = 1;
constexpr std::uint8_t WAITING_JOB = 2;

std::uint8_t waiting_bits(const Name* name) {
  return name->number < scheduler->pending.size()
             ? scheduler->pending[name->number]
             : 0;
}

bool is_pending(const Name* name) { return waiting_bits(name) != 0; }

void set_pending(const Name* name, std::uint8_t bit, bool on) {
  if (name->number >= scheduler->pending.size())
    scheduler->pending.resize(name->number + 1024, 0);
  std::uint8_t& bits = scheduler->pending[name->number];
  bits = static_cast<std::uint8_t>(on ? bits | bit : bits & ~bit);
}

// ---- decisions ----

// Takes the times of the dependants met into the visit, in the order met;
// false while one of them is still waited for.
bool take_met_dependants(Frame& frame) {
  for (Name* name : frame.met)
    if (is_pending(name)) return false;
  for (Name* name : frame.met) note_dependant(frame.visit, name);
  frame.met.clear();
  return true;
}

// Makes a job of the commands the serial walk would run now for `target`:
// those of `line`, or all of its lines.
JobEntry make_job(Name* target, DependencyLine* line, OutOfDateList& newer) {
  JobEntry entry;
  entry.job = std::make_unique<Job>();
  Job& job = *entry.job;
  job.target = target;
  set_target_macros(target, newer);
  if (!line) {
    use_default_lines(target);
    line = target->lines;
    job.every_line = true;
  }
  job.line = line;
  job.next = line ? line->commands : nullptr;
  take_job_macros(job);
  entry.serial = scheduler->next_serial++;
  return entry;
}

bool job_runs_alone(const Job& job) {
  for (const DependencyLine* line = job.line; line;
       line = job.every_line ? line->next : nullptr)
    if (runs_alone(line)) return true;
  return false;
}

// ---- the walk ----

enum class Step { GO_ON, SET_ASIDE, HOLD, BARRIER, DONE };

// Whether the commands of `target` would run alone: then the walk may not
// go past it while it waits, since its directives may change what the walk
// finds after it.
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

// Hands the job of a frame's target to the scheduler: the target is
// waited for until the job ends. A job that must run alone stops the
// walker until every earlier job has ended.
Step hand_over(Frame& frame, JobEntry entry) {
  set_pending(frame.visit.target, WAITING_JOB, true);
  if (job_runs_alone(*entry.job)) {
    scheduler->barrier_serial = entry.serial;
    scheduler->ready.push_back(std::move(entry));
    return Step::BARRIER;
  }
  scheduler->ready.push_back(std::move(entry));
  return Step::GO_ON;
}

// A double-colon line is done: its dependants are all known.
Step end_line(Frame& frame) {
  Visit& visit = frame.visit;
  Name* target = visit.target;
  if (!(target->flags & NAME_DOUBLE_COLON)) return Step::GO_ON;
  if (!take_met_dependants(frame)) return Step::SET_ASIDE;
  Staleness staleness = decide_out_of_date(target, visit.newest);
  std::string why;
  if (!visit.failed_dependant) why = explanation(target, visit.line, staleness);
  if (!visit.failed_dependant && staleness.kind == Staleness::UP_TO_DATE) {
    write_output_text(why);
    return Step::GO_ON;
  }
  ++visit.command_sets_run;
  if (visit.failed_dependant) {
    record_not_remade(target);
    visit.failed_dependant = false;
    visit.newest = Newest{};
    visit.out_of_date.clear();
    return Step::GO_ON;
  }
  JobEntry entry = make_job(target, visit.line, visit.out_of_date);
  entry.job->preface = std::move(why);
  visit.newest = Newest{};
  visit.out_of_date.clear();
  frame.awaits_own_job = true;
  Step step = hand_over(frame, std::move(entry));
  return step == Step::GO_ON ? Step::SET_ASIDE : step;
}

// Every dependant was walked: the target is decided.
Step finish(Frame& frame) {
  Visit& visit = frame.visit;
  Name* target = visit.target;
  if (!take_met_dependants(frame)) return Step::SET_ASIDE;
  target->flags &= ~NAME_ON_PATH;
  target->flags |= NAME_MADE;
  Staleness staleness = decide_out_of_date(target, visit.newest);
  bool out_of_date = staleness.kind != Staleness::UP_TO_DATE;
  Step step = Step::DONE;
  if (visit.failed_dependant) {
    record_not_remade(target);
  } else if (out_of_date && !(target->flags & NAME_DOUBLE_COLON)) {
    std::string why = explanation(target, nullptr, staleness);
    JobEntry entry = make_job(target, nullptr, visit.out_of_date);
    entry.job->preface = std::move(why);
    if (hand_over(frame, std::move(entry)) == Step::BARRIER)
      step = Step::BARRIER;
  } else if (frame.requested && visit.command_sets_run == 0) {
    write_output_text(std::string(program_name) + ": '" +
                      restore_dollars(target->text) + "' is up to date\n");
  } else if (!(target->flags & NAME_DOUBLE_COLON)) {
    explain_decision(target, nullptr, staleness);
  }
  clear_inferred_marks(target);
  return step;
}

// Walks `walker` until it is set aside, stops at a job that runs alone, or
// has walked all it holds.
Step walk(Walker& walker) {
  while (!walker.frames.empty()) {
    Frame& frame = walker.frames.back();
    Visit& visit = frame.visit;
    if (frame.awaits_own_job) {
      if (waiting_bits(visit.target) & WAITING_JOB) return Step::SET_ASIDE;
      frame.awaits_own_job = false;
      visit.target->flags |= NAME_ON_PATH;
      visit.line = visit.line->next;
      visit.dependant = visit.line ? visit.line->dependants : nullptr;
      continue;
    }
    if (visit.dependant) {
      Name* dependant = take_next_dependant(visit);
      frame.met.push_back(dependant);
      if (begin_visit(dependant)) walker.frames.emplace_back(dependant, false);
      continue;
    }
    if (visit.line) {
      Step step = end_line(frame);
      if (step == Step::SET_ASIDE && !frame.awaits_own_job &&
          would_run_alone(visit.target))
        return Step::HOLD;
      if (step == Step::SET_ASIDE && frame.awaits_own_job) {
        // The walk goes on elsewhere while this line's job runs.
        visit.target->flags &= ~NAME_ON_PATH;
        return Step::SET_ASIDE;
      }
      if (step != Step::GO_ON) return step;
      visit.line = visit.line->next;
      visit.dependant = visit.line ? visit.line->dependants : nullptr;
      continue;
    }
    Step step = finish(frame);
    if (step == Step::SET_ASIDE)
      return would_run_alone(visit.target) ? Step::HOLD : step;
    set_pending(visit.target, WAITING_VISIT, false);
    walker.frames.pop_back();
    if (step == Step::BARRIER) return step;
  }
  return Step::DONE;
}

// A walker whose top visit waits: that visit goes aside as a walker of its
// own, marked made and waited for, so that the rest of its walker goes on.
void set_top_aside(Walker& walker) {
  Frame& top = walker.frames.back();
  Name* target = top.visit.target;
  target->flags &= ~NAME_ON_PATH;
  target->flags |= NAME_MADE;
  set_pending(target, WAITING_VISIT, true);
  Walker aside;
  aside.frames.push_back(std::move(top));
  walker.frames.pop_back();
  scheduler->set_aside.push_back(std::move(aside));
}

// Whether a walker set aside can walk on.
bool can_walk_on(const Walker& walker) {
  const Frame& top = walker.frames.back();
  if (top.awaits_own_job)
    return !(waiting_bits(top.visit.target) & WAITING_JOB);
  for (Name* name : top.met)
    if (is_pending(name)) return false;
  return true;
}

// Walks whatever can walk now.
void walk_what_can() {
  if (scheduler->stopping != Stopping::NO) return;
  for (;;) {
    for (std::size_t i = 0; i < scheduler->set_aside.size();) {
      if (can_walk_on(scheduler->set_aside[i])) {
        scheduler->set_aside[i].frames.back().visit.target->flags |=
            NAME_ON_PATH;
        scheduler->runnable.push_back(std::move(scheduler->set_aside[i]));
        scheduler->set_aside.erase(scheduler->set_aside.begin() +
                                   static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    Walker* walker = nullptr;
    bool from_main = false;
    if (!scheduler->runnable.empty()) {
      walker = &scheduler->runnable.front();
    } else if (!scheduler->barrier) {
      if (scheduler->main.frames.empty() && !scheduler->requested.empty()) {
        Name* target = scheduler->requested.front();
        scheduler->requested.pop_front();
        if (begin_visit(target))
          scheduler->main.frames.emplace_back(target, true);
        continue;
      }
      if (scheduler->main.frames.empty()) return;
      if (scheduler->main_held) {
        if (!can_walk_on(scheduler->main)) return;
        scheduler->main_held = false;
      }
      walker = &scheduler->main;
      from_main = true;
    } else {
      return;
    }
    Step step = walk(*walker);
    if (step == Step::HOLD) {
      if (from_main) {
        scheduler->main_held = true;
      } else {
        scheduler->set_aside.push_back(std::move(*walker));
        scheduler->runnable.erase(scheduler->runnable.begin());
      }
      continue;
    }
    if (step == Step::SET_ASIDE) {
      set_top_aside(*walker);
      if (!from_main && walker->frames.empty())
        scheduler->runnable.erase(scheduler->runnable.begin());
      continue;
    }
    if (step == Step::BARRIER) {
      scheduler->barrier = std::move(*walker);
      if (from_main)
        scheduler->main.frames.clear();
      else
        scheduler->runnable.erase(scheduler->runnable.begin());
      return;
    }
    if (!from_main) scheduler->runnable.erase(scheduler->runnable.begin());
  }
}

// ---- jobs ----

// Ends a job: its target's time is now (or read again under -c), and
// nothing waits for it any more.
void job_ended(const Job& job, int failure) {
  Name* target = job.target;
  if (failure != 0) {
    record_failure(target, failure);
  } else if (!job.every_line) {
    // A double-colon line's job leaves the target's time as it was.
  } else if (options.recheck_times) {
    read_file_time(target);
  } else {
    target->time = current_time();
  }
  set_pending(target, WAITING_JOB, false);
}

bool commands_run() {
  for (const JobEntry& entry : scheduler->running)
    if (entry.job->child != platform::NO_CHILD) return true;
  return false;
}

// The stop signals are caught while commands run (each then reaches every
// command), and have their default action in between.
void catch_signals_while_running() {
  if (scheduler->signals_caught) return;
  platform::catch_stop_signals();
  scheduler->signals_caught = true;
}

void release_signals_when_idle() {
  if (!scheduler->signals_caught || commands_run()) return;
  platform::release_stop_signals();
  scheduler->signals_caught = false;
  if (int caught = platform::stop_signal_caught()) {
    scheduler->stopping = Stopping::SIGNAL;
    scheduler->signal_number = caught;
  }
}

// ---- slots ----

// Under a jobserver every slot beyond the first is a token, taken when a
// job needs it and given back as soon as it is free again, so that the
// other makes sharing the jobserver can use it.
bool take_a_slot() {
  if (!scheduler->jobserver || scheduler->slots >= options.jobs) return false;
  if (!platform::take_jobserver_token()) {
    scheduler->wants_token = true;
    return false;
  }
  ++scheduler->slots;
  reserve_job_slots(scheduler->slots);
  return true;
}

void give_back_free_slots() {
  if (!scheduler->jobserver) return;
  while (scheduler->slots > 1 && scheduler->slots > scheduler->running.size()) {
    platform::give_jobserver_token();
    --scheduler->slots;
  }
}

// Takes the step a job has come to.
void take_step(std::size_t index, JobStep step) {
  JobEntry& entry = scheduler->running[index];
  if (step == JobStep::STARTED || step == JobStep::WAITING) return;
  std::unique_ptr<Job> job = std::move(entry.job);
  int failure = step == JobStep::FAILED ? job->status : 0;
  if (failure != 0) {
    int status = failure;
    if (scheduler->failure_status == 0) scheduler->failure_status = status;
    if ((!options.keep_going || status == 4) &&
        scheduler->stopping == Stopping::NO)
      scheduler->stopping = Stopping::FAILURE;
  }
  scheduler->running.erase(scheduler->running.begin() +
                           static_cast<std::ptrdiff_t>(index));
  give_back_free_slots();
  job_ended(*job, failure);
}

// Advances a job: starts its next command, or ends it. A job that meets a
// fatal error goes no further.
void advance(std::size_t index) {
  catch_signals_while_running();
  JobEntry& entry = scheduler->running[index];
  JobStep step;
  try {
    step = advance_job(*entry.job);
  } catch (const DeferredFatalError&) {
    abandon_job_command(*entry.job);  // its echo line comes before the error
    scheduler->running.erase(scheduler->running.begin() +
                             static_cast<std::ptrdiff_t>(index));
    give_back_free_slots();
    throw;
  }
  if (step == JobStep::STARTED) entry.started = true;
  take_step(index, step);
}

// A job that must run alone runs at its serial place, as the serial walk
// runs it, once every earlier job has ended.
void run_alone(JobEntry entry) {
  Job& job = *entry.job;
  write_output_text(job.preface);
  for (int i = 0; i < AUTOMATIC_MACROS; ++i)
    define_macro(AUTOMATIC_MACRO_NAMES[i], job.macros[i]);
  int status = 0;
  for (DependencyLine* line = job.line; line && status == 0;
       line = job.every_line ? line->next : nullptr)
    status = interpret_command_set(job.target, line);
  if (status != 0 && scheduler->failure_status == 0)
    scheduler->failure_status = status;
  job_ended(job, status);
}

bool earliest_first(const JobEntry& a, const JobEntry& b) {
  return a.serial < b.serial;
}

// Starts ready jobs while slots are free; a job that runs alone waits for
// the quiet it needs.
void start_ready_jobs() {
  std::sort(scheduler->ready.begin(), scheduler->ready.end(), earliest_first);
  // Jobs waiting for their local input file try again first.
  for (std::size_t i = 0; i < scheduler->running.size();) {
    if (scheduler->running[i].job->child != platform::NO_CHILD ||
        scheduler->stopping == Stopping::SIGNAL) {
      ++i;
      continue;
    }
    std::size_t before = scheduler->running.size();
    advance(i);
    if (scheduler->running.size() == before) ++i;
  }
  while (!scheduler->ready.empty()) {
    JobEntry& first = scheduler->ready.front();
    // Once the run stops, only the jobs before a fatal error still start.
    if (scheduler->stopping != Stopping::NO &&
        !(scheduler->stopping == Stopping::FATAL &&
          first.serial < scheduler->fatal_serial))
      return;
    bool alone =
        scheduler->barrier && first.serial == scheduler->barrier_serial;
    if (alone) {
      if (!scheduler->running.empty()) return;
      JobEntry entry = std::move(first);
      scheduler->ready.erase(scheduler->ready.begin());
      run_alone(std::move(entry));
      scheduler->runnable.push_back(std::move(*scheduler->barrier));
      scheduler->barrier.reset();
      return;  // the walk goes on first
    }
    if (scheduler->barrier && first.serial > scheduler->barrier_serial) return;
    if (scheduler->running.size() >= scheduler->slots && !take_a_slot()) return;
    scheduler->running.push_back(std::move(first));
    scheduler->ready.erase(scheduler->ready.begin());
    advance(scheduler->running.size() - 1);
  }
}

// Waits for a running command to end and takes its end into its job.
void wait_for_a_command() {
  platform::ChildEnded ended;
  if (!platform::wait_for_child(ended, scheduler->wants_token)) {
    scheduler->stopping = Stopping::SIGNAL;
    scheduler->signal_number = platform::stop_signal_caught();
    return;
  }
  if (ended.took_token) {
    ++scheduler->slots;
    reserve_job_slots(scheduler->slots);
    return;
  }
  for (std::size_t i = 0; i < scheduler->running.size(); ++i) {
    Job& job = *scheduler->running[i].job;
    if (job.child != ended.child) continue;
    if (scheduler->stopping == Stopping::SIGNAL) {
      abandon_job_command(job);
      return;
    }
    take_step(i, finish_job_command(job, ended.end));
    return;
  }
}

// tolven's own output that cannot be written stops the run as a signal
// does (the signal number 0 says so): no new job, the running ones asked
// to stop, their targets removed.
void stop_if_output_lost() {
  if (scheduler->stopping == Stopping::SIGNAL || !output_lost()) return;
  scheduler->stopping = Stopping::SIGNAL;
  scheduler->signal_number = 0;
}

// Runs `body`, keeping a fatal error it meets for the end of the jobs
// before it.
template <typename Body>
void deferring_fatal_errors(Body body) {
  try {
    FatalErrorsDeferred deferred;
    body();
  } catch (const DeferredFatalError& error) {
    if (!scheduler->fatal) {
      scheduler->fatal = error;
      scheduler->fatal_serial = scheduler->next_serial;
    }
    if (scheduler->stopping == Stopping::NO)
      scheduler->stopping = Stopping::FATAL;
  }
}

// The end of a run that stopped: for a signal, every target whose job
// started and did not end is removed; a fatal error is reported unless a
// command failed first.
[[noreturn]] void stop_run() {
  if (scheduler->signals_caught) platform::release_stop_signals();
  if (scheduler->stopping == Stopping::SIGNAL) {
    std::vector<Name*> unfinished;
    for (JobEntry& entry : scheduler->running) {
      abandon_job_command(*entry.job);
      if (entry.started) unfinished.push_back(entry.job->target);
    }
    stop_jobs_for_signal(unfinished, scheduler->signal_number);
  }
  if (scheduler->failure_status != 0) end_run(scheduler->failure_status);
  report_fatal_error(*scheduler->fatal);
}

}  // namespace

void make_targets_in_parallel(const std::vector<Name*>& targets) {
  scheduler = new Scheduler;
  scheduler->jobserver = platform::jobserver_in_use();
  scheduler->slots = scheduler->jobserver ? 1 : options.jobs;
  scheduler->requested.assign(targets.begin(), targets.end());
  reserve_job_slots(scheduler->slots);
  for (;;) {
    scheduler->wants_token = false;
    deferring_fatal_errors([] {
      walk_what_can();
      start_ready_jobs();
    });
    // A token taken for a job that did not start after all goes back.
    give_back_free_slots();
    stop_if_output_lost();
    // Once the run stops, no new job starts; those that run go on to the
    // end of their command sets, unless a signal stopped it.
    if (commands_run()) {
      deferring_fatal_errors([] { wait_for_a_command(); });
      stop_if_output_lost();
      release_signals_when_idle();
      continue;
    }
    release_signals_when_idle();
    if (scheduler->stopping == Stopping::SIGNAL) stop_run();
    if (scheduler->stopping == Stopping::FATAL && !scheduler->ready.empty() &&
        scheduler->ready.front().serial < scheduler->fatal_serial)
      continue;
    if (scheduler->stopping != Stopping::NO) stop_run();
    bool can_go_on = std::any_of(scheduler->set_aside.begin(),
                                 scheduler->set_aside.end(), can_walk_on) ||
                     !scheduler->ready.empty() ||
                     !scheduler->runnable.empty() || scheduler->barrier ||
                     !scheduler->main.frames.empty() ||
                     !scheduler->requested.empty();
    if (can_go_on) continue;
    if (scheduler->set_aside.empty()) break;
    // Visits that wait only for each other: a cycle that inference made.
    deferring_fatal_errors([] {
      fatal_error(
          "Circular dependency found involving %s",
          restore_dollars(
              scheduler->set_aside.front().frames.back().visit.target->text)
              .c_str());
    });
  }
}

}  // namespace tolven
