// Command sets run as jobs of a parallel build: each command is started
// without waiting, and its end is taken back later, with the job's own
// automatic macros and open conditionals swapped in meanwhile.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "exec/exec.h"
#include "exec/internal.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/update.h"

namespace tolven {
namespace {

// The local input files of the commands that run: two commands never
// share one.
std::vector<std::string> local_inputs_in_use;

// How many commands of jobs run: a job that finds the system out of
// processes or descriptors waits for one of them to end.
std::size_t commands_running = 0;

bool local_input_in_use(const std::string& name) {
  return std::find(local_inputs_in_use.begin(), local_inputs_in_use.end(),
                   name) != local_inputs_in_use.end();
}

void release_local_input(Job& job) {
  if (job.local_input.empty()) return;
  remove_local_input_file(job.local_input);
  auto found = std::find(local_inputs_in_use.begin(), local_inputs_in_use.end(),
                         job.local_input);
  if (found != local_inputs_in_use.end()) local_inputs_in_use.erase(found);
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

// The end of one line's command set: the next line, or the job's end.
bool next_line(Job& job) {
  check_conditionals_at_end_of_command_set();
  if (!job.every_line || !job.line->next) return false;
  job.line = job.line->next;
  job.next = job.line->commands;
  return true;
}

// Writes what a command printed, after its echo line, each in one piece
// (nothing else is written in between), copied from its file a piece at a
// time; then it goes out, so that a write that fails is known at once.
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

// The command that a job was about to start waits for a running one to
// end: the job goes back to it, and nothing of it is left behind.
JobStep wait_to_start(Job& job, const Command* command) {
  release_local_input(job);
  job.next = command;
  job.shown.clear();
  job.output = platform::ChildStream();
  job.error = platform::ChildStream();
  return JobStep::WAITING;
}

// Makes the output files of the job's next command. False when the system
// has no descriptor to spare while other commands run; any other failure
// ends the run (after the running jobs, as fatal errors of jobs do).
bool make_output_files(Job& job) {
  for (platform::ChildStream* stream : {&job.output, &job.error}) {
    platform::OutputFile made = platform::create_output_file();
    if (!made.file.is_open()) {
      if (platform::out_of_resources(made.error) && commands_running > 0)
        return false;
      fail_for_output_file(made);
    }
    *stream = std::move(made.file);
  }
  return true;
}

// Takes a command's result into the job; `ran` when the command was
// started. The status line comes back below what is written about it.
JobStep take_result(Job& job, const CommandResult& result, bool ran) {
  release_local_input(job);
  write_command_output(job);
  Switches switches;
  switches.ignore = job.ignore;
  switches.use_interpreter = job.use_interpreter;
  if (judge_result(job.target, result, switches) == Verdict::GO_ON) {
    if (ran) progress_command_finished();
    return advance_job(job);
  }
  report_failure(job.target, failure_report_for(result), result);
  if (ran) progress_command_finished();
  job.status = exit_status_for(result);
  return JobStep::FAILED;
}

}  // namespace

void take_job_macros(Job& job) {
  for (int i = 0; i < AUTOMATIC_MACROS; ++i) {
    std::string name = AUTOMATIC_MACRO_NAMES[i];
    Macro* macro = find_macro(name);
    job.macros[i] = macro ? macro->value : std::string();
  }
}

JobStep advance_job(Job& job) {
  CommandResult result;
  {
    JobInPlace in_place(job);
    for (;;) {
      if (!job.next) {
        if (next_line(job)) continue;
        write_output_text(job.preface);
        job.preface.clear();
        return JobStep::FINISHED;
      }
      const Command* command = job.next;
      std::string text = command->text;
      int kind = command_kind(text);
      if (handle_conditional(text, kind) != 0 || run_directive(text, kind)) {
        job.next = command->next;
        continue;
      }
      // Once tolven's own output is lost, no command starts.
      if (output_lost()) return JobStep::WAITING;
      std::string local_input = local_input_file_name(command);
      if (!local_input.empty() && local_input_in_use(local_input))
        return JobStep::WAITING;
      job.next = command->next;
      PreparedLine prepared = prepare_line(std::move(text));
      job.shown = std::move(prepared.shown);
      job.ignore = prepared.switches.ignore;
      job.use_interpreter = prepared.switches.use_interpreter;
      if (!prepared.switches.execute) {
        note_database_command(job.target, command, prepared);
        write_output_text(job.preface + job.shown);
        job.preface.clear();
        job.shown.clear();
        continue;
      }
      if (!make_output_files(job)) return wait_to_start(job, command);
      drop_prefetched_times();
      if (!local_input.empty()) {
        write_local_input_file(command, local_input);
        job.local_input = local_input;
        local_inputs_in_use.push_back(local_input);
      }
      int refusal = 0;
      job.child =
          start_command(prepared.line, job.use_interpreter, prepared.nested_run,
                        job.output, job.error, result, refusal);
      if (refusal != 0) {
        if (commands_running > 0) return wait_to_start(job, command);
        release_local_input(job);
        fail_for_refused_start(refusal);
      }
      note_database_command(job.target, command, prepared);
      if (job.child != platform::NO_CHILD) {
        ++commands_running;
        progress_command_started(restore_dollars(job.target->text));
        return JobStep::STARTED;
      }
      break;  // it could not start: its result is taken at once
    }
  }
  return take_result(job, result, false);
}

JobStep finish_job_command(Job& job, const platform::ProgramEnd& end) {
  if (job.child != platform::NO_CHILD) --commands_running;
  job.child = platform::NO_CHILD;
  return take_result(job, command_result(end), true);
}

void abandon_job_command(Job& job) {
  if (job.child != platform::NO_CHILD) --commands_running;
  job.child = platform::NO_CHILD;
  release_local_input(job);
  write_command_output(job);
}

void stop_jobs_for_signal(const std::vector<Name*>& unfinished,
                          int signal_number) {
  stop_for_signal(unfinished, signal_number);
}

bool output_lost() {
  static bool commands_stopped = false;
  if (!output_failed()) return false;
  if (!commands_stopped) {
    commands_stopped = true;
    platform::stop_started_children();
  }
  return true;
}

void reserve_job_slots(std::size_t count) {
  if (int error = platform::reserve_children(count))
    fatal_error("Unable to create a pipe to wait for jobs: %s",
                platform::error_text(error).c_str());
}

}  // namespace tolven
