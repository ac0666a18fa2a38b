// Running one command line: through the command interpreter, or directly
// with its redirections applied by tolven.
#include <cstdint>
#include <string>

#include "base/diagnostics.h"
#include "base/text.h"
#include "exec/internal.h"
#include "platform/platform.h"
#include "store/macros.h"

namespace tolven {
namespace {

constexpr const char* INTERPRETER_COMMANDS[] = {
    "ECHO", "DEL", "ERASE", "MD", "MKDIR", "REN", "RENAME", "COPY"};

// Takes the file name that starts at `at` (after blanks) out of `text`,
// blanking each character taken; the name is taken whole, however long.
std::string take_redirection_name(std::string& text, std::size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;  // spaces only
  std::string name;
  while (at < text.size() && !is_white_space(text[at])) {
    name += text[at];
    text[at++] = ' ';
  }
  return name;
}

// Takes the redirection whose operator is `op` (its first place anywhere in
// the text) out of `text`; a doubled final '>' appends.
void take_redirection(std::string& text, std::string_view op, int stream,
                      char mode, std::vector<Redirection>& found) {
  std::size_t at = text.find(op);
  if (at == std::string::npos) return;
  for (std::size_t i = 0; i < op.size(); ++i) text[at + i] = ' ';
  at += op.size();
  if (mode == 'w' && at < text.size() && text[at] == '>') {
    text[at++] = ' ';
    mode = 'a';
  }
  found.push_back({stream, mode, take_redirection_name(text, at)});
}

}  // namespace

int needs_interpreter(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  for (std::string_view word : INTERPRETER_COMMANDS) {
    std::size_t matched = 0;
    while (matched < word.size() && start + matched < text.size() &&
           text[start + matched] != ' ' &&
           (text[start + matched] & 0x5F) == word[matched])
      ++matched;
    std::size_t end = start + matched;
    if (matched == word.size() && end < text.size() && text[end] == ' ')
      return 1;
  }
  return 0;
}

CommandParts split_command(std::string text) {
  CommandParts parts;
  take_redirection(text, "<", 0, 'r', parts.redirections);
  take_redirection(text, "2>", 2, 'w', parts.redirections);
  take_redirection(text, ">", 1, 'w', parts.redirections);
  // Every word reaches the program: only the system limits a command line.
  std::size_t cursor = 0;
  for (std::string_view word = next_word(text, cursor); !word.empty();
       word = next_word(text, cursor))
    parts.words.emplace_back(word);
  return parts;
}

namespace {

// Opens the redirections of a direct command as the streams of its child;
// false at the first that cannot be opened.
bool open_redirections(const CommandParts& parts,
                       platform::ChildStreams& streams) {
  for (const Redirection& redirection : parts.redirections) {
    platform::ChildStream stream =
        redirection.name.empty()
            ? platform::ChildStream()
            : platform::open_child_stream(redirection.name, redirection.mode);
    if (!stream.is_open()) return false;
    if (redirection.stream == 0)
      streams.input = std::move(stream);
    else if (redirection.stream == 1)
      streams.output = std::move(stream);
    else
      streams.error = std::move(stream);
  }
  return true;
}

}  // namespace

platform::ChildId start_command(std::string_view text, bool use_interpreter,
                                bool nested_run, platform::ChildStream& output,
                                platform::ChildStream& error,
                                CommandResult& result, int& refusal) {
  refusal = 0;
  std::string command = restore_dollars(text);
  platform::ChildStreams streams;
  streams.nested_run = nested_run;
  CommandParts parts;
  result = {CommandResult::NOT_STARTED};
  if (!use_interpreter) {
    parts = split_command(command);
    if (!open_redirections(parts, streams)) {
      result = {CommandResult::REDIRECTION_ERROR};
      return platform::NO_CHILD;
    }
    if (parts.words.empty()) return platform::NO_CHILD;
  }
  // What a command sends to a file of its own is not collected.
  bool output_redirected = streams.output.is_open();
  bool error_redirected = streams.error.is_open();
  if (!output_redirected) streams.output = std::move(output);
  if (!error_redirected) streams.error = std::move(error);
  platform::ChildStart start =
      use_interpreter ? platform::start_interpreter_child(command, streams)
                      : platform::start_child(parts.words, streams);
  // An output file keeps only tolven's end: the child's copies are then
  // its only ones to write with.
  if (!output_redirected) {
    output = std::move(streams.output);
    output.close_child_end();
  }
  if (!error_redirected) {
    error = std::move(streams.error);
    error.close_child_end();
  }
  if (platform::out_of_resources(start.error)) refusal = start.error;
  return start.child;
}

void fail_for_refused_start(int refusal) {
  fatal_error("Unable to start a command: %s",
              platform::error_text(refusal).c_str());
}

void fail_for_output_file(const platform::OutputFile& made) {
  fatal_error("Unable to create an output file in %s: %s",
              made.directory.c_str(), platform::error_text(made.error).c_str());
}

// What the end of a program means for the run: its exit code, or for a
// signal N what a shell reports (128+N), except that SIGINT, and the
// status 4, are an interruption.
CommandResult command_result(const platform::ProgramEnd& end) {
  switch (end.kind) {
    case platform::ProgramEnd::EXITED:
      if (end.exit_code == RESULT_INTERRUPTED)
        return {CommandResult::INTERRUPTED};
      return {CommandResult::EXITED, end.exit_code};
    case platform::ProgramEnd::KILLED:
      if (end.signal_number == platform::interrupt_signal())
        return {CommandResult::INTERRUPTED};
      return {CommandResult::EXITED,
              static_cast<std::uint32_t>(128 + end.signal_number)};
    case platform::ProgramEnd::NOT_STARTED: break;
  }
  return {CommandResult::NOT_STARTED};
}

}  // namespace tolven
