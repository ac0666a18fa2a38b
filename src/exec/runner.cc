// The runner of jobs: the one owner of tolven's processes. It keeps the
// slots (and the jobserver tokens beyond the first), starts each job's
// commands one after another, waits for them, catches the stop signals
// while jobs run, and on a stop removes what was left half-built. Each
// command is started and waited for on the same path, whatever the number
// of slots; with one slot its output goes straight to tolven's streams.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "exec/exec.h"
#include "exec/internal.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/update.h"

namespace tolven {
namespace {

struct Runner {
  unsigned jobs = 1;       ///< the most jobs at once
  std::size_t slots = 1;   ///< slots held: one, and the tokens taken
  bool jobserver = false;  ///< slots beyond the first are tokens
  bool collect = false;    ///< command output is collected, not direct
  bool signals_caught = false;
  std::map<std::uint64_t, Job*> holding;  ///< jobs holding a slot, by start
  std::uint64_t starts = 0;
  std::unordered_map<platform::ChildId, Job*> running;  ///< by their child
  std::vector<Job*> waiting;  ///< for their local input file's name
  std::vector<JobEnd> ended;  ///< ends found while another was taken
  std::unordered_set<std::string> local_inputs_in_use;  ///< never shared
};

Runner runner;

bool local_input_in_use(const std::string& name) {
  return runner.local_inputs_in_use.contains(name);
}

void release_local_input(Job& job) {
  if (job.local_input.empty()) return;
  remove_local_input_file(job.local_input);
  runner.local_inputs_in_use.erase(job.local_input);
  job.local_input.clear();
}

// While a job's lines are interpreted, its macros and conditionals are the
// current ones; its conditionals go back into it at the end.
class JobInPlace {
 public:
  explicit JobInPlace(Job& job) : job_(job) {
    for (int i = 0; i < AUTOMATIC_MACROS; ++i)
      define_macro(AUTOMATIC_MACRO_NAMES[i], job.macros[i]);
    outside_ = swap_conditionals(job.conditionals);
  }
  JobInPlace(const JobInPlace&) = delete;
  JobInPlace& operator=(const JobInPlace&) = delete;
  ~JobInPlace() { job_.conditionals = swap_conditionals(outside_); }

 private:
  Job& job_;
  ConditionalState outside_;
};

// ---- stop signals: caught from the start of the first job until no job
// holds a slot, so that a signal between two commands of a job ends the job
// as one during a command does; with no job they keep their default action.

void catch_signals_for_jobs() {
  if (runner.signals_caught) return;
  platform::catch_stop_signals();
  runner.signals_caught = true;
}

void release_signals_when_idle() {
  if (!runner.signals_caught || !runner.holding.empty()) return;
  platform::release_stop_signals();
  runner.signals_caught = false;
}

// ---- slots ----

void release_slot(Job& job) {
  runner.holding.erase(job.slot);
  release_signals_when_idle();
}

// ---- one command ----

// Writes what a collected command printed, after its echo line, each in
// one piece (nothing else is written in between), copied from its file a
// piece at a time; with output not collected only what is still to be
// written. Then it goes out, so that a write that fails is known at once.
void write_command_output(Job& job) {
  std::string out = std::move(job.preface);
  job.preface.clear();
  out += job.shown;
  job.shown.clear();
  write_output_text(out);
  if (job.output.is_open())
    platform::copy_output_file(job.output, write_output_text);
  if (job.error.is_open())
    platform::copy_output_file(job.error, write_error_text);
  job.output = platform::ChildStream();
  job.error = platform::ChildStream();
  flush_output_text();
}

// Once a write of tolven's own output failed, no command starts, and every
// running command is asked to stop, as a stop signal asks it.
bool output_lost() {
  static bool commands_stopped = false;
  if (!output_failed()) return false;
  if (!commands_stopped) {
    commands_stopped = true;
    platform::stop_started_children();
  }
  return true;
}

// Makes room for `count` jobs and the wake-up that waiting for them needs.
void reserve_job_slots(std::size_t count) {
  if (int error = platform::reserve_children(count))
    fatal_error("Unable to create a pipe to wait for jobs: %s",
                platform::error_text(error).c_str());
}

// Echo lines and prefaces go out at once when the output is direct, so
// that they come before what the command prints.
void write_now_if_direct(Job& job) {
  if (!runner.collect) write_command_output(job);
}

JobStep advance_job(Job& job);

// Takes a command's result into the job; `ran` when the command was
// started. The status line comes back below what is written about it.
JobStep take_result(Job& job, const CommandResult& result, bool ran) {
  release_local_input(job);
  write_command_output(job);
  Switches switches;
  switches.ignore = job.ignore;
  switches.use_interpreter = job.use_interpreter;
  if (judge_result(job.target, result, switches) == Verdict::GO_ON) {
    if (ran && runner.collect) progress_command_finished();
    return advance_job(job);
  }
  report_failure(job.target, failure_report_for(result), result);
  if (ran && runner.collect) progress_command_finished();
  job.status = exit_status_for(result);
  return JobStep::FAILED;
}

// The end of one line's command set: the next line, or the job's end.
bool next_line(Job& job) {
  check_conditionals_at_end_of_command_set();
  if (!job.every_line || !job.line || !job.line->next) return false;
  job.line = job.line->next;
  job.next = job.line->commands;
  return true;
}

// Makes the output files of the job's next command. False when the system
// has no descriptor to spare while other commands run; any other failure
// ends the run (after the running jobs, as fatal errors of jobs do).
bool make_output_files(Job& job) {
  for (platform::ChildStream* stream : {&job.output, &job.error}) {
    platform::OutputFile made = platform::create_output_file();
    if (!made.file.is_open()) {
      if (platform::out_of_resources(made.error) && !runner.running.empty())
        return false;
      fail_for_output_file(made);
    }
    *stream = std::move(made.file);
  }
  return true;
}

// How starting a command went.
enum class Start { STARTED, NOT_STARTED, OUT_OF_RESOURCES };

// Starts the command `prepared` of `command`; its result in `result` when
// it did not start. A system out of processes or descriptors while other
// commands run makes the command wait for one of them to end; with none
// running it ends the run.
Start start_prepared(Job& job, const Command* command,
                     const PreparedLine& prepared, const std::string& local,
                     CommandResult& result) {
  if (runner.collect && !make_output_files(job)) return Start::OUT_OF_RESOURCES;
  drop_prefetched_times();
  if (!local.empty()) {
    write_local_input_file(command, local);
    job.local_input = local;
    runner.local_inputs_in_use.insert(local);
  }
  int refusal = 0;
  job.child =
      start_command(prepared.line, job.use_interpreter, prepared.nested_run,
                    job.output, job.error, result, refusal);
  if (refusal != 0) {
    release_local_input(job);
    if (!runner.running.empty()) return Start::OUT_OF_RESOURCES;
    fail_for_refused_start(refusal);
  }
  note_database_command(job.target, command, prepared);
  if (job.child == platform::NO_CHILD) return Start::NOT_STARTED;
  job.started = true;
  runner.running.emplace(job.child, &job);
  if (runner.collect)
    progress_command_started(restore_dollars(job.target->text));
  return Start::STARTED;
}

// The command that a job was about to start waits for a running one to
// end: the job goes back to it, and nothing of it is left behind.
void wait_to_start(Job& job, const Command* command) {
  job.next = command;
  job.output = platform::ChildStream();
  job.error = platform::ChildStream();
  runner.waiting.push_back(&job);
}

// Where interpreting a job's lines stopped.
enum class Reached {
  STARTED,      ///< a command runs
  HELD,         ///< the job waits: for a local input file, or for the stop
  END,          ///< every command ran
  NOT_STARTED,  ///< a command could not start: its result is to be taken
};

// Interprets the job's lines up to the next command to run, and starts it
// without waiting. A command that a stop keeps from starting is not a
// result: the job waits, holding its slot, for the run to stop.
Reached interpret_to_next_command(Job& job, CommandResult& result) {
  JobInPlace in_place(job);
  for (;;) {
    if (!job.next) {
      if (next_line(job)) continue;
      write_command_output(job);
      return Reached::END;
    }
    const Command* command = job.next;
    std::string text = command->text;
    int kind = command_kind(text);
    if (handle_conditional(text, kind) != 0 || run_directive(text, kind)) {
      job.next = command->next;
      continue;
    }
    std::string local = local_input_file_name(command);
    if (!local.empty() && local_input_in_use(local)) {
      runner.waiting.push_back(&job);
      return Reached::HELD;
    }
    job.next = command->next;
    PreparedLine prepared = prepare_line(std::move(text));
    job.shown = std::move(prepared.shown);
    job.ignore = prepared.switches.ignore;
    job.use_interpreter = prepared.switches.use_interpreter;
    if (!prepared.switches.execute) {
      note_database_command(job.target, command, prepared);
      write_command_output(job);
      continue;
    }
    write_now_if_direct(job);
    flush_output_text();
    if (platform::stop_signal_caught() || output_lost()) return Reached::HELD;
    switch (start_prepared(job, command, prepared, local, result)) {
      case Start::STARTED: return Reached::STARTED;
      case Start::OUT_OF_RESOURCES:
        job.shown.clear();
        wait_to_start(job, command);
        return Reached::HELD;
      case Start::NOT_STARTED: break;
    }
    if (!platform::stop_signal_caught()) return Reached::NOT_STARTED;
    release_local_input(job);
    return Reached::HELD;
  }
}

// Advances a job: starts its next command, or ends it. A fatal error that
// its lines raise ends the job; it is reported once the run stops.
JobStep advance_job(Job& job) {
  CommandResult result;
  Reached reached;
  try {
    FatalErrorsDeferred deferred;
    reached = interpret_to_next_command(job, result);
    if (reached == Reached::NOT_STARTED) return take_result(job, result, false);
  } catch (const DeferredFatalError& error) {
    release_local_input(job);
    write_command_output(job);  // its echo line comes before the error
    job.fatal = error;
    return JobStep::FATAL;
  }
  return reached == Reached::END ? JobStep::FINISHED : JobStep::RUNNING;
}

JobStep ended_or_running(Job& job, JobStep step) {
  if (step != JobStep::RUNNING) release_slot(job);
  return step;
}

// Jobs waiting for a local input file's name try again.
void retry_waiting_jobs() {
  std::vector<Job*> waiting;
  waiting.swap(runner.waiting);
  for (Job* job : waiting) {
    JobStep step = ended_or_running(*job, advance_job(*job));
    if (step != JobStep::RUNNING) runner.ended.push_back({job, step, false});
  }
}

}  // namespace

void take_job_macros(Job& job) {
  for (int i = 0; i < AUTOMATIC_MACROS; ++i) {
    std::string name = AUTOMATIC_MACRO_NAMES[i];
    Macro* macro = find_macro(name);
    job.macros[i] = macro ? macro->value : std::string();
  }
}

void start_runner(unsigned jobs) {
  runner.jobs = jobs;
  runner.jobserver = platform::jobserver_in_use();
  runner.slots = runner.jobserver ? 1 : jobs;
  runner.collect = jobs > 1;
  reserve_job_slots(runner.slots);
}

bool can_start_job() {
  if (runner.holding.size() < runner.slots) return true;
  // Under a jobserver every slot beyond the first is a token, taken when
  // a job needs it and given back as soon as it is free again, so that
  // the other makes sharing the jobserver can use it.
  if (!runner.jobserver || runner.slots >= runner.jobs ||
      !platform::take_jobserver_token())
    return false;
  ++runner.slots;
  reserve_job_slots(runner.slots);
  return true;
}

void give_back_free_slots() {
  if (!runner.jobserver) return;
  while (runner.slots > 1 && runner.slots > runner.holding.size()) {
    platform::give_jobserver_token();
    --runner.slots;
  }
}

JobStep start_job(Job& job) {
  catch_signals_for_jobs();
  job.slot = ++runner.starts;
  runner.holding.emplace(job.slot, &job);
  return ended_or_running(job, advance_job(job));
}

JobEnd wait_for_job_end(bool want_slot) {
  for (;;) {
    if (!runner.ended.empty()) {
      JobEnd end = runner.ended.back();
      runner.ended.pop_back();
      return end;
    }
    if (stop_signal_of_jobs() != 0) return {};
    if (runner.running.empty()) {
      // Nothing runs that could end: a signal stopped the jobs between two
      // commands, or no job holds a slot.
      return {};
    }
    platform::ChildEnded ended;
    bool token = want_slot && runner.jobserver && runner.slots < runner.jobs;
    if (!platform::wait_for_child(ended, token)) return {};
    if (ended.took_token) {
      ++runner.slots;
      reserve_job_slots(runner.slots);
      return {nullptr, JobStep::RUNNING, true};
    }
    auto found = runner.running.find(ended.child);
    if (found == runner.running.end()) continue;
    Job& job = *found->second;
    runner.running.erase(found);
    job.child = platform::NO_CHILD;
    // A stop signal caught while the command ran ends the job there, even
    // when the command ended well: tolven was asked to stop.
    if (stop_signal_of_jobs() != 0) {
      release_local_input(job);
      write_command_output(job);
      return {};
    }
    JobStep step = ended_or_running(
        job, take_result(job, command_result(ended.end), true));
    retry_waiting_jobs();
    if (step != JobStep::RUNNING) return {&job, step, false};
  }
}

std::size_t jobs_running() { return runner.holding.size(); }

int stop_signal_of_jobs() {
  if (int caught = platform::stop_signal_caught()) return caught;
  return output_lost() ? OUTPUT_LOST : 0;
}

void stop_all_jobs(int signal_number) {
  while (!runner.running.empty()) {
    platform::ChildEnded ended;
    if (!platform::wait_for_child(ended)) continue;
    auto found = runner.running.find(ended.child);
    if (found == runner.running.end()) {
      if (ended.child == platform::NO_CHILD) break;  // none is left
      continue;
    }
    Job& job = *found->second;
    runner.running.erase(found);
    job.child = platform::NO_CHILD;
  }
  std::vector<Name*> unfinished;
  for (auto& [slot, job] : runner.holding) {
    release_local_input(*job);
    write_command_output(*job);
    if (job->started) unfinished.push_back(job->target);
  }
  if (runner.signals_caught) platform::release_stop_signals();
  stop_for_signal(unfinished, signal_number == OUTPUT_LOST ? 0 : signal_number);
}

}  // namespace tolven
