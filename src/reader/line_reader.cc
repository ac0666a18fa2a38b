// The line reader: logical lines from the makefile and its include files,
// with continuations, comments, directives and blank lines dealt with.
#include <string>

#include "base/diagnostics.h"
#include "base/text.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "store/macros.h"

namespace tolven {
namespace {

// Text read from the file but not yet consumed is kept below this size.
constexpr std::size_t COMPACT_AT = 1 << 16;

struct InputLevel {
  platform::TextInput source;
  std::string text;  // read from the source, in text mode
  std::size_t position = 0;
  int line_number = 0;
  std::string file_name;
};

struct ReaderState {
  InputLevel levels[MAX_INCLUDE_DEPTH + 1];
  int depth = 0;  // the level being read; -1 once the makefile has ended
  int current_line_number = 0;
};

ReaderState* new_state() {
  ReaderState* fresh = new ReaderState;
  fresh->levels[0].file_name = "stdin";
  return fresh;
}

ReaderState* state = new_state();

// Tells the diagnostics which file is being read, after each change of
// level.
void tell_file_name() { set_diagnostic_file(current_file_name()); }

// Makes sure that the text holds the next `room` characters or a newline
// within them, or all there is; false when nothing is left.
bool fill_text(InputLevel& in, std::size_t room) {
  if (in.position > COMPACT_AT) {
    in.text.erase(0, in.position);
    in.position = 0;
  }
  std::size_t searched = in.position;
  while (in.text.size() - in.position < room &&
         in.text.find('\n', searched) == std::string::npos) {
    searched = in.text.size();
    if (!in.source.read_more(in.text)) break;
  }
  return in.position < in.text.size();
}

// Reads one physical line onto the end of `line` (which holds `fill`
// characters); false when the level is exhausted.
bool read_physical_line(InputLevel& in, std::string& line, std::size_t fill) {
  std::size_t room = MAX_LINE - fill;
  if (!fill_text(in, room)) return false;
  std::size_t newline = in.text.find('\n', in.position);
  std::size_t length = newline == std::string::npos
                           ? in.text.size() - in.position
                           : newline - in.position + 1;
  std::size_t taken = length < room ? length : room;
  line.resize(fill);
  line.append(in.text, in.position, taken);
  in.position += taken;
  state->current_line_number = ++in.line_number;
  set_diagnostic_line(state->current_line_number);
  if (taken == room && line.back() != '\n')
    fatal_error_at_line("Input line is too long");
  // A NUL byte ends the line's text, as it ends every text of the program.
  std::size_t nul = line.find('\0', fill);
  if (nul != std::string::npos) line.resize(nul);
  if (line.size() == fill || line.back() != '\n') line += '\n';
  return true;
}

// Reads the next physical line, going back to the including file at the end
// of an include file; false at the end of the makefile.
bool read_joined_line(std::string& line, std::size_t fill) {
  for (;;) {
    InputLevel& in = state->levels[state->depth];
    if (read_physical_line(in, line, fill)) return true;
    in.source = platform::TextInput();
    in.text = std::string();
    in.position = 0;
    in.line_number = 0;
    if (state->depth == 0) {
      state->depth = -1;
      tell_file_name();
      check_conditionals_at_end_of_file();
      return false;
    }
    --state->depth;
    tell_file_name();
  }
}

int classify(const std::string& line) {
  if (line.starts_with("#ifn")) return COND_IFN;
  if (line.starts_with("#if")) return COND_IF;
  if (line.starts_with("#else")) return COND_ELSE;
  if (line.starts_with("#endif")) return COND_ENDIF;
  if (line.starts_with("#include")) return DIRECTIVE_INCLUDE;
  return COND_NONE;
}

// Cuts a comment, with the white space before it; "\#" is a plain "#".
void cut_comment(std::string& line, std::size_t from) {
  std::size_t at = find_unescaped(line, from, '#');
  if (at == std::string::npos) return;
  while (at > 0 && is_white_space(line[at - 1])) --at;
  line.resize(at);
  line += '\n';
}

void open_include_file(const std::string& line) {
  std::string name =
      line.substr(skip_white_space(line, 8));  // behind "#include"
  if (name.ends_with('\n')) name.pop_back();
  if (state->depth >= MAX_INCLUDE_DEPTH)
    fatal_error("Include files nested too deeply");
  expand_macros(name);
  std::string path = restore_dollars(name);
  platform::TextInput source;
  if (!source.open(path))
    fatal_error("Unable to open include file %s", path.c_str());
  InputLevel& in = state->levels[++state->depth];
  in.source = std::move(source);
  in.text.clear();
  in.position = 0;
  in.line_number = 0;
  in.file_name = path;  // messages name the file as it was opened
  tell_file_name();
}

}  // namespace

void open_makefile(platform::TextInput input, std::string file_name) {
  InputLevel& in = state->levels[0];
  in.source = std::move(input);
  in.text.clear();
  in.position = 0;
  in.line_number = 0;
  in.file_name = std::move(file_name);
  state->depth = 0;
  tell_file_name();
}

void open_makefile_text(std::string text, std::string file_name) {
  open_makefile(platform::TextInput(), std::move(file_name));
  state->levels[0].text = std::move(text);
}

bool read_line(std::string& line) {
  for (;;) {
    if (state->depth < 0) return false;
    std::size_t fill = 0;
    line.clear();
    for (;;) {
      if (!read_joined_line(line, fill)) return false;
      std::size_t newline = line.size() - 1;
      if (newline == 0 || line[newline - 1] != '\\') break;
      // A backslash-newline pair becomes one newline inside the line.
      line[newline - 1] = '\n';
      fill = newline;
    }
    int kind = classify(line);
    cut_comment(line, kind == COND_NONE ? 0 : 1);
    if (handle_conditional(line, kind) != 0) continue;
    if (kind == DIRECTIVE_INCLUDE) {
      open_include_file(line);
      continue;
    }
    if (is_blank_text(line)) continue;
    return true;
  }
}

int current_line_number() { return state->current_line_number; }

const std::string& current_file_name() {
  int depth = state->depth < 0 ? 0 : state->depth;
  return state->levels[depth].file_name;
}

void clear_current_line_number() {
  state->current_line_number = 0;
  set_diagnostic_line(0);
}

void reset_line_reader() {
  delete state;
  state = new_state();
  tell_file_name();
  set_diagnostic_line(0);
}

}  // namespace tolven
