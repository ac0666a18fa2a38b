// The command-set interpreter: directives, prefixes, echo, running each
// command, and what a failed command does to the run.
#include <string>

#include "driver/driver.h"
#include "exec/exec.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/update.h"

namespace tolven {
namespace {

// How one command line is run; each starts from the global settings.
struct Switches {
  bool silent = options.silent;
  bool ignore = options.ignore_errors;
  bool execute = options.execute;
  bool use_interpreter = false;
};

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

std::size_t skip_white_space(const std::string& text, std::size_t at) {
  while (at < text.size() && is_white_space(text[at])) ++at;
  return at;
}

// The status of "%exit": a decimal number after blanks and tabs, with an
// optional sign; no digits give 0.
int exit_status(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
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
  std::string_view name = next_word(
      std::string_view(text).substr(start, equals - start), cursor);
  if (name.empty()) fatal_error_at_line("Macro definition without macro name");
  define_macro(name, value);
}

void run_stat_directive(const std::string& text) {
  Name* name = find_name(std::string_view(text).substr(skip_white_space(text, 0)));
  if (!(name->flags & NAME_HAS_LINES)) return;
  read_file_time(name);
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
void echo_command(const std::string& command) {
  std::string shown = "    ";
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\n' && i + 1 < command.size())
      shown += "\\\n";
    else
      shown += command[i] == DOLLAR_PLACEHOLDER ? '$' : command[i];
  }
  shown += '\n';
  write_output_text(shown);
}

void join_continued_lines(std::string& command) {
  for (std::size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == '\n') command[i] = ' ';
}

std::string failure_report(std::int64_t result) {
  std::string prefix = std::string(program_name) + ": ";
  switch (result) {
    case RESULT_INTERRUPTED: return prefix + "Interrupted";
    case RESULT_NOT_STARTED: return prefix + "Couldn't execute command";
    case RESULT_REDIRECTION_ERROR: return prefix + "Redirection error";
  }
  return prefix + "Error return " + std::to_string(result);
}

// Ends the run for a failed target: its file is removed unless it is
// precious or its command never started.
[[noreturn]] void stop_for_target(Name* target, const std::string& report,
                                  std::int64_t result, int status) {
  write_output_text(report + "\n");
  if (!(target->flags & NAME_PRECIOUS) && result != RESULT_NOT_STARTED) {
    std::string path = restore_dollars(target->text);
    if (platform::delete_file(path))
      write_output_text(std::string(program_name) + ": '" + path +
                        "' removed\n");
  }
  end_run(status);
}

// tolven was asked to stop while the command ran.
[[noreturn]] void stop_for_signal(Name* target, int signal_number,
                                  std::int64_t result) {
  if (signal_number == platform::interrupt_signal())
    stop_for_target(target, failure_report(RESULT_INTERRUPTED), result,
                    RESULT_INTERRUPTED);
  stop_for_target(target,
                  std::string(program_name) + ": Interrupted by " +
                      platform::signal_name(signal_number),
                  result, 128 + signal_number);
}

// The exit status for a failed command's result: an exit code too wide for
// a status (Windows' 0xC0000005) gives 255.
int exit_status_for(std::int64_t result) {
  if (result > 255 && result != RESULT_REDIRECTION_ERROR) return 255;
  return static_cast<int>(result);
}

void handle_result(Name* target, std::int64_t result,
                   const Switches& switches) {
  if (result == 0) return;
  if (switches.use_interpreter && result == RESULT_NOT_STARTED) {
    if (switches.ignore && protected_mode) {
      write_output_text("(Ignored)\n");
      return;
    }
    fatal_error("Couldn't execute shell");
  }
  std::string report = failure_report(result);
  if ((switches.ignore || !options.execute) && result != RESULT_INTERRUPTED) {
    write_output_text(report + " (Ignored)\n");
    return;
  }
  stop_for_target(target, report, result, exit_status_for(result));
}

void run_command_line(Name* target, const Command* command, std::string text) {
  Switches switches;
  if (text.find("$(MAKE)") != std::string::npos) switches.execute = true;
  expand_macros(text);
  std::string line = take_prefixes(text, switches);
  if (needs_interpreter(line)) switches.use_interpreter = true;
  if (!switches.silent) echo_command(line);
  join_continued_lines(line);
  if (!switches.execute) return;

  // The stop signals are caught from before the local input file is made
  // until it is gone again, so that no signal leaves it behind. The caught
  // signal is read only once they are released: one that came between the
  // two would be neither acted on nor fatal.
  drop_prefetched_times();
  platform::catch_stop_signals();
  write_local_input_file(command);
  std::int64_t result = run_command(line, switches.use_interpreter);
  remove_local_input_file();
  platform::release_stop_signals();
  int signal_number = platform::stop_signal_caught();
  if (signal_number != 0) stop_for_signal(target, signal_number, result);
  handle_result(target, result, switches);
}

void interpret_command(Name* target, const Command* command) {
  std::string text = command->text;
  int kind = classify_command(text);
  if (handle_conditional(text, kind) != 0) return;
  switch (kind) {
    case DIRECTIVE_EXIT:
      end_run(exit_status(text.substr(5)));
    case DIRECTIVE_SET:
      run_set_directive(text.substr(4));
      return;
    case DIRECTIVE_STAT:
      run_stat_directive(text.substr(5));
      return;
    default:
      run_command_line(target, command, std::move(text));
  }
}

}  // namespace

void interpret_command_set(Name* target, DependencyLine* line) {
  for (const Command* command = line->commands; command; command = command->next)
    interpret_command(target, command);
  check_conditionals_at_end_of_command_set();
}

}  // namespace tolven
