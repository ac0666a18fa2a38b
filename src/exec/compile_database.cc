// The compile database of -J (compile_commands.json, as clangd and other
// tools read it): an entry for every command run or shown whose target is
// made from a source. Every entry is appended, whole and in one write, to
// a file beside the database, by this run and by the nested runs that
// learn of it through the environment; the run that was given -J joins
// them into the database as it ends, however it ends.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "base/text.h"
#include "exec/exec.h"
#include "exec/internal.h"
#include "platform/platform.h"
#include "store/macros.h"
#include "store/names.h"

namespace tolven {
namespace {

constexpr const char* DATABASE_VARIABLE = "TOLVEN_COMPILE_DATABASE";

struct Database {
  std::string entries_path;  ///< where entries are appended; empty: none
  std::string final_path;    ///< the database, for the run given -J
  std::string directory;     ///< this run's directory, for every entry
};
Database database;

std::string absolute_path(const std::string& path) {
  if (platform::is_absolute_path(path)) return path;
  return platform::current_directory() + "/" + path;
}

// `text` as a JSON string. A byte that is not part of valid UTF-8 is taken
// as the Latin-1 character of its value, so the file stays valid JSON.
std::string json_string(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  append_escaped(out, text, [](std::string& to, unsigned char c) {
    if (c == '"' || c == '\\') {
      to += '\\';
      to += static_cast<char>(c);
    } else if (c == '\n') {
      to += "\\n";
    } else if (c == '\t') {
      to += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      to += "\\u00";
      to += HEX[c >> 4];
      to += HEX[c & 0xf];
    } else {
      to += static_cast<char>(c);
    }
  });
  out += '"';
  return out;
}

std::string macro_value(const char* name) {
  std::string text = name;
  Macro* macro = find_macro(text);
  return macro ? restore_dollars(macro->value) : std::string();
}

bool has_dependants(const Name* target) {
  for (const DependencyLine* line = target->lines; line; line = line->next)
    if (line->dependants) return true;
  return false;
}

// The words that run: those tolven starts itself, or the interpreter's.
std::vector<std::string> command_arguments(const PreparedLine& prepared) {
  std::string command = restore_dollars(prepared.line);
  if (prepared.switches.use_interpreter)
    return platform::interpreter_words(command);
  return split_command(std::move(command)).words;
}

// Joins the entries into the database, written under another name first
// so that the database is never seen half written. Keeps `status`, or
// makes it 1 when the database could not be written.
int finish_database(int status) {
  std::string entries;
  platform::TextInput input;
  if (input.open(database.entries_path))
    while (input.read_more(entries)) {
    }
  std::string text = "[";
  std::size_t count = 0;
  for (std::size_t start = 0; start < entries.size();) {
    std::size_t end = entries.find('\n', start);
    if (end == std::string::npos) end = entries.size();
    if (end > start) {
      text += count++ ? ",\n" : "\n";
      text.append(entries, start, end - start);
    }
    start = end + 1;
  }
  text += count ? "\n]\n" : "]\n";
  platform::delete_file(database.entries_path);
  std::string temporary = database.final_path + ".new";
  if (platform::write_text_file(temporary, text) &&
      platform::rename_file(temporary, database.final_path))
    return status;
  platform::delete_file(temporary);
  write_error_text(std::string(program_name) + ": Unable to write file " +
                   database.final_path + "\n");
  return status != 0 ? status : 1;
}

}  // namespace

void start_compile_database(const std::optional<std::string>& path) {
  if (path) {
    database.final_path = absolute_path(*path);
    database.entries_path = database.final_path + ".entries";
    if (!platform::write_text_file(database.entries_path, ""))
      fatal_error("Unable to write file %s", database.entries_path.c_str());
    platform::set_environment(std::string(DATABASE_VARIABLE) + "=" +
                              database.entries_path);
    set_end_of_run_action(finish_database);
  } else if (std::optional<std::string> inherited =
                 platform::get_environment(DATABASE_VARIABLE)) {
    database.entries_path = *inherited;
  }
  if (!database.entries_path.empty())
    database.directory = platform::current_directory();
}

void note_database_command(const Name* target, const PreparedLine& prepared) {
  // A nested run adds the entries of its own commands.
  if (database.entries_path.empty() || prepared.nested_run ||
      !has_dependants(target))
    return;
  std::string source = macro_value("<");
  std::vector<std::string> arguments = command_arguments(prepared);
  if (source.empty() || arguments.empty()) return;
  std::string entry = "{\"directory\": " + json_string(database.directory) +
                      ", \"arguments\": [";
  for (std::size_t i = 0; i < arguments.size(); ++i)
    entry += (i ? ", " : "") + json_string(arguments[i]);
  entry += "], \"file\": " + json_string(source) +
           ", \"output\": " + json_string(macro_value("@")) + "}\n";
  // An entry that cannot be added (the file is gone) is left out: the run
  // that keeps the database reports what it cannot write.
  platform::append_to_existing_file(database.entries_path, entry);
}

}  // namespace tolven
