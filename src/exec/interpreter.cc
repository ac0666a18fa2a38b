// The command-set interpreter: directives, prefixes, echo, and what a
// failed command does to the run. The runner (runner.cc) takes a job's
// lines through these, one command at a time.
#include <cstdint>
#include <string>

#include "base/diagnostics.h"
#include "base/options.h"
#include "base/text.h"
#include "exec/exec.h"
#include "exec/internal.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/update.h"

namespace tolven {
namespace {

// Carries a command line from its written text to its consequences for the run. The text is first
// classified by how it starts: directives are performed on the spot, while an ordinary line is
// expanded, stripped of its prefixes and split into a form to show and a form to run. Once a
// command has ended, its result is judged against the switches read from its prefixes, and a
// failure becomes a report, an exit status and usually the removal of the target. The longer
// "%ifn" is tested before "%if", which would match it too.
int classify_command(const std::string& text) {
  if (text.starts_with("%ifn")) return COND_IFN;
  if (text.starts_with("%if")) return COND_IF;
  if (text.starts_with("%else")) return COND_ELSE;
  if (text.starts_with("%endif")) return COND_ENDIF;
  if (text.starts_with("%set")) return DIRECTIVE_SET;
  if (text.starts_with("%exit")) return DIRECTIVE_EXIT;
  if (text.starts_with("%stat")) return DIRECTIVE_STAT;
  return COND_NONE;
}

// The status of "%exit": a decimal number after blanks and tabs, with an
// optional sign; no digits give 0.
int exit_status(const std::string& text) {
  std::size_t at = skip_spaces_and_tabs(text, 0);
  bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  // Unsigned, so a number too long wraps around instead of being undefined overflow.
  unsigned value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
  // For "-3", 0u - 3 is 4294967293, which converts to the int -3.
  return static_cast<int>(negative ? 0u - value : value);
}

// `text` is what follows "%set". Without an unescaped '=' nothing is defined and no error is
// raised.
void run_set_directive(std::string text) {
  std::size_t start = skip_white_space(text, 0);
  std::size_t equals = find_unescaped(text, start, '=');
  if (equals == std::string::npos) return;
  // A view into `text`, which must stay unchanged until define_macro has run. The value reaches to
  // the end of the line, trailing blanks included.
  std::string_view value =
      std::string_view(text).substr(skip_white_space(text, equals + 1));
  std::size_t cursor = 0;
  std::string_view name =
      next_word(std::string_view(text).substr(start, equals - start), cursor);
  if (name.empty()) fatal_error_at_line("Macro definition without macro name");
  define_macro(name, value);
}

void run_stat_directive(const std::string& text) {
  Name* name =
      find_name(std::string_view(text).substr(skip_white_space(text, 0)));
  if (!(name->flags & NAME_HAS_LINES)) return;
  read_file_time(name);
  // The walk meets it again as a new visit; -y says why it is rebuilt then.
  if (name->flags & NAME_MADE) name->flags |= NAME_ASKED_AGAIN;
  // Cleared last, because the test above still has to see whether the name was made.
  name->flags &= ~NAME_MADE;
}

// Reads the prefixes '@', '-' and '+' off the expanded command; a backslash
// ends them and hides a prefix character behind it.
std::string take_prefixes(const std::string& expanded, Switches& switches) {
  // Prefixes may come in any order and repeat, but a blank ends them: "@-cc x.c" sets silent and
  // ignore and leaves "cc x.c".
  std::size_t at = 0;
  for (; at < expanded.size(); ++at) {
    char c = expanded[at];
    if (c == '@')
      switches.silent = true;
    else if (c == '-')
      switches.ignore = true;
    else if (c == '+')
      switches.use_interpreter = true;
    else
      break;
  }
  // Only the backslash is dropped: "@\-x" becomes "-x" with ignore untouched. Before any other
  // character the backslash stays in the command.
  if (at + 1 < expanded.size() && expanded[at] == '\\' &&
      (expanded[at + 1] == '@' || expanded[at + 1] == '-' ||
       expanded[at + 1] == '+'))
    ++at;
  return expanded.substr(at);
}

// The command as shown: continuation joints as backslash-newline, dollars
// restored.
std::string echo_text(const std::string& command) {
  std::string shown = "    ";
  for (std::size_t i = 0; i < command.size(); ++i) {
    // A newline that ends the command is no joint and is copied without a backslash.
    if (command[i] == '\n' && i + 1 < command.size())
      shown += "\\\n";
    else
      shown += command[i] == DOLLAR_PLACEHOLDER ? '$' : command[i];
  }
  shown += '\n';
  return shown;
}

// Skips the last character, by the same rule as echo_text.
void join_continued_lines(std::string& command) {
  for (std::size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == '\n') command[i] = ' ';
}

std::string failure_report(const CommandResult& result) {
  std::string prefix = std::string(program_name) + ": ";
  switch (result.kind) {
    case CommandResult::INTERRUPTED: return prefix + "Interrupted";
    case CommandResult::NOT_STARTED: return prefix + "Couldn't execute command";
    case CommandResult::REDIRECTION_ERROR: return prefix + "Redirection error";
    case CommandResult::EXITED: break;
  }
  return prefix + "Error return " + std::to_string(result.code);
}

}  // namespace

// `kind` must be the one command_kind gave for this same `text`, since the fixed offsets skip the
// directive word: 5 characters for "%exit" and "%stat", 4 for "%set".
bool run_directive(const std::string& text, int kind) {
  switch (kind) {
    case DIRECTIVE_EXIT: end_run(exit_status(text.substr(5)));
    case DIRECTIVE_SET: run_set_directive(text.substr(4)); return true;
    case DIRECTIVE_STAT: run_stat_directive(text.substr(5)); return true;
  }
  return false;
}

int command_kind(const std::string& text) { return classify_command(text); }

PreparedLine prepare_line(std::string text) {
  PreparedLine prepared;
  Switches& switches = prepared.switches;
  // "$(MAKE)" marks a nested run: it runs under -n too, and gets the
  // jobserver.
  if (text.find("$(MAKE)") != std::string::npos) {
    switches.execute = true;
    prepared.nested_run = true;
  }
  // Expansion follows the search for "$(MAKE)", which needs the text as written, and precedes
  // take_prefixes, so a macro's value can supply prefixes.
  expand_macros(text);
  prepared.line = take_prefixes(text, switches);
  // Only ever switches the interpreter on, so a '+' prefix keeps its effect.
  if (needs_interpreter(prepared.line)) switches.use_interpreter = true;
  // Built before the joints are turned into blanks, because echo_text recognises them by their
  // newlines.
  if (!switches.silent) prepared.shown = echo_text(prepared.line);
  join_continued_lines(prepared.line);
  return prepared;
}

Verdict judge_result(Name* target, const CommandResult& result,
                     const Switches& switches) {
  (void)target;
  if (result.succeeded()) return Verdict::GO_ON;
  // Comes before the general ignore rule: here '-' alone is not enough, and unless protected_mode
  // is set as well the run ends.
  if (switches.use_interpreter && result.kind == CommandResult::NOT_STARTED) {
    if (switches.ignore && protected_mode) {
      write_output_text("(Ignored)\n");
      return Verdict::GO_ON;
    }
    fatal_error("Couldn't execute shell");
  }
  // Reads the global option, not switches.execute, which a "$(MAKE)" line turns on for itself;
  // failures of such lines are thus passed over when execution is off. An interruption is never
  // ignored.
  if ((switches.ignore || !options.execute) &&
      result.kind != CommandResult::INTERRUPTED) {
    write_output_text(failure_report(result) + " (Ignored)\n");
    return Verdict::GO_ON;
  }
  return Verdict::FAILED;
}

// The report is written first, so the removal message follows it. A redirection error also costs
// the target its file.
void report_failure(Name* target, const std::string& report,
                    const CommandResult& result) {
  write_output_text(report + "\n");
  // The file is removed unless it is precious or its command never started.
  if (result.kind != CommandResult::NOT_STARTED)
    remove_unfinished_target(target);
}

void remove_unfinished_target(Name* target) {
  if (target->flags & NAME_PRECIOUS) return;
  std::string path = restore_dollars(target->text);
  // The message appears only when delete_file reports success.
  if (platform::delete_file(path))
    write_output_text(std::string(program_name) + ": '" + path + "' removed\n");
}

std::string failure_report_for(const CommandResult& result) {
  return failure_report(result);
}

int exit_status_for(const CommandResult& result) {
  switch (result.kind) {
    case CommandResult::NOT_STARTED: return RESULT_NOT_STARTED;
    case CommandResult::REDIRECTION_ERROR: return RESULT_REDIRECTION_ERROR;
    case CommandResult::INTERRUPTED: return RESULT_INTERRUPTED;
    case CommandResult::EXITED: break;
  }
  // The code is unsigned, so 0xFFFFFFFF also gives 255 and the cast always fits.
  return result.code > 255 ? 255 : static_cast<int>(result.code);
}

void stop_for_signal(const std::vector<Name*>& targets, int signal_number) {
  // No report is written here, only the removal messages.
  if (signal_number == 0) {
    for (Name* target : targets) remove_unfinished_target(target);
    end_run(1);
  }
  int status = 128 + signal_number;
  std::string report = std::string(program_name) + ": Interrupted by " +
                       platform::signal_name(signal_number);
  // With SIGTERM as 15 the status is 143, but the interrupt signal gives 4 rather than 128+N,
  // matching what exit_status_for returns for an interrupted command.
  if (signal_number == platform::interrupt_signal()) {
    status = RESULT_INTERRUPTED;
    report = failure_report({CommandResult::INTERRUPTED});
  }
  write_output_text(report + "\n");
  // Must precede end_run, which does not come back.
  for (Name* target : targets) remove_unfinished_target(target);
  end_run(status);
}

// Looks at the commands of this one line as written, without evaluating conditionals, so a "%set"
// inside a branch that is not taken counts too. A line without commands gives false.
bool runs_alone(const DependencyLine* line) {
  for (const Command* command = line->commands; command;
       command = command->next) {
    int kind = classify_command(command->text);
    if (kind == DIRECTIVE_SET || kind == DIRECTIVE_EXIT ||
        kind == DIRECTIVE_STAT)
      return true;
  }
  return false;
}

}  // namespace tolven
