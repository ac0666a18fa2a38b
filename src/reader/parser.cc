// The makefile parser: macro definitions, rule lines and their command
// lines, the main target, and $* in dependency lines.
#include <string>
#include <unordered_map>
#include <vector>

#include "base/diagnostics.h"
#include "base/text.h"
#include "reader/internal.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"

namespace tolven {
namespace {

// Dependants holding $* and their target may have this many characters.
constexpr std::size_t MAX_STAR_EXPANSION = 60;

// The dependency lines of each target that may still hold $*: a line just
// attached with it, and lines whose dependant had it twice (only the first
// is replaced at a time). Only these are looked at again, so that a target
// named on many rule lines is not scanned whole for each of them.
std::unordered_map<const Name*, std::vector<DependencyLine*>> lines_with_star;

bool holds_star_marker(std::string_view text) {
  return text.find(STAR_MARKER) != std::string_view::npos;
}

// A ".DEPFILES" line is a rule line even with a "=" in it, so that
// ".DEPFILES: $(OBJS:.o=.d)" names the dependency files of the objects.
bool names_dependency_files(std::string_view line, std::size_t start) {
  constexpr std::string_view DEPFILES = ".DEPFILES";
  if (line.substr(start, DEPFILES.size()) != DEPFILES) return false;
  std::size_t behind = skip_spaces_and_tabs(line, start + DEPFILES.size());
  return behind < line.size() && line[behind] == ':';
}

void parse_macro_definition(const std::string& line, std::size_t start,
                            std::size_t equals) {
  std::size_t value_start = skip_white_space(line, equals + 1);
  std::string_view value(line);
  value = value.substr(value_start);
  if (std::size_t newline = value.rfind('\n');
      newline != std::string_view::npos)
    value = value.substr(0, newline);
  std::size_t cursor = 0;
  std::string_view name =
      next_word(std::string_view(line).substr(start, equals - start), cursor);
  if (name.empty()) fatal_error_at_line("Macro definition without macro name");
  define_macro(name, value);
}

// Collects the local input lines that follow a command containing "$-",
// up to the line that starts with "<"; `line` is the command line as read
// and receives the lines read after it.
void read_local_input(Command* command, std::string& line) {
  if (line.find("$-") == std::string::npos) return;
  LocalInputLine* lines = nullptr;
  LocalInputLine** tail = &lines;
  for (;;) {
    if (!read_line(line)) fatal_error("Unterminated local input file");
    if (line[0] == '<') break;
    append_local_input_line(line, tail);
  }
  if (command) command->local_input = lines;
}

// Reads the command lines behind a rule line into a list; `lookahead` is
// left holding the first line that is not one. False at the end of input.
bool read_commands(Command*& commands, std::string& lookahead) {
  Command** tail = &commands;
  bool more = read_line(lookahead);
  while (more && lookahead[0] == '\t') {
    Command* created;
    append_command(lookahead, tail, created);
    read_local_input(created, lookahead);
    more = read_line(lookahead);
  }
  return more;
}

// Parses a rule line and its commands; false when the input has ended,
// else `lookahead` holds the next statement.
bool parse_rule_line(std::string& line, std::string& lookahead) {
  expand_macros(line);
  std::size_t colon = find_unescaped(line, 0, ':');
  if (colon == std::string::npos)
    fatal_error_at_line("Cannot find any targets");
  std::string_view targets = std::string_view(line).substr(0, colon);
  std::size_t behind = colon + 1;
  bool double_colon = behind < line.size() && line[behind] == ':';
  if (double_colon) ++behind;
  std::string_view dependant_text = std::string_view(line).substr(behind);

  Dependant* dependants = nullptr;
  Dependant** tail = &dependants;
  std::size_t cursor = 0;
  bool star = false;
  for (std::string_view word = next_word(dependant_text, cursor); !word.empty();
       word = next_word(dependant_text, cursor)) {
    append_dependant(find_name(word), tail);
    star = star || holds_star_marker(word);
  }

  Command* commands = nullptr;
  bool more = read_commands(commands, lookahead);

  cursor = 0;
  for (std::string_view word = next_word(targets, cursor); !word.empty();
       word = next_word(targets, cursor)) {
    Name* target = find_name(word);
    DependencyLine* last = target->last_line;
    add_dependency_line(target, dependants, commands, double_colon);
    bool attached = target->last_line && target->last_line != last;
    replace_star_marker(target, star && attached ? target->last_line : nullptr);
    // A line without $* keeps its dependants: its files can be read now.
    if (attached && !star && word == ".DEPFILES")
      read_dependency_files_early(target->last_line->dependants);
    if (!main_name() && !word.starts_with('.')) set_main_name(target);
  }
  return more;
}

}  // namespace

void replace_star_marker(Name* target, DependencyLine* new_line) {
  auto found = lines_with_star.find(target);
  if (found != lines_with_star.end() && !target->lines) {
    lines_with_star.erase(found);  // ".SUFFIXES" cleared: its lines are gone
    found = lines_with_star.end();
  }
  if (new_line) found = lines_with_star.try_emplace(target).first;
  if (found == lines_with_star.end()) return;
  std::vector<DependencyLine*>& pending = found->second;
  if (new_line) pending.push_back(new_line);

  std::string_view base = target->text.substr(0, find_suffix(target->text));
  std::size_t kept = 0;
  for (DependencyLine* line : pending) {
    // The list may be shared with the other targets of the rule line: this
    // line gets a copy of its own, with the first $* of each dependant
    // replaced.
    Dependant* copy = nullptr;
    Dependant** tail = &copy;
    bool star_left = false;
    for (Dependant* d = line->dependants; d; d = d->next) {
      Name* name = d->name;
      std::size_t marker = name->text.find(STAR_MARKER);
      if (marker != std::string_view::npos) {
        if (name->text.size() + target->text.size() > MAX_STAR_EXPANSION)
          fatal_error("Unable to expand $*");
        std::string replaced(name->text.substr(0, marker));
        replaced.append(base);
        replaced.append(name->text.substr(marker + STAR_MARKER.size()));
        name = find_name(replaced);
        star_left = star_left || holds_star_marker(name->text);
      }
      append_dependant(name, tail);
    }
    line->dependants = copy;
    if (star_left) pending[kept++] = line;
  }
  pending.resize(kept);
  if (kept == 0) lines_with_star.erase(found);
}

void parse_makefile() {
  lines_with_star.clear();
  discard_dependency_files_read_early();
  std::string line, lookahead;
  if (!read_line(line)) return;
  define_macro("*", STAR_MARKER);
  for (;;) {
    if (line[0] == '\t')
      fatal_error_at_line("Command found with no target/dependancy line");
    std::size_t start = skip_white_space(line, 0);
    std::size_t equals = find_unescaped(line, start, '=');
    if (equals != std::string::npos && !names_dependency_files(line, start)) {
      parse_macro_definition(line, start, equals);
      if (!read_line(line)) return;
      continue;
    }
    if (!parse_rule_line(line, lookahead)) return;
    line.swap(lookahead);
  }
}

}  // namespace tolven
