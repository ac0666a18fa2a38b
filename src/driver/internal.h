// What the files of the driver share among themselves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolven {

/// What the arguments asked for beyond the option settings.
struct Request {
  int environment_overrides = 0;
  std::optional<std::string> makefile_name;
  std::vector<std::string> directories;      ///< of -C, in the order given
  std::optional<std::string> database_name;  ///< of -J
  std::vector<std::string> targets;
  bool jobs_on_command_line = false;  ///< "-j" among the arguments
  std::string jobserver;              ///< the jobserver word of MAKEFLAGS
  std::string
      jobserver_words;  ///< handed on in MAKEFLAGS: "-jN --jobserver-auth=R,W"
  std::vector<std::string> makeflags_definitions;  ///< after "--" there
};

/// More jobs than this are as many as this.
constexpr unsigned MOST_JOBS = 100000;

/// The number of jobs that the digits of a "-j" ask for, at most
/// MOST_JOBS; none (empty) is as many as the processors tolven may run on.
/// The one reader of a job count, for the command line and MAKEFLAGS alike.
unsigned job_count(std::string_view digits);

/// Reads the arguments: the value of MAKEFLAGS as a first argument, then
/// the command line; MAKEFLAGS in another make's form is read on its own
/// first.
Request read_arguments(int argc, char** argv);

/// Handles the option letters of args[index]; the value of MAKEFLAGS stands
/// at index 0, where "f" and "p" are ignored. Returns the index of the last
/// argument consumed.
std::size_t handle_options(const std::vector<std::string>& args,
                           std::size_t index, Request& request);

/// Writes the usage text to the standard error stream and ends with status 1.
[[noreturn]] void usage_error();

/// Lists the macro table and the name table on the standard error stream.
void print_database_listing();

/// What tolven takes from MAKEFLAGS in GNU make's form.
struct GnuMakeflags {
  std::string letters;              ///< of e i k n q r s t y, in the order met
  std::optional<std::string> jobs;  ///< the digits of "-jN" (empty: "-j")
  std::string jobserver;            ///< the jobserver word as written, or empty
  std::vector<std::string> definitions;  ///< "NAME=value" after "--"
};

/// True when MAKEFLAGS is to be read in GNU make's form: another make
/// started tolven (`makelevel_set`), or a word of it begins with "--".
bool makeflags_in_gnu_form(std::string_view value, bool makelevel_set);

/// Reads MAKEFLAGS in GNU make's form: words separated by blanks; a first
/// word without "-" and every "-LETTERS" word are option letters; "-jN",
/// the jobserver word and, after "--", definitions are taken; everything
/// else is ignored.
GnuMakeflags read_gnu_makeflags(std::string_view value);

/// MAKEFLAGS as another make writes it: its letters act as options, its job
/// count and jobserver are taken, and its definitions wait until the command
/// line's are made (those of the command line win).
void read_makeflags_of_another_make(const std::string& value, Request& request);

/// Hands the option letters, and the jobserver, on to nested runs.
void export_makeflags(const Request& request);

}  // namespace tolven
