// The status line of parallel jobs on a terminal: how many commands have
// finished, been started and run now, and the newest one, rewritten in
// place below the output of the commands that finished.
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "base/text.h"
#include "exec/internal.h"
#include "platform/platform.h"

namespace tolven {
namespace {

struct Progress {
  std::size_t started = 0;
  std::size_t finished = 0;
  std::string newest;
};
Progress progress;

// Shown only where somebody watches: on a terminal that can move back to
// the start of a line and clear it.
bool wanted() {
  static const bool terminal = [] {
    std::optional<std::string> term = platform::get_environment("TERM");
    return platform::output_is_terminal() && term && !term->empty() &&
           *term != "dumb";
  }();
  return terminal;
}

// The text cut to fit the terminal's width (wrapped, the line could not be
// rewritten in place), at a character boundary, with control characters
// as blanks.
std::string fitted(const std::string& text) {
  unsigned columns = platform::terminal_columns();
  std::size_t room = (columns ? columns : 80) - 1;
  std::string out;
  std::size_t shown = 0;
  for (std::size_t at = 0; at < text.size() && shown < room; ++shown) {
    std::size_t length = utf8_sequence_length(text, at);
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (length == 0) {
      out += '?';  // not UTF-8: the terminal could show anything
      length = 1;
    } else if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

void draw() {
  std::string line = '[' + std::to_string(progress.finished) + " finished, " +
                     std::to_string(progress.started) + " started, " +
                     std::to_string(progress.started - progress.finished) +
                     " running] " + progress.newest;
  show_status_line(fitted(line));
}

}  // namespace

void progress_command_started(const std::string& command) {
  if (!wanted()) return;
  ++progress.started;
  progress.newest = command;
  draw();
}

void progress_command_finished() {
  if (!wanted()) return;
  ++progress.finished;
  draw();
}

}  // namespace tolven
