// The conditional directives shared by makefiles ("#if") and command sets
// ("%if"), and the evaluation of their conditions.
#include <string>

#include "base/diagnostics.h"
#include "base/options.h"
#include "base/text.h"
#include "reader/reader.h"
#include "store/macros.h"

namespace tolven {
namespace {

// Nested conditionals are kept as one state per level; at level 0 none is open. handle_conditional
// takes a line's kind: an opening directive evaluates its condition and pushes a state, an else
// flips it, an endif pops it, and for other kinds the result says whether to skip. Makefiles and
// command sets share this one stack, so swap_conditionals returns the state it replaces, for the
// caller to put back.
ConditionalState stack;

bool in_skipped_branch() {
  // A branch taken inside a skipped one is still skipped, so the innermost state alone does not
  // decide.
  for (int d = 0; d <= stack.depth; ++d)
    if (stack.states[d] & COND_SKIPPING) return true;
  return false;
}

int open_conditional(std::string& line, int kind) {
  if (stack.depth >= MAX_CONDITIONAL_DEPTH)
    fatal_error_at_line("%cif and %cifn statements nested too deeply",
                        directive_char, directive_char);
  // Four characters cover both spellings: "#if A = b" and "#ifn A = b" each leave "A = b".
  std::size_t start = skip_white_space(line, line.size() < 4 ? line.size() : 4);
  int holds = evaluate_condition(line.substr(start));
  if (kind == COND_IFN) holds = !holds;
  stack.states[++stack.depth] = holds ? COND_TAKING : COND_SKIPPING;
  return 1;
}

}  // namespace

int handle_conditional(std::string& line, int kind) {
  int& state = stack.states[stack.depth];
  switch (kind) {
    case COND_IF:
    case COND_IFN: return open_conditional(line, kind);
    case COND_ELSE:
      if (state == 0 || (state & COND_ELSE_SEEN))
        fatal_error_at_line("%celse without %cif", directive_char,
                            directive_char);
      // The else stays marked in the state, so that a second one at this level is an error.
      state = COND_ELSE_SEEN |
              ((state & COND_TAKING) ? COND_SKIPPING : COND_TAKING);
      return 1;
    case COND_ENDIF:
      if (state == 0)
        fatal_error_at_line("%cendif without %cif", directive_char,
                            directive_char);
      state = 0;
      --stack.depth;
      return 1;
    default: return in_skipped_branch() ? COND_SKIPPING : 0;
  }
}

int evaluate_condition(std::string text) {
  std::size_t op = find_unescaped(text, 0, '=');
  if (op == std::string::npos)
    fatal_error_at_line("No conditional on %cif statement", directive_char);

  std::string right = text.substr(skip_white_space(text, op + 1));
  if (std::size_t newline = right.rfind('\n'); newline != std::string::npos)
    right.resize(newline);

  std::string_view left(text.data(), op);
  std::size_t cursor = 0;
  std::string word(next_word(left, cursor));
  if (word.empty())
    fatal_error_at_line("Bad conditional on %cif statement", directive_char);

  // Only the right side is expanded; the left word is itself the macro's name. An undefined macro
  // counts as empty, so "X =" holds without X.
  expand_macros(right);
  Macro* macro = find_macro(word);
  std::string value;
  // A substituted value serves one test only: it is moved out and cleared, after which
  // macro->value counts again.
  if (macro && macro->substituted) {
    value = std::move(*macro->substituted);
    macro->substituted.reset();
  } else if (macro) {
    value = macro->value;
  }
  return right == value ? 1 : 0;
}

void check_conditionals_at_end_of_file() {
  if (stack.depth == 1) fatal_error("End of file - expected #endif");
  if (stack.depth > 1)
    fatal_error("End of file - expected %d #endif's", stack.depth);
}

void check_conditionals_at_end_of_command_set() {
  // The message is a format string, so %% prints a single percent sign.
  if (stack.depth == 1) fatal_error("End of command set - expected %%endif");
  if (stack.depth > 1)
    fatal_error("End of command set - expected %d %%endif's", stack.depth);
}

void reset_conditionals() { stack = ConditionalState{}; }

ConditionalState swap_conditionals(const ConditionalState& state) {
  ConditionalState previous = stack;
  stack = state;
  return previous;
}

}  // namespace tolven
