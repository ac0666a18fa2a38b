// What the files of the POSIX backend share among themselves: the stop
// signals, the jobserver's state and the conversion of the system's times.
#pragma once

#include <signal.h>
#include <time.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace tolven::platform {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Signals that were ignored when tolven started stay ignored, for tolven and
// for its commands (a build started under nohup keeps ignoring hangups).
extern bool ignored_at_start[NSIG];

/// The set of the stop signals, to block or unblock them together.
sigset_t stop_signal_set();

/// Sets the action of `signal_number` to `handler` (or SIG_DFL), with
/// interrupted system calls restarted and no other signal blocked.
void set_action(int signal_number, void (*handler)(int));

// The jobserver that tolven serves or uses. `reader` is a description of
// the pipe's read end of tolven's own, opened without waiting: the one
// handed on is shared with other makes, and marking it non-blocking would
// change it under them. Without one (no /proc), the shared one is marked
// for the moment of a read.
struct Jobserver {
  bool in_use = false;
  int read = -1;
  int write = -1;
  int reader = -1;
  bool hand_on = false;    // its descriptors are opened in nested runs
  std::vector<char> held;  // the tokens taken, to be written back as read
};

extern Jobserver jobserver;

/// This thread's directory of open descriptors (under /proc), through
/// which a file open in tolven is opened anew: an unnamed one gets another
/// description. A child opens tolven's files there too, so that the names
/// looked up stay tolven's and are not made anew for every child. -1
/// without one.
int descriptor_directory();

/// How many programs were started so far.
std::uint64_t programs_started();

// A time of the system as a TimeStamp. Times beyond the 292 years that
// 64 bits of nanoseconds reach on either side of 1970 stay at that limit.
TimeStamp time_stamp_of(time_t seconds, long nanoseconds);

}  // namespace tolven::platform
