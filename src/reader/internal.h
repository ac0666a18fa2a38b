// What the files of the makefile reader share among themselves.
#pragma once

namespace tolven {

struct Dependant;

/// Forgets the dependency files handed over by an earlier parse (stopping
/// the threads that read them); a parse begins with none.
void discard_dependency_files_read_early();

/// Hands the dependants of a ".DEPFILES" line, which no later line of the
/// makefile changes, to the threads that read dependency files, so that
/// they are read while the rest of the makefile is parsed. They are still
/// attached only once the makefile is read, in the order ".DEPFILES"
/// names them.
void read_dependency_files_early(const Dependant* dependants);

}  // namespace tolven
