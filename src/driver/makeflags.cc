// MAKEFLAGS, read and exported. Read in the form that GNU make writes for
// the makes it starts ("ks -j4 --jobserver-auth=3,4 -- CFLAGS=-O2"), tolven
// takes the options it shares with that make, the job count, the jobserver
// and the definitions, and ignores the rest (its own form is read as the
// command line's first argument). Exported, it hands the option letters and
// the jobserver on to nested runs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/options.h"
#include "base/text.h"
#include "driver/internal.h"
#include "store/macros.h"

namespace tolven {
namespace {

// The option letters that tolven hands on to nested runs; only these are
// taken from another make's MAKEFLAGS.
constexpr std::string_view SHARED_LETTERS = "eiknqrsty";

// GNU make's letters that take a value, written attached to them
// ("-Iinclude", "-l2.5", "-Otarget"): the rest of the word is that value,
// whose letters must not pass for options.
constexpr std::string_view VALUE_LETTERS = "CEIOWfjlo";

void take_letters(std::string_view letters, GnuMakeflags& flags) {
  for (char c : letters) {
    if (VALUE_LETTERS.find(c) != std::string_view::npos) return;
    if (SHARED_LETTERS.find(c) != std::string_view::npos) flags.letters += c;
  }
}

// "-jN": N jobs (kept as written, so that the count's limits are checked
// where the command line's are); "-j" alone: as many as processors.
bool take_job_count(std::string_view word, GnuMakeflags& flags) {
  if (!word.starts_with("-j")) return false;
  std::string_view digits = word.substr(2);
  if (!digits.empty() && !is_all_digits(digits)) return false;
  flags.jobs = std::string(digits);
  return true;
}

bool take_jobserver(std::string_view word, GnuMakeflags& flags) {
  for (std::string_view key : {"--jobserver-auth=", "--jobserver-fds="}) {
    if (!word.starts_with(key)) continue;
    flags.jobserver = std::string(word);
    return true;
  }
  return false;
}

// The jobserver's words at the end of the exported MAKEFLAGS.
void append_jobserver_words(const Request& request, std::string& flags) {
  if (request.jobserver_words.empty()) return;
  if (!flags.empty()) flags += ' ';
  flags += request.jobserver_words;
}

}  // namespace

bool makeflags_in_gnu_form(std::string_view value, bool makelevel_set) {
  if (makelevel_set) return true;
  std::size_t cursor = 0;
  for (std::string_view word = next_word(value, cursor); !word.empty();
       word = next_word(value, cursor))
    if (word.starts_with("--")) return true;
  return false;
}

GnuMakeflags read_gnu_makeflags(std::string_view value) {
  GnuMakeflags flags;
  std::size_t cursor = 0;
  bool first = true;
  bool definitions = false;
  for (std::string_view word = next_word(value, cursor); !word.empty();
       word = next_word(value, cursor), first = false) {
    if (definitions) {
      if (word.find('=') != std::string_view::npos)
        flags.definitions.emplace_back(word);
      continue;
    }
    if (word == "--") {
      definitions = true;
      continue;
    }
    if (take_jobserver(word, flags) || take_job_count(word, flags)) continue;
    // Long options of another make ("--no-print-directory") are ignored,
    // and so is every word without "-" but the first.
    if (word.starts_with("--")) continue;
    if (word.starts_with("-"))
      take_letters(word.substr(1), flags);
    else if (first)
      take_letters(word, flags);
  }
  return flags;
}

void read_makeflags_of_another_make(const std::string& value,
                                    Request& request) {
  GnuMakeflags flags = read_gnu_makeflags(value);
  if (!flags.letters.empty()) {
    std::vector<std::string> letters = {"-" + flags.letters};
    handle_options(letters, 0, request);
  }
  // "-j" alone is as many as processors, and a count of 0 is no count.
  if (flags.jobs) {
    unsigned count = job_count(*flags.jobs);
    if (count > 0) options.jobs = count;
  }
  request.jobserver = std::move(flags.jobserver);
  request.makeflags_definitions = std::move(flags.definitions);
}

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

}  // namespace tolven
