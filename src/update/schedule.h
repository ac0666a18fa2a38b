// The schedule of jobs, private to the update engine: the jobs the walk
// hands over, kept ready in the order the walk found them, the barrier of a
// job that runs alone, and when the run stops. It drives a runner through a
// few operations, so that the runner can be exec's (processes), touch
// mode's (finishes each job at once) or a test's fake.
#pragma once

#include <cstddef>
#include <memory>

#include "base/diagnostics.h"
#include "exec/exec.h"

namespace tolven {

/// The operations of a runner that the schedule uses (exec.h describes
/// them for the runner of processes).
struct JobRunner {
  bool (*can_start)();                  ///< a slot is free for another job
  JobStep (*start)(Job& job);           ///< starts a job in a free slot
  JobEnd (*wait)(bool want_slot);       ///< waits for the next end
  int (*stop_signal)();                 ///< the stop signal caught, or 0
  void (*give_back_free_slots)();       ///< tokens no job holds go back
  void (*stop_all)(int signal_number);  ///< ends the run; does not return
};

/// Why the run stops.
enum class Stop {
  NONE,
  WALK_FATAL,  ///< the walk met a fatal error: the jobs handed still run
  JOB_FATAL,   ///< a job raised a fatal error: no new job starts
  FAILURE,     ///< a command failed: no new job starts
  SIGNAL,      ///< a stop signal was caught
};

/// Starts a schedule that runs its jobs with `runner`.
void start_schedule(const JobRunner& runner);

/// Hands `job` over. It starts when a slot is free, in the order handed;
/// one that runs `alone` starts once nothing else runs, is ready, or is
/// left for the walk to walk (the walk says so to wait_for_next_event),
/// and nothing starts while it runs.
void schedule_job(std::unique_ptr<Job> job, bool alone);

/// True when the walk may walk on: the run does not stop and a slot is
/// free for another job.
bool may_walk_on();

/// True while a job runs, is ready, or waits to run alone.
bool schedule_busy();

/// Starts what may start and waits for the next event: a job's end (taken
/// with take_ended_job), a slot, or a stop. `walk_idle`: the walk has
/// nothing it could walk, so a job that runs alone may start;
/// `want_slot`: the walk waits only for a slot. False when nothing runs,
/// so that no event can come.
bool wait_for_next_event(bool walk_idle, bool want_slot);

/// The next job that ended (finished, failed or fatal), or null.
std::unique_ptr<Job> take_ended_job(JobStep& step);

/// The walk met the fatal error `error`: it is reported once the jobs
/// handed before it have ended, unless one of them fails.
void stop_for_walk_error(const DeferredFatalError& error);

/// Why the run stops, or Stop::NONE.
Stop schedule_stop();

/// Once the run stops and nothing runs: ends it with the failure's status,
/// the fatal error, or the signal's report.
[[noreturn]] void end_stopped_run();

}  // namespace tolven
