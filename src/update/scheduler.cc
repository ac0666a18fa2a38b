// The schedule of jobs: jobs handed over by the walk start in the order
// handed while the runner has a free slot; a job that runs alone waits for
// quiet and holds it; a failure, a fatal error or a signal stops the run
// as the serial run would stop. Each job costs a few map operations.
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "exec/exec.h"
#include "update/schedule.h"

namespace tolven {
namespace {

struct Schedule {
  JobRunner runner{};
  std::size_t next_serial = 0;
  std::map<std::size_t, std::unique_ptr<Job>> ready;  ///< by serial
  std::unique_ptr<Job> alone;       ///< a job that waits to run alone
  const Job* alone_runs = nullptr;  ///< it runs: nothing starts meanwhile
  std::unordered_map<const Job*, std::unique_ptr<Job>> running;
  std::vector<std::pair<std::unique_ptr<Job>, JobStep>> ended;
  std::size_t ended_taken = 0;
  Stop stop = Stop::NONE;
  int failure_status = 0;  ///< of the failure that stopped the run
  std::optional<DeferredFatalError> fatal;
  int signal_number = 0;
};

Schedule schedule;

void note_stop(Stop stop) {
  // A signal overrides everything; a failure overrides a fatal error of the
  // walk found after it.
  if (stop == Stop::SIGNAL || schedule.stop == Stop::NONE ||
      (schedule.stop == Stop::WALK_FATAL && stop != Stop::WALK_FATAL))
    schedule.stop = stop;
}

void check_signal() {
  if (int caught = schedule.runner.stop_signal()) {
    schedule.signal_number = caught;
    note_stop(Stop::SIGNAL);
  }
}

// Takes the end of a job into the policy of stopping.
void job_ended(std::unique_ptr<Job> job, JobStep step) {
  if (step == JobStep::FAILED && (!options.keep_going || job->status == 4)) {
    // Under -k the run goes on without this target, unless it was
    // interrupted.
    if (schedule.failure_status == 0) schedule.failure_status = job->status;
    note_stop(Stop::FAILURE);
  }
  if (step == JobStep::FATAL) {
    if (!schedule.fatal) schedule.fatal = job->fatal;
    note_stop(Stop::JOB_FATAL);
  }
  if (job.get() == schedule.alone_runs) schedule.alone_runs = nullptr;
  schedule.ended.emplace_back(std::move(job), step);
}

// Starts `job` in a free slot; it may end at once.
void start(std::unique_ptr<Job> job) {
  JobStep step = schedule.runner.start(*job);
  check_signal();
  if (step == JobStep::RUNNING) {
    const Job* key = job.get();
    schedule.running.emplace(key, std::move(job));
    return;
  }
  job_ended(std::move(job), step);
}

bool may_start() {
  return schedule.stop == Stop::NONE || schedule.stop == Stop::WALK_FATAL;
}

// Starts the ready jobs while slots are free, and a job that runs alone
// once nothing else is left.
void start_ready_jobs(bool walk_idle) {
  while (may_start() && !schedule.alone_runs && !schedule.ready.empty() &&
         schedule.runner.can_start()) {
    auto first = schedule.ready.begin();
    std::unique_ptr<Job> job = std::move(first->second);
    schedule.ready.erase(first);
    start(std::move(job));
  }
  if (schedule.alone && !schedule.alone_runs && walk_idle &&
      schedule.stop == Stop::NONE && schedule.ready.empty() &&
      schedule.running.empty()) {
    schedule.alone_runs = schedule.alone.get();
    start(std::move(schedule.alone));
  }
}

// The job `job` of the runner's end, taken out of those that run.
std::unique_ptr<Job> take_running(const Job* job) {
  auto found = schedule.running.find(job);
  if (found == schedule.running.end()) return nullptr;
  std::unique_ptr<Job> owned = std::move(found->second);
  schedule.running.erase(found);
  return owned;
}

}  // namespace

void start_schedule(const JobRunner& runner) {
  schedule = Schedule{};
  schedule.runner = runner;
}

void schedule_job(std::unique_ptr<Job> job, bool alone) {
  if (alone) {
    schedule.alone = std::move(job);
    return;
  }
  schedule.ready.emplace(schedule.next_serial++, std::move(job));
  start_ready_jobs(false);
}

bool may_walk_on() {
  // A job that ended is taken into the walk before it walks on.
  return schedule.stop == Stop::NONE && !schedule.alone_runs &&
         schedule.ended_taken == schedule.ended.size() &&
         schedule.runner.can_start();
}

bool schedule_busy() {
  return !schedule.running.empty() || !schedule.ready.empty() ||
         schedule.alone != nullptr;
}

bool wait_for_next_event(bool walk_idle, bool want_slot) {
  if (schedule.stop == Stop::SIGNAL) return false;
  start_ready_jobs(walk_idle);
  if (schedule.ended_taken < schedule.ended.size()) return true;
  if (schedule.running.empty()) {
    schedule.runner.give_back_free_slots();
    return false;
  }
  if (!want_slot) schedule.runner.give_back_free_slots();
  JobEnd end = schedule.runner.wait(want_slot);
  check_signal();
  if (end.job) {
    std::unique_ptr<Job> job = take_running(end.job);
    if (job) job_ended(std::move(job), end.step);
  }
  return true;
}

std::unique_ptr<Job> take_ended_job(JobStep& step) {
  if (schedule.ended_taken == schedule.ended.size()) {
    schedule.ended.clear();
    schedule.ended_taken = 0;
    return nullptr;
  }
  auto& [job, its_step] = schedule.ended[schedule.ended_taken++];
  step = its_step;
  return std::move(job);
}

void stop_for_walk_error(const DeferredFatalError& error) {
  if (!schedule.fatal) schedule.fatal = error;
  note_stop(Stop::WALK_FATAL);
}

Stop schedule_stop() { return schedule.stop; }

void end_stopped_run() {
  schedule.runner.give_back_free_slots();
  if (schedule.stop == Stop::SIGNAL)
    schedule.runner.stop_all(schedule.signal_number);
  if (schedule.failure_status != 0) end_run(schedule.failure_status);
  if (schedule.fatal) report_fatal_error(*schedule.fatal);
  end_run(1);
}

}  // namespace tolven
