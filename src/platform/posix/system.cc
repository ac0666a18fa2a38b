// The process itself on POSIX: its start-up and end, the environment, the
// current directory, the clock and calendar, the terminal, the processor
// count and the large stack the run takes place on.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

extern char** environ;

namespace tolven::platform {
namespace {

struct LargeStackBody {
  void (*body)();
};

// The signals that only the worker takes: the stop signals, and SIGCHLD,
// whose handler wakes the worker's wait. Taken by the waiting main thread,
// each end of a command would wake two threads instead of one.
sigset_t worker_signal_set() {
  sigset_t set = stop_signal_set();
  sigaddset(&set, SIGCHLD);
  return set;
}

void* large_stack_thread(void* argument) {
  sigset_t set = worker_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  static_cast<LargeStackBody*>(argument)->body();
  return nullptr;
}

}  // namespace

namespace {

// A closed pipe under tolven's output is a write error that tolven reports
// (EPIPE), not the end of tolven with its commands left running. A handler
// rather than SIG_IGN: every command starts with the default action again,
// also when tolven was started with the signal ignored.
void on_broken_pipe(int) {}

}  // namespace

void initialise_process() {
  // A standard stream that was closed for us would be taken by the next file
  // opened, a redirection for instance, and our messages would go into it.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
    int null_device =
        open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_device >= 0 && null_device != stream) {
      dup2(null_device, stream);
      close(null_device);
    }
  }
  static char output_buffer[1 << 16];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  for (int s : STOP_SIGNALS) {
    struct sigaction action;
    sigaction(s, nullptr, &action);
    ignored_at_start[s] = action.sa_handler == SIG_IGN;
  }
  set_action(SIGPIPE, on_broken_pipe);
}

void run_with_large_stack(void (*body)()) {
  constexpr std::size_t STACK_SIZE = std::size_t{1} << 30;
  static LargeStackBody argument;
  argument.body = body;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attributes, STACK_SIZE) == 0;
  // The main thread only waits: every stop signal and every end of a
  // command goes to the worker.
  sigset_t set = worker_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  started = started && pthread_create(&thread, &attributes, large_stack_thread,
                                      &argument) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    // Without a large stack, run on this one.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    body();
    end_process(0);
  }
  pthread_join(thread, nullptr);
  end_process(0);
}

bool protected_mode() { return true; }

unsigned processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

std::optional<std::string> get_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool set_environment(std::string_view entry) {
  std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  std::string name(entry.substr(0, equals));
  std::string value(entry.substr(equals + 1));
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

std::string current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

bool change_directory(const std::string& path) {
  return chdir(path.c_str()) == 0;
}

TimeStamp time_stamp_of(time_t seconds, long nanoseconds) {
  constexpr TimeStamp LIMIT = INT64_MAX / NANOSECONDS_PER_SECOND - 1;
  if (seconds > LIMIT) return INT64_MAX;
  if (seconds < -LIMIT) return INT64_MIN;
  return static_cast<TimeStamp>(seconds) * NANOSECONDS_PER_SECOND + nanoseconds;
}

TimeStamp current_time() {
  // Linux stamps files from the coarse clock: a finer reading could be
  // later than the time of a file written right after it.
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
    return time_stamp_of(time(nullptr), 0);
  return time_stamp_of(now.tv_sec, now.tv_nsec);
}

std::string calendar_text(TimeStamp t) {
  time_t seconds = static_cast<time_t>(whole_seconds(t));
  struct tm local;
  char text[64];
  if (localtime_r(&seconds, &local) &&
      strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &local) > 0)
    return text;
  return std::to_string(whole_seconds(t)) + "\n";
}

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

unsigned terminal_columns() {
  struct winsize size;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void end_process(int status) {
  while (!jobserver.held.empty()) give_jobserver_token();
  flush_output();
  std::exit(status);
}

}  // namespace tolven::platform
