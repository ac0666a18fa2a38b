// The command-set interpreter: directives, prefixes, echo, running each
// command, and what a failed command does to the run.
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
  unsigned value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
  return static_cast<int>(negative ? 0u - value : value);
}

void run_set_directive(std::string text) {
  std::size_t start = skip_white_space(text, 0);
  std::size_t equals = find_unescaped(text, start, '=');
  if (equals == std::string::npos) return;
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
  name->flags &= ~NAME_MADE;
}

// Reads the prefixes '@', '-' and '+' off the expanded command; a backslash
// ends them and hides a prefix character behind it.
std::string take_prefixes(const std::string& expanded, Switches& switches) {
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
    if (command[i] == '\n' && i + 1 < command.size())
      shown += "\\\n";
    else
      shown += command[i] == DOLLAR_PLACEHOLDER ? '$' : command[i];
  }
  shown += '\n';
  return shown;
}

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

// Ends the run for a failed target.
[[noreturn]] void stop_for_target(Name* target, const std::string& report,
                                  const CommandResult& result, int status) {
  report_failure(target, report, result);
  end_run(status);
}

void handle_result(Name* target, const CommandResult& result,
                   const Switches& switches, int& failure) {
  if (judge_result(target, result, switches) == Verdict::GO_ON) return;
  std::string report = failure_report(result);
  // Under -k the run goes on without this target, unless it was
  // interrupted.
  if (options.keep_going && result.kind != CommandResult::INTERRUPTED) {
    report_failure(target, report, result);
    failure = exit_status_for(result);
    return;
  }
  stop_for_target(target, report, result, exit_status_for(result));
}

// tolven's own output that could not be written stops the run before
// another command starts; the target is removed when a command of its set
// ran (`started`), as it is half-built then.
void stop_if_output_failed(Name* target, bool started) {
  flush_output_text();
  if (!output_failed()) return;
  std::vector<Name*> unfinished;
  if (started) unfinished.push_back(target);
  stop_for_signal(unfinished, 0);
}

// Runs one command line and waits for it; `failure` receives the status
// of a failure that ends the command set under -k, `started` is set once
// a command of the set was started.
void run_command_line(Name* target, const Command* command, std::string text,
                      int& failure, bool& started) {
  PreparedLine prepared = prepare_line(std::move(text));
  write_output_text(prepared.shown);
  note_database_command(target, command, prepared);
  if (!prepared.switches.execute) return;
  stop_if_output_failed(target, started);

  // The stop signals are caught from before the local input file is made
  // until it is gone again, so that no signal leaves it behind. The caught
  // signal is read only once they are released: one that came between the
  // two would be neither acted on nor fatal.
  drop_prefetched_times();
  platform::catch_stop_signals();
  std::string local_input = local_input_file_name(command);
  if (!local_input.empty()) write_local_input_file(command, local_input);
  int refusal = 0;
  CommandResult result =
      run_command(prepared.line, prepared.switches.use_interpreter,
                  prepared.nested_run, refusal);
  if (result.kind != CommandResult::NOT_STARTED) started = true;
  remove_local_input_file(local_input);
  platform::release_stop_signals();
  int signal_number = platform::stop_signal_caught();
  if (signal_number != 0) {
    // A command that never started has built nothing.
    std::vector<Name*> unfinished;
    if (result.kind != CommandResult::NOT_STARTED) unfinished.push_back(target);
    stop_for_signal(unfinished, signal_number);
  }
  // A serial run has no other command whose end would free a process.
  if (refusal != 0) fail_for_refused_start(refusal);
  handle_result(target, result, prepared.switches, failure);
}

}  // namespace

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
  expand_macros(text);
  prepared.line = take_prefixes(text, switches);
  if (needs_interpreter(prepared.line)) switches.use_interpreter = true;
  if (!switches.silent) prepared.shown = echo_text(prepared.line);
  join_continued_lines(prepared.line);
  return prepared;
}

Verdict judge_result(Name* target, const CommandResult& result,
                     const Switches& switches) {
  (void)target;
  if (result.succeeded()) return Verdict::GO_ON;
  if (switches.use_interpreter && result.kind == CommandResult::NOT_STARTED) {
    if (switches.ignore && protected_mode) {
      write_output_text("(Ignored)\n");
      return Verdict::GO_ON;
    }
    fatal_error("Couldn't execute shell");
  }
  if ((switches.ignore || !options.execute) &&
      result.kind != CommandResult::INTERRUPTED) {
    write_output_text(failure_report(result) + " (Ignored)\n");
    return Verdict::GO_ON;
  }
  return Verdict::FAILED;
}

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
  return result.code > 255 ? 255 : static_cast<int>(result.code);
}

void stop_for_signal(const std::vector<Name*>& targets, int signal_number) {
  if (signal_number == 0) {
    for (Name* target : targets) remove_unfinished_target(target);
    end_run(1);
  }
  int status = 128 + signal_number;
  std::string report = std::string(program_name) + ": Interrupted by " +
                       platform::signal_name(signal_number);
  if (signal_number == platform::interrupt_signal()) {
    status = RESULT_INTERRUPTED;
    report = failure_report({CommandResult::INTERRUPTED});
  }
  write_output_text(report + "\n");
  for (Name* target : targets) remove_unfinished_target(target);
  end_run(status);
}

int interpret_command_set(Name* target, DependencyLine* line) {
  int failure = 0;
  bool started = false;
  for (const Command* command = line->commands; command && failure == 0;
       command = command->next) {
    std::string text = command->text;
    int kind = classify_command(text);
    if (handle_conditional(text, kind) != 0) continue;
    if (!run_directive(text, kind))
      run_command_line(target, command, std::move(text), failure, started);
  }
  if (failure != 0) {
    // The rest of the set is not run; its open conditionals close with it.
    swap_conditionals(ConditionalState{});
    return failure;
  }
  check_conditionals_at_end_of_command_set();
  return 0;
}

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
