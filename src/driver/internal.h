// What the files of the driver share among themselves.
#pragma once

namespace tolven {

/// Writes the usage text to the standard error stream and ends with status 1.
[[noreturn]] void usage_error();

/// Lists the macro table and the name table on the standard error stream.
void print_database_listing();

}  // namespace tolven
