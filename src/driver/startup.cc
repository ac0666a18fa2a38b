// Start-up: the environment and the command line become macros and option
// settings; the makefile is read; the requested targets are made.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "base/text.h"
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

constexpr const char* VERSION = "1.80";
constexpr const char* VERSION_DATE = "04 Oct 89";

// What the arguments asked for beyond the option settings.
struct Request {
  int environment_overrides = 0;
  std::optional<std::string> makefile_name;
  std::vector<std::string> directories;      ///< of -C, in the order given
  std::optional<std::string> database_name;  ///< of -J
  std::vector<std::string> targets;
  bool jobs_on_command_line = false;  ///< "-j" among the arguments
  std::string jobserver;              ///< the jobserver word of MAKEFLAGS
  std::string
      jobserver_words;  ///< handed on in MAKEFLAGS: "-jN --jobserver-auth=R,W"
  std::vector<std::string> makeflags_definitions;  ///< after "--" there
};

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

[[noreturn]] void print_version() {
  write_error_text(std::string("\nTOLVEN Version: ") + VERSION +
                   " Date: " + VERSION_DATE + "\n\n");
  usage_error();
}

// More jobs than this are as many as this.
constexpr unsigned MOST_JOBS = 100000;

// The number of jobs of "-j": the digits from `at` in `letters` (which
// `at` is moved past), else the all-digit argument that follows on the
// command line, else the processors tolven may run on. Zero jobs is a
// usage error.
unsigned read_job_count(const std::vector<std::string>& args,
                        std::size_t& index, std::size_t& at,
                        bool from_makeflags) {
  const std::string& letters = args[index];
  std::string_view digits;
  std::size_t end = at + 1;
  while (end < letters.size() && letters[end] >= '0' && letters[end] <= '9')
    ++end;
  if (end > at + 1) {
    digits = std::string_view(letters).substr(at + 1, end - at - 1);
    at = end - 1;
  } else if (!from_makeflags && at + 1 == letters.size() &&
             index + 1 < args.size() && is_all_digits(args[index + 1])) {
    digits = args[++index];
    at = letters.size();
  } else {
    return platform::processor_count();
  }
  unsigned count = 0;
  for (char c : digits)
    count = std::min(MOST_JOBS, count * 10 + static_cast<unsigned>(c - '0'));
  if (count == 0) usage_error();
  return count;
}

// Handles the option letters of args[index]; the value of MAKEFLAGS stands
// at index 0, where "f" and "p" are ignored. Returns the index of the last
// argument consumed.
std::size_t handle_options(const std::vector<std::string>& args,
                           std::size_t index, Request& request) {
  const std::string& letters = args[index];
  bool from_makeflags = index == 0;
  std::size_t argument = index;
  for (std::size_t i = 1; i < letters.size(); ++i) {
    switch (letters[i]) {
      case 'C':
        if (from_makeflags) break;
        if (index + 1 >= args.size()) usage_error();
        request.directories.push_back(args[++index]);
        break;
      case 'c': ++options.recheck_times; break;
      case 'd': ++options.debug; break;
      case 'e': ++request.environment_overrides; break;
      case 'f':
        if (from_makeflags) break;
        if (index + 1 >= args.size()) usage_error();
        request.makefile_name = args[++index];
        break;
      case 'g':
        if (!from_makeflags) options.graph = 1;
        break;
      case 'i': options.ignore_errors = 1; break;
      case 'J':
        if (from_makeflags) break;
        if (index + 1 >= args.size()) usage_error();
        request.database_name = args[++index];
        break;
      case 'j': {
        std::size_t at = i;
        options.jobs = read_job_count(args, argument, at, from_makeflags);
        index = std::max(index, argument);
        i = at;
        break;
      }
      case 'k': options.keep_going = 1; break;
      case 'n': options.execute = 0; break;
      case 'p':
        if (!from_makeflags) options.print_database = 1;
        break;
      case 'q': options.question = 1; break;
      case 'r': options.builtin_rules = 0; break;
      case 's': options.silent = 1; break;
      case 't': options.touch = 1; break;
      case 'y': options.explain = 1; break;
      case 'v': print_version();
      default: usage_error();
    }
  }
  return index;
}

void define_from_argument(const std::string& argument, std::size_t equals) {
  macro_definition_flags = MACRO_PROTECTED;
  define_macro(std::string_view(argument).substr(0, equals),
               std::string_view(argument).substr(equals + 1));
  macro_definition_flags = 0;
}

// The job count of "-jN" in another make's MAKEFLAGS; "-j" alone is as
// many as processors, and a count of 0 is no count at all.
void take_makeflags_job_count(const std::string& digits) {
  if (digits.empty()) {
    options.jobs = platform::processor_count();
    return;
  }
  unsigned count = 0;
  for (char c : digits)
    count = std::min(MOST_JOBS, count * 10 + static_cast<unsigned>(c - '0'));
  if (count > 0) options.jobs = count;
}

// MAKEFLAGS as another make writes it: its letters act as options, its job
// count and jobserver are taken, and its definitions wait until the command
// line's are made (those of the command line win).
void read_makeflags_of_another_make(const std::string& value,
                                    Request& request) {
  GnuMakeflags flags = read_gnu_makeflags(value);
  if (!flags.letters.empty()) {
    std::vector<std::string> letters = {"-" + flags.letters};
    handle_options(letters, 0, request);
  }
  if (flags.jobs) take_makeflags_job_count(*flags.jobs);
  request.jobserver = std::move(flags.jobserver);
  request.makeflags_definitions = std::move(flags.definitions);
}

// Whether the command line gave "-j": its count is put at 0 while the
// command line is read, which "-j" never leaves it at.
class CommandLineJobs {
 public:
  void begin() {
    makeflags_jobs_ = options.jobs;
    options.jobs = 0;
    begun_ = true;
  }
  void end(Request& request) {
    if (!begun_) return;
    request.jobs_on_command_line = options.jobs != 0;
    if (options.jobs == 0) options.jobs = makeflags_jobs_;
  }

 private:
  unsigned makeflags_jobs_ = 1;
  bool begun_ = false;
};

// The value of MAKEFLAGS is read as a first argument, then the command
// line; in another make's form it is read on its own first.
Request read_arguments(int argc, char** argv) {
  std::string makeflags = platform::get_environment("MAKEFLAGS").value_or("");
  bool gnu_form = makeflags_in_gnu_form(
      makeflags, platform::get_environment("MAKELEVEL").has_value());
  std::vector<std::string> args;
  args.push_back(gnu_form ? std::string() : makeflags);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  Request request;
  if (gnu_form) read_makeflags_of_another_make(makeflags, request);
  CommandLineJobs command_line_jobs;
  std::size_t index = 0;
  for (; index < args.size(); ++index) {
    if (index == 1) command_line_jobs.begin();
    const std::string& argument = args[index];
    if (argument.empty()) continue;
    if (argument[0] == '-') {
      index = handle_options(args, index, request);
      continue;
    }
    std::size_t equals = argument.find('=');
    if (equals == std::string::npos) break;
    define_from_argument(argument, equals);
  }
  command_line_jobs.end(request);
  for (const std::string& definition : request.makeflags_definitions)
    define_from_argument(definition, definition.find('='));
  request.targets.assign(args.begin() + static_cast<std::ptrdiff_t>(index),
                         args.end());
  return request;
}

// Enters the directories of -C, each from the one before, once the whole
// command line is known to be good: the makefile, its include files and
// HOME are then those of the last.
void change_directories(const Request& request) {
  for (const std::string& directory : request.directories)
    if (!platform::change_directory(directory))
      fatal_error("Unable to change to directory %s", directory.c_str());
}

// ---- the jobserver ----

// Whether jobs run in parallel at all: -n, -q and -t walk serially.
bool commands_run_in_parallel() {
  return options.jobs > 1 && options.execute && !options.question &&
         !options.touch;
}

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
  else if (commands_run_in_parallel())
    serve_jobserver(request);
}

// The jobserver's words at the end of the exported MAKEFLAGS.
void append_jobserver_words(const Request& request, std::string& flags) {
  if (request.jobserver_words.empty()) return;
  if (!flags.empty()) flags += ' ';
  flags += request.jobserver_words;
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

// Hands the option letters on to nested runs.
void export_makeflags(const Request& request) {
  std::string flags = "-";
  if (request.environment_overrides) flags += 'e';
  if (options.ignore_errors) flags += 'i';
  if (options.keep_going) flags += 'k';
  if (!options.execute) flags += 'n';
  if (options.question) flags += 'q';
  if (!options.builtin_rules) flags += 'r';
  if (options.silent) flags += 's';
  if (options.touch) flags += 't';
  if (options.explain) flags += 'y';
  if (flags == "-") flags.clear();
  append_jobserver_words(request, flags);
  define_macro("+MAKEFLAGS", flags);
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

void usage_error() {
  write_error_text(std::string("Usage: ") + program_name +
                   " [-f makefile] [-deinpqrst] [macro=val ...] "
                   "[target(s) ...]\n");
  end_run(1);
}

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
