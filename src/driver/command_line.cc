// The command line: option letters (also those of MAKEFLAGS in tolven's
// own form), the makefile of -f, the number of -j, macro definitions and
// the targets; and the usage text for a command line that is not good.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "base/text.h"
#include "driver/internal.h"
#include "platform/platform.h"
#include "store/macros.h"

namespace tolven {
namespace {

constexpr const char* VERSION = "1.80";
constexpr const char* VERSION_DATE = "04 Oct 89";

[[noreturn]] void print_version() {
  write_error_text(std::string("\nTOLVEN Version: ") + VERSION +
                   " Date: " + VERSION_DATE + "\n\n");
  // Does not return: the usage text follows the version and the run ends with status 1.
  usage_error();
}

// The number of jobs of "-j": the digits from `at` in `letters` (which
// `at` is moved past), else the all-digit argument that follows on the
// command line, else none (as many as processors). Zero jobs is a usage
// error.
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
    // Left on the last digit, because the caller's loop steps on by one: in "-j4k" the next letter
    // read is "k".
    at = end - 1;
  } else if (!from_makeflags && at + 1 == letters.size() &&
             index + 1 < args.size() && is_all_digits(args[index + 1])) {
    // Taken only when "j" is the last letter of its word, as in "-j 4"; the moved index tells the
    // caller that the next argument is used up.
    digits = args[++index];
    at = letters.size();
  }
  // No digits at all means the processor count, while "-j0" gives 0 and is refused.
  unsigned count = job_count(digits);
  if (count == 0) usage_error();
  return count;
}

void define_from_argument(const std::string& argument, std::size_t equals) {
  // The flags are a global that stands only around this call, so that macros defined later do not
  // get MACRO_PROTECTED too.
  macro_definition_flags = MACRO_PROTECTED;
  define_macro(std::string_view(argument).substr(0, equals),
               std::string_view(argument).substr(equals + 1));
  macro_definition_flags = 0;
}

// Whether the command line gave "-j": its count is put at 0 while the
// command line is read, which "-j" never leaves it at.
class CommandLineJobs {
 public:
  // Called once MAKEFLAGS has been read, so the count saved here is the one to fall back on.
  void begin() {
    makeflags_jobs_ = options.jobs;
    options.jobs = 0;
    begun_ = true;
  }
  // With 4 jobs from MAKEFLAGS and no "-j" on the command line, the 0 is still there and 4 comes
  // back; with "-j8" the 8 stays and the request records it.
  void end(Request& request) {
    if (!begun_) return;
    request.jobs_on_command_line = options.jobs != 0;
    if (options.jobs == 0) options.jobs = makeflags_jobs_;
  }

 private:
  unsigned makeflags_jobs_ = 1;
  bool begun_ = false;
};

}  // namespace

void usage_error() {
  write_error_text(std::string("Usage: ") + program_name +
                   " [-f makefile] [-deinpqrst] [macro=val ...] "
                   "[target(s) ...]\n");
  end_run(1);
}

unsigned job_count(std::string_view digits) {
  if (digits.empty()) return platform::processor_count();
  unsigned count = 0;
  // Capped after every digit, so a very long number settles at MOST_JOBS instead of wrapping
  // around. The characters must already be known to be digits.
  for (char c : digits)
    count = std::min(MOST_JOBS, count * 10 + static_cast<unsigned>(c - '0'));
  return count;
}

// Returns the index of the last argument used, which the caller's loop then steps past. An option
// that takes an argument does not end its word: in "-fk mk", "mk" becomes the makefile and "k" is
// still read as a letter.
std::size_t handle_options(const std::vector<std::string>& args,
                           std::size_t index, Request& request) {
  const std::string& letters = args[index];
  bool from_makeflags = index == 0;
  // Stays on the word that holds the letters, since -C, -f and -J move the index on while
  // read_job_count must still find the letters.
  std::size_t argument = index;
  for (std::size_t i = 1; i < letters.size(); ++i) {
    switch (letters[i]) {
      case 'C':
        // In MAKEFLAGS the letter is skipped and takes nothing, because the next element is
        // already the first word of the command line. The same holds for -f and -J.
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
        // Keeps the index from going back over arguments that earlier letters of the word have
        // taken.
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

Request read_arguments(int argc, char** argv) {
  std::string makeflags = platform::get_environment("MAKEFLAGS").value_or("");
  bool gnu_form = makeflags_in_gnu_form(
      makeflags, platform::get_environment("MAKELEVEL").has_value());
  std::vector<std::string> args;
  // Slot 0 is filled even when it is empty, because handle_options recognises MAKEFLAGS by index 0
  // and the command line must start at 1.
  args.push_back(gnu_form ? std::string() : makeflags);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  Request request;
  if (gnu_form) read_makeflags_of_another_make(makeflags, request);
  CommandLineJobs command_line_jobs;
  std::size_t index = 0;
  for (; index < args.size(); ++index) {
    // MAKEFLAGS options take no further argument, so index 1 is not skipped, and it comes before
    // the first command line option is handled.
    if (index == 1) command_line_jobs.begin();
    const std::string& argument = args[index];
    if (argument.empty()) continue;
    if (argument[0] == '-') {
      index = handle_options(args, index, request);
      continue;
    }
    std::size_t equals = argument.find('=');
    // The first word that is neither an option nor a definition ends the scan, and all that
    // follows is a target: "A=1 all B=2" defines A and asks for "all" and "B=2".
    if (equals == std::string::npos) break;
    define_from_argument(argument, equals);
  }
  command_line_jobs.end(request);
  // These wait until the command line's own macros are defined, and go in with the same
  // protection.
  for (const std::string& definition : request.makeflags_definitions)
    define_from_argument(definition, definition.find('='));
  // When the scan ran to the end, the index equals the size and the target list is empty.
  request.targets.assign(args.begin() + static_cast<std::ptrdiff_t>(index),
                         args.end());
  return request;
}

}  // namespace tolven
