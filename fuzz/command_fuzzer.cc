// Feeds arbitrary text to the parts of command handling that take text
// apart: the splitting of a direct command into redirections and words, the
// choice of the command interpreter, and the conditions of "%if" lines.
// What a split command must look like is checked as well; a violation
// aborts, so the fuzzer reports it as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/diagnostics.h"
#include "base/options.h"
#include "base/text.h"
#include "exec/internal.h"
#include "reader/reader.h"
#include "store/macros.h"

namespace {

struct RunEnded {
  int status;
};

[[noreturn]] void throw_run_ended(int status) { throw RunEnded{status}; }

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "command_fuzzer: %s\n", what);
  std::abort();
}

bool has_white_space(const std::string& text) {
  for (char c : text)
    if (tolven::is_white_space(c)) return true;
  return false;
}

void check_split(const std::string& text) {
  tolven::CommandParts parts = tolven::split_command(text);
  // Nothing is lost: every character that is not white space is in a word,
  // in a name, or one of the operators taken out.
  std::size_t kept = 0;
  for (const std::string& word : parts.words) kept += word.size();
  for (const std::string& word : parts.words)
    if (word.empty() || has_white_space(word)) violated("a word is blank");
  if (parts.redirections.size() > 3) violated("more than three redirections");
  bool seen[3] = {false, false, false};
  int last_order = -1;
  for (const tolven::Redirection& r : parts.redirections) {
    if (r.stream < 0 || r.stream > 2) violated("no such stream");
    if (seen[r.stream]) violated("a stream redirected twice");
    seen[r.stream] = true;
    // Input, error, output: the order in which they are taken out.
    int order = r.stream == 0 ? 0 : r.stream == 2 ? 1 : 2;
    if (order < last_order) violated("redirections out of order");
    last_order = order;
    kept += r.name.size() + (r.stream == 2 ? 2 : 1) + (r.mode == 'a' ? 1 : 0);
    if (has_white_space(r.name)) violated("a redirection name with a blank");
    if (r.stream == 0 ? r.mode != 'r' : r.mode != 'w' && r.mode != 'a')
      violated("a mode that does not fit its stream");
  }
  std::size_t written = 0;
  for (char c : text)
    if (!tolven::is_white_space(c)) ++written;
  if (kept != written) violated("a character was lost");
}

void define_condition_macros() {
  tolven::reset_macro_table();
  tolven::define_macro("$", std::string(1, tolven::DOLLAR_PLACEHOLDER));
  tolven::define_macro("X", "abc");
  tolven::define_macro("E", "");
  tolven::define_macro("OBJS", "a.obj b.obj c.obj");
  tolven::define_macro("B", "$(X)$(X)");
  tolven::define_macro("R", "x$(R)");
  tolven::define_macro("L", std::string(400, 'l'));
  tolven::define_macro("LL", "$(L)$(L)$(L)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  tolven::set_exit_hook(throw_run_ended);
  std::string text(reinterpret_cast<const char*>(data), size);

  check_split(text);
  int interpreter = tolven::needs_interpreter(text);
  if (interpreter != 0 && interpreter != 1) violated("needs_interpreter");

  define_condition_macros();
  tolven::directive_char = '%';
  try {
    int holds = tolven::evaluate_condition(text);
    if (holds != 0 && holds != 1) violated("evaluate_condition");
  } catch (const RunEnded&) {
    // "No conditional", "Bad conditional", an expansion error: all fatal.
  }
  return 0;
}
