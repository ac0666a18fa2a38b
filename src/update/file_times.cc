// File times, touch mode and the debug trace of the update walk.
#include <cstdio>
#include <string>

#include "base/diagnostics.h"
#include "base/options.h"
#include "platform/platform.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/internal.h"
#include "update/update.h"

namespace tolven {

// Prefers a time read ahead and looks at the file itself only when none is still valid; both
// results go through set_file_time, so a failed look ends the run either way.
void read_file_time(Name* name) {
  platform::FileTime found;
  if (!take_time_read_ahead(name, found))
    found = platform::file_time(restore_dollars(name->text));
  set_file_time(name, found);
}

void set_file_time(Name* name, const platform::FileTime& found) {
  switch (found.status) {
    case platform::FileTime::FOUND: name->time = found.time; return;
    // Zero stands for "no file": inference tests for it when it decides whether a candidate can
    // serve as a source.
    case platform::FileTime::NOT_FOUND: name->time = 0; return;
    case platform::FileTime::OPEN_FAILED:
      fatal_error("Unable to open file %s: error code %02x",
                  restore_dollars(name->text).c_str(), found.error);
    case platform::FileTime::STATUS_FAILED:
      fatal_error(
          "Unable to get modification time for file %s; error code %02x",
          restore_dollars(name->text).c_str(), found.error);
  }
}

// Leaves name->time as it was; only the file is touched.
void touch_target(Name* name) {
  std::string path = restore_dollars(name->text);
  // Written before the check of options.execute, so a run that executes nothing still shows what
  // it would touch.
  if (!options.silent) write_output_text("    touch " + path + "\n");
  if (!options.execute) return;
  // Times read ahead may no longer hold once a file is touched, so they are dropped first.
  drop_prefetched_times();
  int error = platform::touch_file(path);
  if (error == 0) return;
  // A missing file only gets a message and the run goes on; any other error ends it.
  if (error != platform::not_found_error())
    fatal_error(
        "Unable to update modification time for file %s; error code %02x",
        path.c_str(), error);
  write_error_text(std::string(program_name) + ": '" + path +
                   "' modification time not updated, file not found\n");
}

void print_time_stamp(std::string_view text, TimeStamp time) {
  std::string line = "... ";
  line.append(text);
  line += " Timestamp ";
  // The small values (no file, times before 1970 and in its first seconds)
  // show as their number of whole seconds.
  if (whole_seconds(time) < 10)
    line += std::to_string(whole_seconds(time));
  else
    line += platform::calendar_text(time);  // ends with its own newline
  // Ends the line after a small number, but leaves an empty line after a calendar text.
  line += '\n';
  write_output_text(line);
}

TimeStamp current_time() { return platform::current_time(); }

}  // namespace tolven
