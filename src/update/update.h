// The update engine: brings targets up to date by walking their dependants,
// comparing file times and running the commands of those out of date.
#pragma once

#include <vector>

namespace tolven {

struct Name;

/// Brings `target` up to date; returns 1 only under -q for a target that is
/// out of date, else 0.
int make_target(Name* root);

/// Brings `targets` up to date in order, with as many jobs at once as
/// job_slots() gives; returns 1 only under -q when one of them is out of
/// date, else 0.
int make_targets(const std::vector<Name*>& targets);

/// How many jobs may run at once: -j's number where commands run, and one
/// under -n, -q and -t.
unsigned job_slots();

/// Under -g: walks `targets` as -q does, running nothing, and writes
/// their dependency graph in Graphviz's dot language on the standard
/// output.
void write_dependency_graph(const std::vector<Name*>& targets);

/// The status of the first command whose failure did not end the run
/// (under -k), or 0.
int build_failure_status();

/// Begins to read the times of the names there are now on other threads,
/// while this one goes on adding names and lines (the dependency files).
void start_prefetch_file_times();

/// Reads the times of every name ahead of the walk, on several threads, so
/// that the walk finds each ready on its first look. Also reads those of the
/// sources that inference will look for. Takes over the reading that
/// start_prefetch_file_times began.
void prefetch_file_times();

/// Sets the time of `name` from its file; 0 when there is no file.
void read_file_time(Name* name);

/// Forgets every time read ahead: from now on files may change under us.
void drop_prefetched_times();

}  // namespace tolven
