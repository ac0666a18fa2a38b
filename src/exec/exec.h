// Command execution: runs the command set of a target as a job, line by
// line, with its directives, echo and failure handling, and owns the
// processes that run them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "platform/platform.h"
#include "reader/reader.h"

namespace tolven {

struct Name;
struct DependencyLine;
struct Command;

/// True when the command set of `line` holds a "%set", "%exit" or "%stat"
/// line: such a set runs alone, at its place in the serial order.
bool runs_alone(const DependencyLine* line);

/// The automatic macros that a target's commands see.
constexpr int AUTOMATIC_MACROS = 4;
inline constexpr const char* AUTOMATIC_MACRO_NAMES[AUTOMATIC_MACROS] = {
    "@", "?", "<", "*"};

/// The command sets of one target run as one job: its lines run one after
/// another, each expanded when it starts, with the state of this job
/// swapped in (other jobs may have set the automatic macros meanwhile).
struct Job {
  Name* target = nullptr;
  DependencyLine* line = nullptr;        ///< the line whose commands run
  bool every_line = false;               ///< go on with the lines after `line`
  const Command* next = nullptr;         ///< the next command to interpret
  std::string macros[AUTOMATIC_MACROS];  ///< the values of "@", "?", "<", "*"
  ConditionalState conditionals;         ///< its open "%if" lines
  std::string preface;                   ///< written before its first output
  bool started = false;                  ///< one of its commands was started
  std::uint64_t slot = 0;                ///< its place among the jobs running
  // The command that runs.
  platform::ChildId child = platform::NO_CHILD;
  std::string shown;             ///< its echo line, written when it ends
  platform::ChildStream output;  ///< its standard output, collected
  platform::ChildStream error;   ///< its standard error, collected
  bool ignore = false;
  bool use_interpreter = false;
  std::string local_input;  ///< its local input file, or empty
  // How it ended.
  int status = 0;                           ///< the failure that ended it
  std::optional<DeferredFatalError> fatal;  ///< the fatal error it raised
};

/// Takes the automatic macros of the target being made as the job's own.
void take_job_macros(Job& job);

// ---- the runner: the one owner of processes, slots, jobserver tokens and
// stop signals. A job holds a slot from its start to its end; its commands
// run one after another in it. With one slot each command writes straight
// to tolven's own streams; with more, each command's output is collected
// and written whole when it ends.

/// How far a job has come.
enum class JobStep {
  RUNNING,   ///< it holds a slot: a command runs, or waits its turn
  FINISHED,  ///< every command ran
  FAILED,    ///< a command failed (reported; `status` holds its status)
  FATAL,     ///< it raised a fatal error (`fatal`), reported at the end
};

/// Prepares the runner for at most `jobs` jobs at once. Under a jobserver
/// every slot beyond the first is a token, taken when a job needs it.
void start_runner(unsigned jobs);

/// True when a slot is free for another job; takes a jobserver token for
/// it when one is needed and can be had without waiting.
bool can_start_job();

/// Starts `job` in a free slot: interprets its lines up to its first
/// command to run and starts it.
JobStep start_job(Job& job);

/// The end of a job, of a wait for a slot, or a stop signal.
struct JobEnd {
  Job* job = nullptr;  ///< the job that ended, or null
  JobStep step = JobStep::RUNNING;
  bool slot_freed = false;  ///< a jobserver token came (no job ended)
};

/// Waits until a job ends (taking the end of each command into its job and
/// starting its next one meanwhile), or, with `want_slot`, a jobserver
/// token comes, or a stop signal is caught (a null job, no slot).
JobEnd wait_for_job_end(bool want_slot);

/// How many jobs hold a slot.
std::size_t jobs_running();

/// What stops the jobs: the stop signal caught while they ran,
/// OUTPUT_LOST once a write of tolven's own output failed (reported then;
/// every running command has been asked to stop, as a signal asks it, and
/// no command starts any more), or 0.
int stop_signal_of_jobs();
constexpr int OUTPUT_LOST = -1;

/// Gives back the jobserver tokens that no job holds.
void give_back_free_slots();

/// Ends the run for the stop signal `signal_number`: waits for every
/// command (the signal has reached each), removes every local input file
/// and the target of every job that started and did not end, unless it is
/// precious, reports, and ends with the signal's status (OUTPUT_LOST: no
/// report, status 1).
[[noreturn]] void stop_all_jobs(int signal_number);

/// Under -J `path`: keeps the compile database there, and has nested runs
/// add to it. Without -J, a run started by one that keeps a database adds
/// to that. Called once, in the run's directory.
void start_compile_database(const std::optional<std::string>& path);

/// The local input file name used when the macro "-" gives none.
inline constexpr const char* DEFAULT_LOCAL_INPUT_FILE = "TEMP_LIF.TMP";

}  // namespace tolven
