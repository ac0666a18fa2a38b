// What the files of the driver share among themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolven {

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

}  // namespace tolven
