// Command execution: runs the command set of a target, line by line, with
// its directives, echo and failure handling.
#pragma once

namespace tolven {

struct Name;
struct DependencyLine;

/// Runs the commands of `line` for `target`: directives, echo, run, and the
/// handling of failures (which end the run unless ignored).
void interpret_command_set(Name* target, DependencyLine* line);

/// The local input file name used when the macro "-" gives none.
inline constexpr const char* DEFAULT_LOCAL_INPUT_FILE = "TEMP_LIF.TMP";

}  // namespace tolven
