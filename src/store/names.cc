// The name table and the dependency graph it holds.
#include "store/names.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "base/text.h"
#include "store/macros.h"
#include "store/pool.h"

namespace tolven {
namespace {

// Set on a name whose whole reachable graph was checked and found free of
// cycles, so that no later path walks it again.
constexpr std::uint8_t NAME_CYCLE_FREE = 0x40;

// The index takes this as its template argument: it is handed the pool and a record number, and
// gets at a record's text through here.
std::string_view text_of(const Name& name) { return name.text; }

// Records live as long as the program; pools keep their addresses stable.
struct NameTable {
  Pool<Name> names;
  Pool<DependencyLine> lines;
  Pool<Dependant> dependants;
  Pool<Command> commands;
  Pool<LocalInputLine> local_input_lines;
  TextIndex<Name, text_of> index;
  TextArena texts;
  Name* head = nullptr;
  Name* tail = nullptr;
  Name* main = nullptr;
};

// Allocated once and never destroyed: the process exit need not walk it.
NameTable* table = new NameTable;
// Kept outside the table so that reset_name_table raises it instead of starting again at 0; a
// count noted before a reset can then not match one taken after it.
std::uint64_t version = 0;

// Drops the last newline and what follows it: "a\nb\n" gives "a\nb". A text without a newline is
// returned whole.
std::string_view cut_at_last_newline(std::string_view text) {
  std::size_t newline = text.rfind('\n');
  return newline == std::string_view::npos ? text : text.substr(0, newline);
}

// Returns the address of the null link that ends the list, which for an empty list is `head`
// itself, so appending needs no special case. It walks the whole list, hence the append_ functions
// that carry a tail along.
template <typename Record>
Record** tail_of(Record** head) {
  while (*head) head = &(*head)->next;
  return head;
}

}  // namespace

Name* find_name(std::string_view text) {
  return find_name(text, std::hash<std::string_view>{}(text));
}

Name* find_name(std::string_view text, std::size_t hash) {
  std::int64_t found = table->index.find(table->names, text, hash);
  if (found >= 0) return &table->names[static_cast<std::size_t>(found)];
  return allocate_or_fail("Cannot allocate memory for name", [text] {
    ++version;
    // Taken before the append, so the number equals the record's position in the pool;
    // name_by_number and the index both rely on that.
    std::uint32_t number = static_cast<std::uint32_t>(table->names.size());
    Name& name = table->names.append();
    name.text = table->texts.store(text);
    name.number = number;
    if (table->tail)
      table->tail->next = &name;
    else
      table->head = &name;
    table->tail = &name;
    // Entered last, when the record already has the text by which the index finds it.
    table->index.insert(table->names, number);
    return &name;
  });
}

Name* look_up_name(std::string_view text) {
  std::int64_t found = table->index.find(table->names, text);
  return found < 0 ? nullptr : &table->names[static_cast<std::size_t>(found)];
}

Name* look_up_name(std::string_view text, std::size_t hash) {
  std::int64_t found = table->index.find(table->names, text, hash);
  return found < 0 ? nullptr : &table->names[static_cast<std::size_t>(found)];
}

// Undoes find_name for the newest record and does nothing for another. The index entry goes first,
// while the text is still there to find it by, then the text, which is the last one stored because
// only find_name stores texts; the record itself goes last. With 3 names, names[1] becomes the
// tail.
void forget_newest_name(Name* name) {
  std::size_t count = table->names.size();
  if (count == 0 || name != &table->names[count - 1]) return;
  ++version;
  table->index.erase(table->names, name->number);
  table->texts.release_last(name->text);
  table->tail = count >= 2 ? &table->names[count - 2] : nullptr;
  if (table->tail)
    table->tail->next = nullptr;
  else
    table->head = nullptr;
  table->names.pop_back();
}

std::size_t name_count() { return table->names.size(); }

std::uint64_t name_table_version() { return version; }

Name* name_by_number(std::size_t number) { return &table->names[number]; }

Name* first_name() { return table->head; }

void append_dependant(Name* name, Dependant**& tail) {
  Dependant& dependant = allocate_or_fail(
      "Cannot allocate memory for dependant",
      []() -> Dependant& { return table->dependants.append(); });
  dependant.name = name;
  *tail = &dependant;
  tail = &dependant.next;
}

// `list` is a local copy of the head. When it is null, the tail is the address of that copy, so
// the append fills it in and the new head is returned.
Dependant* add_dependant(Name* name, Dependant* list) {
  Dependant** tail = tail_of(&list);
  append_dependant(name, tail);
  return list;
}

void append_command(std::string_view text, Command**& tail, Command*& created) {
  text = cut_at_last_newline(text);
  std::size_t start = skip_white_space(text, 0);
  created = nullptr;
  // A line of white space only makes no command: `created` stays null and `tail` does not move.
  if (start == text.size()) return;
  Command& command = allocate_or_fail(
      "Cannot allocate memory for command", [text, start]() -> Command& {
        Command& made = table->commands.append();
        made.text.assign(text.substr(start));
        return made;
      });
  *tail = &command;
  tail = &command.next;
  created = &command;
}

Command* add_command(std::string_view text, Command* list, Command*& created) {
  Command** tail = tail_of(&list);
  append_command(text, tail, created);
  return list;
}

// Unlike a command, the line keeps its leading white space: "  \n" is stored as two spaces, while
// "\n" alone is dropped.
void append_local_input_line(std::string_view text, LocalInputLine**& tail) {
  text = cut_at_last_newline(text);
  if (text.empty()) return;
  LocalInputLine& line = allocate_or_fail(
      "Cannot allocate memory for local input file",
      [text]() -> LocalInputLine& {
        LocalInputLine& made = table->local_input_lines.append();
        made.text.assign(text);
        return made;
      });
  *tail = &line;
  tail = &line.next;
}

void add_dependency_line(Name* name, Dependant* dependants, Command* commands,
                         bool double_colon) {
  if (!dependants && !commands && name->text == ".SUFFIXES") {
    // The lines are dropped; the lists they point to may be shared and stay.
    name->lines = nullptr;
    name->last_line = nullptr;
    name->lines_have_commands = false;
    name->flags &= ~NAME_HAS_LINES;
    return;
  }
  // Only "::" targets may have a command set on more than one line.
  if (name->lines_have_commands && commands &&
      !(name->flags & NAME_DOUBLE_COLON)) {
    if (name->text.starts_with('.') && !dependants) {
      // A makefile gives a rule such as ".c.obj" new commands.
      name->lines->commands = commands;
      return;
    }
    fatal_error_at_line("Multiple sets of commands for target %s",
                        restore_dollars(name->text).c_str());
  }
  // The first line decides between ":" and "::", so a name without lines passes. The bool()
  // matters: the masked flag is 0x20, which would differ from a true `double_colon`, that is 1.
  if ((name->flags & NAME_HAS_LINES) &&
      bool(name->flags & NAME_DOUBLE_COLON) != double_colon)
    fatal_error_at_line("Inconsistent rules for target %s",
                        restore_dollars(name->text).c_str());

  DependencyLine& line = allocate_or_fail(
      "Cannot allocate memory for line",
      []() -> DependencyLine& { return table->lines.append(); });
  line.dependants = dependants;
  line.commands = commands;
  if (name->lines)
    name->last_line->next = &line;
  else
    name->lines = &line;
  name->last_line = &line;
  if (commands) name->lines_have_commands = true;
  name->flags |= NAME_HAS_LINES;
  name->flags &= ~NAME_DEPENDENCY_FILE;
  if (double_colon) name->flags |= NAME_DOUBLE_COLON;
}

// Unhooks the lists without changing them, as targets of the same rule line may share them. The
// dependants stay.
void drop_commands(Name* name) {
  for (DependencyLine* line = name->lines; line; line = line->next)
    line->commands = nullptr;
  name->lines_have_commands = false;
}

// Both names then reach the same line records. The two fields kept beside `lines` are worked out
// afresh by the walk, and `last_line` stays null when `source` has no lines. The flags are not
// copied, so `target` does not gain NAME_HAS_LINES here.
void use_lines_of(Name* target, const Name* source) {
  target->lines = source->lines;
  target->last_line = nullptr;
  target->lines_have_commands = false;
  for (DependencyLine* line = target->lines; line; line = line->next) {
    target->last_line = line;
    if (line->commands) target->lines_have_commands = true;
  }
}

// A depth-first walk with an explicit path, so that a chain of any length
// fits; a name met again on the path is the cycle reported.
void check_cycles(Name* root) {
  // Where to resume a name: the line being walked and the next dependant to visit on it.
  struct Step {
    Name* name;
    DependencyLine* line;
    Dependant* dependant;
  };
  std::vector<Step> path;
  // A name that depends on itself is caught here too, as it is marked before its dependants are
  // looked at.
  auto enter = [&path](Name* name) {
    if (name->flags & NAME_ON_PATH)
      fatal_error("Circular dependency found involving %s",
                  restore_dollars(name->text).c_str());
    name->flags |= NAME_ON_PATH;
    path.push_back(
        {name, name->lines, name->lines ? name->lines->dependants : nullptr});
  };
  if (root->flags & NAME_CYCLE_FREE) return;
  enter(root);
  while (!path.empty()) {
    Step& step = path.back();
    // Passes over used-up lines and lines without dependants; both pointers null means that the
    // name is done.
    while (!step.dependant && step.line) {
      step.line = step.line->next;
      step.dependant = step.line ? step.line->dependants : nullptr;
    }
    if (!step.dependant) {
      step.name->flags &= ~NAME_ON_PATH;
      // Set only once everything below the name is done. With "a: b c", "b: d" and "c: d", d is
      // walked under b and skipped under c. Nothing here takes the mark off, so lines should be
      // attached before the check.
      step.name->flags |= NAME_CYCLE_FREE;
      path.pop_back();
      continue;
    }
    Name* next = step.dependant->name;
    // Must come before enter(), whose push_back may move the path's storage and leave `step`
    // dangling.
    step.dependant = step.dependant->next;
    if (!(next->flags & NAME_CYCLE_FREE)) enter(next);
  }
}

// Each name is walked once in all, because the marks of one call carry over to the next.
void check_all_cycles() {
  for (Name* name = table->head; name; name = name->next) check_cycles(name);
}

void mark_precious() {
  // Creates the name when the makefile has none; it then has no lines and the function returns.
  Name* precious = find_name(".PRECIOUS");
  if (!(precious->flags & NAME_HAS_LINES)) return;
  for (DependencyLine* line = precious->lines; line; line = line->next)
    for (Dependant* d = line->dependants; d; d = d->next)
      d->name->flags |= NAME_PRECIOUS;
}

Name* main_name() { return table->main; }

void set_main_name(Name* name) { table->main = name; }

// Every pointer to a record of the old table is dead after this, and the main name is null again.
void reset_name_table() {
  ++version;
  delete table;
  table = new NameTable;
}

}  // namespace tolven
