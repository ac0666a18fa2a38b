// The run, its start-up steps in order: the environment becomes macros and
// the arguments option settings (command_line.cc, makeflags.cc); the
// jobserver is set up; the makefile is read; the requested targets are made.
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "driver/driver.h"
#include "driver/internal.h"
#include "exec/exec.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/update.h"

namespace tolven {

namespace {

void import_environment() {
  macro_definition_flags = MACRO_FROM_ENVIRONMENT;
  for (const std::string& entry : platform::environment_entries()) {
    std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    define_macro(std::string_view(entry).substr(0, equals),
                 std::string_view(entry).substr(equals + 1));
  }
  protected_mode = platform::protected_mode() ? 1 : 0;
  define_macro("TOLVEN_OS", protected_mode ? "OS2" : "DOS");
  macro_definition_flags = 0;
}

// A makefile given as text instead of a file (fuzzing).
std::optional<std::string> makefile_text;

// The directory that -C entered, as the messages about it name it.
std::string entered_directory;

int say_leaving_directory(int status) {
  write_output_text(std::string(program_name) + ": Leaving directory '" +
                    entered_directory + "'\n");
  return status;
}

// Enters the directories of -C, each from the one before, once the whole
// command line is known to be good: the makefile, its include files and
// HOME are then those of the last. As GNU make does, tolven names the
// directory it entered first and last on the standard output, so that
// editors and logs find the files named in between; not under -s, nor
// under -g, whose standard output is a graph.
void change_directories(const Request& request) {
  for (const std::string& directory : request.directories)
    if (!platform::change_directory(directory))
      fatal_error("Unable to change to directory %s", directory.c_str());
  if (request.directories.empty() || options.silent || options.graph) return;
  entered_directory = platform::current_directory();
  write_output_text(std::string(program_name) + ": Entering directory '" +
                    entered_directory + "'\n");
  add_end_of_run_action(say_leaving_directory);
}

// ---- the jobserver ----

// With -j N > 1 tolven serves N-1 tokens to the nested runs and takes its
// own from them too, so that all of them together run at most N jobs.
void serve_jobserver(Request& request) {
  std::optional<std::string> auth =
      platform::create_jobserver(options.jobs - 1);
  if (!auth) return;  // the jobs still run, each make on its own
  request.jobserver_words =
      "-j" + std::to_string(options.jobs) + " --jobserver-auth=" + *auth;
}

// Under the jobserver of the make that started it, tolven takes a token for
// each job beyond its first and hands the jobserver on to its own nested
// runs; one it cannot use leaves it serial. A "-j" of its own command line
// makes it a make of its own instead.
void use_jobserver_of_makeflags(Request& request) {
  if (!platform::join_jobserver(request.jobserver)) {
    write_error_text(std::string(program_name) +
                     ": jobserver unavailable: using -j1\n");
    options.jobs = 1;
    return;
  }
  std::string count;
  if (options.jobs > 1) {
    count = "-j" + std::to_string(options.jobs) + " ";
  } else {
    options.jobs = MOST_JOBS;  // as many as there are tokens
  }
  request.jobserver_words = count + request.jobserver;
}

// Done before any file is opened, so that no descriptor of tolven's own can
// take the place of one that MAKEFLAGS names but that is not open.
void set_up_jobserver(Request& request) {
  if (!request.jobserver.empty() && !request.jobs_on_command_line)
    use_jobserver_of_makeflags(request);
  else if (job_slots() > 1)
    serve_jobserver(request);
}

void open_input(const Request& request) {
  if (makefile_text) {
    open_makefile_text(std::move(*makefile_text), "makefile");
    makefile_text.reset();
    return;
  }
  platform::TextInput input;
  if (request.makefile_name == "-") {
    input.open_standard_input();
    open_makefile(std::move(input), "stdin");
    return;
  }
  std::string name = request.makefile_name.value_or("makefile");
  if (!input.open(name)) fatal_error("Unable to open file %s", name.c_str());
  open_makefile(std::move(input), name);
}

void define_builtin_macros() {
  define_macro("\\", "\\");
  define_macro("HOME", platform::current_directory());
  define_macro("$", std::string(1, DOLLAR_PLACEHOLDER));
  define_macro("MAKE", program_name);
  define_macro("-", DEFAULT_LOCAL_INPUT_FILE);
}

void apply_option_targets() {
  if (find_name(".SILENT")->flags & NAME_HAS_LINES) options.silent = 1;
  if (find_name(".IGNORE")->flags & NAME_HAS_LINES) options.ignore_errors = 1;
}

[[noreturn]] void run_steps(int argc, char** argv);

int make_requested_targets(const Request& request) {
  std::vector<Name*> targets;
  for (const std::string& target : request.targets)
    targets.push_back(find_name(target));
  if (targets.empty()) targets.push_back(main_name());
  if (options.graph) {
    write_dependency_graph(targets);
    return 0;
  }
  return make_targets(targets);
}

}  // namespace

void use_makefile_text(std::string text) { makefile_text = std::move(text); }

void run_tolven(int argc, char** argv) {
  reserve_memory_for_reports();
  try {
    run_steps(argc, argv);
  } catch (const std::bad_alloc&) {
    // An allocation of no table ran out of memory: a line, an expansion.
    fatal_error("Cannot allocate memory");
  }
}

namespace {

[[noreturn]] void run_steps(int argc, char** argv) {
  import_environment();
  Request request = read_arguments(argc, argv);
  change_directories(request);
  start_compile_database(request.database_name);
  set_up_jobserver(request);
  open_input(request);
  if (request.environment_overrides) protect_environment_macros();
  if (options.builtin_rules) install_builtin_rules();
  define_builtin_macros();
  parse_makefile();
  clear_current_line_number();
  directive_char = '%';
  apply_option_targets();
  name_dependency_files();
  start_prefetch_file_times();
  read_dependency_files();
  export_makeflags(request);
  if (options.print_database) print_database_listing();
  mark_precious();
  if (!options.execute) options.silent = 0;
  if (!main_name()) fatal_error("No targets found to build");
  check_all_cycles();
  prefetch_file_times();
  int result = make_requested_targets(request);
  end_run(options.question && result != 0 ? 1 : build_failure_status());
}

}  // namespace

void reset_driver_state() {
  reset_options();
  makefile_text.reset();
}

}  // namespace tolven
