// Local input files: text written under a command in the makefile, put into
// a file just before the command runs and deleted after it.
#include <string>

#include "base/diagnostics.h"
#include "base/text.h"
#include "exec/exec.h"
#include "exec/internal.h"
#include "platform/platform.h"
#include "store/macros.h"
#include "store/names.h"

namespace tolven {
namespace {

// The name is kept in a slot of this many characters.
constexpr std::size_t MAX_LOCAL_INPUT_FILE_NAME = 127;

// The file name: the stored value of "-", unexpanded, cut to the slot.
std::string file_name_from_macro() {
  std::string name = "-";
  Macro* macro = find_macro(name);
  if (!macro || is_blank_text(macro->value)) return DEFAULT_LOCAL_INPUT_FILE;
  return restore_dollars(macro->value.substr(0, MAX_LOCAL_INPUT_FILE_NAME));
}

// One line of the file, expanded as of now.
std::string expand_local_input_line(const std::string& text) {
  std::string line = text;
  expand_macros(line);
  if (line == "\\<") line.erase(0, 1);  // "\<" writes a line "<"
  std::string written;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
      written += '\n';
      ++i;
    } else {
      written += line[i];
    }
  }
  return restore_dollars(written) + "\n";
}

}  // namespace

std::string local_input_file_name(const Command* command) {
  return command->local_input ? file_name_from_macro() : std::string();
}

std::string local_input_text(const Command* command) {
  std::string text;
  for (const LocalInputLine* line = command->local_input; line;
       line = line->next)
    text += expand_local_input_line(line->text);
  return text;
}

void write_local_input_file(const Command* command, const std::string& name) {
  // Every line is expanded before the file is made, so that an expansion
  // error leaves no file behind.
  std::string text = local_input_text(command);
  if (!platform::write_text_file(name, text))
    fatal_error("Unable to write local input file");
}

void remove_local_input_file(const std::string& name) {
  if (!name.empty()) platform::delete_file(name);
}

}  // namespace tolven
