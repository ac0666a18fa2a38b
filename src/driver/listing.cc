// The database listing of "-p": the macro table, then the name table, as
// stored.
#include <string>

#include "base/diagnostics.h"
#include "driver/internal.h"
#include "store/macros.h"
#include "store/names.h"

namespace tolven {
namespace {

// Dependants are named but not followed, so a cycle, which run_steps checks for only after the
// listing, cannot trap it.
void list_name(const Name* name, std::string& out) {
  out += name->text;
  out += (name->flags & NAME_DOUBLE_COLON) ? "::\n" : ":\n";
  // With no main name yet, main_name() is null and no entry gets the mark; run_steps reports that
  // case later.
  if (name == main_name()) out += "(MAIN NAME)\n";
  for (const DependencyLine* line = name->lines; line; line = line->next) {
    out += ':';
    for (const Dependant* d = line->dependants; d; d = d->next) {
      out += ' ';
      out += d->name->text;
    }
    out += '\n';
    // A name a with dependant b and command cc lists as "a:", ": b", "-", a tab and "cc", then two
    // empty lines.
    for (const Command* command = line->commands; command;
         command = command->next) {
      out += "-\t";
      out += command->text;
      out += '\n';
    }
    out += '\n';
  }
  out += '\n';
}

}  // namespace

void print_database_listing() {
  std::string out;
  for (const Macro* macro = first_macro(); macro; macro = macro->next) {
    out += macro->name;
    out += " = ";
    out += macro->value;
    out += '\n';
  }
  out += '\n';
  for (const Name* name = first_name(); name; name = name->next)
    list_name(name, out);
  write_error_text(out);
}

}  // namespace tolven
