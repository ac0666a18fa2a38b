// The built-in inference rules and suffix list, entered before the makefile
// is read as if a makefile had declared them.
#include "reader/reader.h"
#include "store/names.h"

namespace tolven {
namespace {

// Two constant tables become ordinary dependency lines: each rule's name is entered with its one
// command, and .SUFFIXES is entered with the listed suffixes as its dependants, both through
// add_dependency_line.
struct BuiltinRule {
  const char* name;
  const char* command;
};

constexpr BuiltinRule BUILTIN_RULES[] = {
    {".c.obj", "$(CC) $(CFLAGS) $(CFILES)"},
    {".c.o", "$(CC) $(CFLAGS) $(CFILES)"},
    {".asm.obj", "$(ASM) $(AFLAGS) $(AFILES)"},
    {".asm.o", "$(ASM) $(AFLAGS) $(AFILES)"},
    {".for.obj", "$(FOR) $(FFLAGS) $(FFILES)"},
    {".bas.obj", "$(BAS) $(BFLAGS) $(BFILES)"},
    {".pas.obj", "$(PAS) $(PFLAGS) $(PFILES)"},
    {".pnl.c", "$(GEN) $(GFLAGS) $(GFILES)"},
    {".pnl.for", "$(GEN) $(GFLAGS) $(GFILES)"},
    {".pnl.pas", "$(GEN) $(GFLAGS) $(GFILES)"},
};

constexpr const char* BUILTIN_SUFFIXES[] = {".c", ".asm", ".pnl"};

}  // namespace

void install_builtin_rules() {
  for (const BuiltinRule& rule : BUILTIN_RULES) {
    Command* created;
    Command* commands = add_command(rule.command, nullptr, created);
    // A rule line carries a command and no dependants; the .SUFFIXES line below is the reverse.
    add_dependency_line(find_name(rule.name), nullptr, commands, false);
  }
  // The null start is an empty list; each call is given the list so far and returns the one to
  // pass on.
  Dependant* suffixes = nullptr;
  for (const char* suffix : BUILTIN_SUFFIXES)
    suffixes = add_dependant(find_name(suffix), suffixes);
  add_dependency_line(find_name(".SUFFIXES"), suffixes, nullptr, false);
}

}  // namespace tolven
