// Command execution: runs the command set of a target, line by line, with
// its directives, echo and failure handling; at once, or as a job of a
// parallel build whose commands are started and taken back one by one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "reader/reader.h"

namespace tolven {

struct Name;
struct DependencyLine;
struct Command;

/// Runs the commands of `line` for `target`: directives, echo, run, and the
/// handling of failures, which end the run unless they are ignored. Under
/// -k a failure ends only the command set: its status is returned (else 0).
int interpret_command_set(Name* target, DependencyLine* line);

/// True when the command set of `line` holds a "%set", "%exit" or "%stat"
/// line: such a set runs alone, at its place in the serial order.
bool runs_alone(const DependencyLine* line);

/// The automatic macros that a target's commands see.
constexpr int AUTOMATIC_MACROS = 4;
inline constexpr const char* AUTOMATIC_MACRO_NAMES[AUTOMATIC_MACROS] = {
    "@", "?", "<", "*"};

/// The command sets of one target run as one job of a parallel build: its
/// lines run one after another, each expanded when it starts, with the
/// state of this job swapped in.
struct Job {
  Name* target = nullptr;
  DependencyLine* line = nullptr;        ///< the line whose commands run
  bool every_line = false;               ///< go on with the lines after `line`
  const Command* next = nullptr;         ///< the next command to interpret
  std::string macros[AUTOMATIC_MACROS];  ///< the values of "@", "?", "<", "*"
  ConditionalState conditionals;         ///< its open "%if" lines
  std::string preface;                   ///< written before its first output
  // The command that runs.
  platform::ChildId child = platform::NO_CHILD;
  std::string shown;             ///< its echo line, written when it ends
  platform::ChildStream output;  ///< its standard output, collected
  platform::ChildStream error;   ///< its standard error, collected
  bool ignore = false;
  bool use_interpreter = false;
  std::string local_input;  ///< its local input file, or empty
  int status = 0;           ///< the failure that ended the job
};

/// How far a job has come.
enum class JobStep {
  STARTED,   ///< a command was started: `child` runs
  WAITING,   ///< the next command's local input file is in use elsewhere
  FINISHED,  ///< every command ran
  FAILED,    ///< a command failed (reported; `status` holds its status)
};

/// Takes the automatic macros of the target being made as the job's own.
void take_job_macros(Job& job);

/// Interprets the job's lines up to the next command to run, and starts it
/// without waiting.
JobStep advance_job(Job& job);

/// Takes the end of the job's running command: its echo line and output
/// are written, then what tolven says about it; then the job goes on.
JobStep finish_job_command(Job& job, const platform::ProgramEnd& end);

/// Removes the local input file of a job whose command was interrupted.
void abandon_job_command(Job& job);

/// Ends the run for a stop signal caught while jobs ran: every target in
/// `unfinished` is removed unless it is precious. `signal_number` 0 ends
/// it for tolven's own output that was lost (see output_lost), status 1.
[[noreturn]] void stop_jobs_for_signal(const std::vector<Name*>& unfinished,
                                       int signal_number);

/// True once a write of tolven's own output failed (reported then): from
/// then on no command starts, and every running command has been asked to
/// stop, as a stop signal asks it. The run then stops as for a signal,
/// with stop_jobs_for_signal(unfinished, 0).
bool output_lost();

/// Makes room for `count` jobs whose commands run at once, and what
/// waiting for them needs; a fatal error when that cannot be made.
void reserve_job_slots(std::size_t count);

/// Under -J `path`: keeps the compile database there, and has nested runs
/// add to it. Without -J, a run started by one that keeps a database adds
/// to that. Called once, in the run's directory.
void start_compile_database(const std::optional<std::string>& path);

/// The local input file name used when the macro "-" gives none.
inline constexpr const char* DEFAULT_LOCAL_INPUT_FILE = "TEMP_LIF.TMP";

}  // namespace tolven
