// The settings of a run: filled in by the driver at start-up from the
// command line, MAKEFLAGS and the special targets, then read everywhere.
#pragma once

#include <cstdint>

namespace tolven {

/// The option settings of the run.
struct Options {
  std::uint8_t recheck_times =
      0;  ///< -c: read a target's time again after its commands
  std::uint8_t execute = 1;         ///< off under -n: commands are only shown
  std::uint8_t ignore_errors = 0;   ///< -i or .IGNORE
  std::uint8_t silent = 0;          ///< -s or .SILENT
  std::uint8_t print_database = 0;  ///< -p
  std::uint8_t builtin_rules = 1;   ///< off under -r
  std::uint8_t touch = 0;           ///< -t
  std::uint8_t question = 0;        ///< -q
  std::uint8_t debug = 0;           ///< -d
  std::uint8_t keep_going =
      0;  ///< -k: go on with what does not depend on a failure
  std::uint8_t explain = 0;  ///< -y: say why each target is rebuilt
  std::uint8_t graph = 0;    ///< -g: write the graph, run nothing
  unsigned jobs = 1;         ///< -j: how many jobs may run at once
};

extern Options options;

/// "#" while makefiles are read, "%" once command sets run.
extern char directive_char;

/// Non-zero when running in protected mode.
extern std::uint8_t protected_mode;

/// Puts the options and the directive character back to their start values.
void reset_options();

}  // namespace tolven
