// The operating-system services on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/text_mode.h"

extern char** environ;

namespace tolven::platform {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The interpreter when COMSPEC names none, and the runner of scripts
// without "#!".
constexpr const char* SHELL = "/bin/sh";

// Signals that were ignored when tolven started stay ignored, for tolven and
// for its commands (a build started under nohup keeps ignoring hangups).
bool ignored_at_start[NSIG];

volatile sig_atomic_t caught_signal = 0;
// What a caught signal is passed on to: the running child's process id, or
// the negated id of its process group; 0 while none runs.
volatile sig_atomic_t running_child = 0;

// The children started without waiting, for the handler: changed only
// while the stop signals are blocked, so the handler never sees a half
// change; the room is made before the first start.
pid_t* started_children = nullptr;
volatile sig_atomic_t started_count = 0;
std::size_t started_room = 0;
bool own_groups = false;  // each started child leads a process group

// Written by the handlers of SIGCHLD and the stop signals, so that a wait
// for children sees every end and every signal, whenever it comes.
int wake_pipe[2] = {-1, -1};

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

Jobserver jobserver;

void wake_waiter() {
  if (wake_pipe[1] >= 0) {
    char byte = 0;
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
  }
}

void on_stop_signal(int signal_number) {
  int saved_errno = errno;  // the code interrupted may be about to read it
  if (caught_signal == 0) caught_signal = signal_number;
  pid_t child = running_child;
  if (child != 0) kill(child, signal_number);
  for (sig_atomic_t i = 0; i < started_count; ++i)
    kill(own_groups ? -started_children[i] : started_children[i],
         signal_number);
  wake_waiter();
  errno = saved_errno;
}

void on_child_signal(int) {
  int saved_errno = errno;
  wake_waiter();
  errno = saved_errno;
}

// In the foreground of a terminal, commands share tolven's process group:
// they may read the terminal, and a Ctrl-C reaches all of them anyway.
// Anywhere else a stop signal may be sent to tolven alone (an IDE's stop
// button, a CI time-out, "kill PID"); each command then gets a group of its
// own, which the signal is passed on to, so an interpreter's children stop
// too instead of holding the build up.
bool in_terminal_foreground() {
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground >= 0 && foreground == getpgrp();
}

void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : STOP_SIGNALS) sigaddset(&set, s);
  return set;
}

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  int get() const { return descriptor_; }
  // Closes now and tells whether the close succeeded.
  bool close_now() {
    int d = descriptor_;
    descriptor_ = -1;
    return close(d) == 0;
  }

 private:
  int descriptor_;
};

// Opens `path` (new files get mode 0666 less the umask) without waiting for
// the other end of a named pipe, then lets reads and writes wait as usual.
// The files of a command are opened while the stop signals are caught, and
// a wait there would outlast even a Ctrl-C: a pipe without a writer reads as
// empty instead, and one without a reader fails to open.
int open_without_waiting(const std::string& path, int flags) {
  int descriptor = open(path.c_str(), flags | O_NONBLOCK, 0666);
  if (descriptor >= 0) {
    int status_flags = fcntl(descriptor, F_GETFL);
    if (status_flags >= 0)
      fcntl(descriptor, F_SETFL, status_flags & ~O_NONBLOCK);
  }
  return descriptor;
}

// Whether the mode bits of `status` let this process read the file without
// an open telling us otherwise.
bool mode_grants_reading(const struct stat& status) {
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  if (user == 0) return true;
  if (status.st_uid == user) return status.st_mode & S_IRUSR;
  if (status.st_gid == group) return status.st_mode & S_IRGRP;
  // The file's group may be one of our supplementary groups, whose bits then
  // apply instead: only when both grant reading is the answer certain.
  return (status.st_mode & S_IROTH) && (status.st_mode & S_IRGRP);
}

// A time of the system as a TimeStamp. Times beyond the 292 years that
// 64 bits of nanoseconds reach on either side of 1970 stay at that limit.
TimeStamp time_stamp_of(time_t seconds, long nanoseconds) {
  constexpr TimeStamp LIMIT = INT64_MAX / NANOSECONDS_PER_SECOND - 1;
  if (seconds > LIMIT) return INT64_MAX;
  if (seconds < -LIMIT) return INT64_MIN;
  return static_cast<TimeStamp>(seconds) * NANOSECONDS_PER_SECOND + nanoseconds;
}

TimeStamp modification_time(const struct stat& status) {
  return time_stamp_of(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

bool is_executable_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// The directories searched for a program: PATH, or the system's default
// search path when PATH is not set.
std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  std::size_t size = confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string directories(size, '\0');
  confstr(_CS_PATH, directories.data(), size);
  directories.resize(size - 1);
  return directories;
}

// Finds `name` as execvp finds a program: as written when it holds a "/",
// else in each directory of the search path in turn, an empty entry
// standing for the current directory. Empty when it is nowhere.
std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos)
    return is_executable_file(name) ? name : std::string();
  std::string directories = search_path();
  std::size_t start = 0;
  for (;;) {
    std::size_t end = directories.find(':', start);
    std::string directory = directories.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    // "./" keeps a shell that runs the file from searching for it again.
    std::string candidate =
        (directory.empty() ? std::string(".") : directory) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// Starts the program file at `path` with `arguments` (null-terminated). A
// file that the system refuses to start for its format, a script without
// "#!", is run by the shell with the same arguments, as execvp does.
// Returns 0 or the system error number.
int spawn_program(pid_t& child, const std::string& path,
                  const std::vector<char*>& arguments,
                  const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attributes) {
  int error = posix_spawn(&child, path.c_str(), actions, attributes,
                          arguments.data(), environ);
  if (error != ENOEXEC) return error;
  std::vector<char*> shell_arguments = {const_cast<char*>(SHELL),
                                        const_cast<char*>(path.c_str())};
  shell_arguments.insert(shell_arguments.end(), arguments.begin() + 1,
                         arguments.end());
  return posix_spawn(&child, SHELL, actions, attributes, shell_arguments.data(),
                     environ);
}

ProgramEnd program_end(int wait_status) {
  ProgramEnd end;
  if (WIFEXITED(wait_status)) {
    end.kind = ProgramEnd::EXITED;
    end.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    end.kind = ProgramEnd::KILLED;
    end.signal_number = WTERMSIG(wait_status);
  }
  return end;
}

// The child's standard streams, and the jobserver's descriptors for a
// nested run: a dup2 onto itself clears their close-on-exec mark in the
// child alone.
void add_stream_actions(posix_spawn_file_actions_t& actions,
                        const ChildStreams& streams) {
  const ChildStream* targets[] = {&streams.input, &streams.output,
                                  &streams.error};
  for (int stream = 0; stream < 3; ++stream)
    if (targets[stream]->is_open())
      posix_spawn_file_actions_adddup2(&actions, targets[stream]->descriptor(),
                                       stream);
  if (streams.nested_run && jobserver.hand_on) {
    posix_spawn_file_actions_adddup2(&actions, jobserver.read, jobserver.read);
    posix_spawn_file_actions_adddup2(&actions, jobserver.write,
                                     jobserver.write);
  }
}

struct LargeStackBody {
  void (*body)();
};

void* large_stack_thread(void* argument) {
  sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  static_cast<LargeStackBody*>(argument)->body();
  return nullptr;
}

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
}

void run_with_large_stack(void (*body)()) {
  constexpr std::size_t STACK_SIZE = std::size_t{1} << 30;
  static LargeStackBody argument;
  argument.body = body;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attributes, STACK_SIZE) == 0;
  // The main thread only waits: every stop signal goes to the worker.
  sigset_t set = stop_signal_set();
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

FileTime file_time(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {FileTime::NOT_FOUND, ENOENT, 0};
    return {FileTime::OPEN_FAILED, errno, 0};
  }
  // The mode tells for a plain file or a directory only: a socket or a
  // device may refuse to be opened whatever its mode says.
  if ((S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) &&
      mode_grants_reading(status))
    return {FileTime::FOUND, 0, modification_time(status)};
  // Otherwise the open decides; a named pipe does not wait for a writer.
  Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return {FileTime::NOT_FOUND, ENOENT, 0};
    return {FileTime::OPEN_FAILED, errno, 0};
  }
  if (fstat(file.get(), &status) != 0)
    return {FileTime::STATUS_FAILED, errno, 0};
  return {FileTime::FOUND, 0, modification_time(status)};
}

int touch_file(const std::string& path) {
  if (utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return 0;
  return errno;
}

int not_found_error() { return ENOENT; }

bool delete_file(const std::string& path) {
  // Only what a command can have built: a plain file or a link. A target
  // named after a device or a pipe (/dev/null) stays, even for root.
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 ||
      !(S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)))
    return false;
  return unlink(path.c_str()) == 0;
}

bool TextInput::open(const std::string& path) {
  finish();
  int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  struct stat status;
  if (fstat(file, &status) != 0 || S_ISDIR(status.st_mode)) {
    close(file);
    return false;
  }
  // Opened without waiting for a writer; read with waiting, so that a pipe
  // with a writer is read to its end and one without reads as empty.
  int flags = fcntl(file, F_GETFL);
  if (flags >= 0) fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
  descriptor_ = file;
  standard_input_ = false;
  held_carriage_return_ = false;
  return true;
}

void TextInput::open_standard_input() {
  finish();
  descriptor_ = STDIN_FILENO;
  standard_input_ = true;
  held_carriage_return_ = false;
}

void TextInput::finish() {
  if (descriptor_ < 0) return;
  if (standard_input_) {
    // The makefile's stream is closed at its end; /dev/null takes its place
    // so that descriptor 0 is never reused for another file.
    int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_device >= 0) {
      dup2(null_device, STDIN_FILENO);
      close(null_device);
    }
  } else {
    close(descriptor_);
  }
  descriptor_ = -1;
}

bool TextInput::read_more(std::string& text) {
  while (descriptor_ >= 0) {
    char chunk[65536];
    ssize_t got = read(descriptor_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    std::size_t before = text.size();
    if (got <= 0) {
      // The end of the file (a read error ends it too).
      end_in_text_mode(text, held_carriage_return_);
      finish();
      return text.size() > before;
    }
    if (append_in_text_mode(
            std::string_view(chunk, static_cast<std::size_t>(got)), text,
            held_carriage_return_)) {
      finish();
      return text.size() > before;
    }
    if (text.size() > before) return true;
  }
  return false;
}

bool write_text_file(const std::string& path, std::string_view text) {
  Descriptor file(
      open_without_waiting(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat status;
  bool regular = fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
  bool complete = true;
  while (complete && !text.empty()) {
    ssize_t written = write(file.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      complete = false;
    else
      text.remove_prefix(static_cast<std::size_t>(written));
  }
  complete = file.close_now() && complete;
  // A file that could not be written whole is no use to anybody; but a
  // device such as /dev/full, or a pipe, is not ours to remove.
  if (!complete && regular) unlink(path.c_str());
  return complete;
}

bool append_to_existing_file(const std::string& path, std::string_view text) {
  Descriptor file(open_without_waiting(path, O_WRONLY | O_APPEND | O_CLOEXEC));
  if (file.get() < 0) return false;
  ssize_t written;
  do {
    written = write(file.get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  bool complete = written == static_cast<ssize_t>(text.size());
  return file.close_now() && complete;
}

bool rename_file(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

ChildStream::ChildStream(ChildStream&& other) noexcept
    : descriptor_(other.descriptor_) {
  other.descriptor_ = -1;
}

ChildStream& ChildStream::operator=(ChildStream&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

ChildStream::~ChildStream() {
  if (descriptor_ >= 0) close(descriptor_);
}

ChildStream open_child_stream(const std::string& path, char mode) {
  int flags = O_CLOEXEC | O_NOCTTY;
  if (mode == 'r')
    flags |= O_RDONLY;
  else if (mode == 'a')
    flags |= O_WRONLY | O_CREAT | O_APPEND;
  else
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
  return ChildStream(open_without_waiting(path, flags));
}

namespace {

// Starts the program at `path` with `words` and `streams` (in a process
// group of its own when `own_group`), and calls `record(child)` while the
// stop signals wait: until the child is known to the handler, a signal
// waits, so that each one reaches the child (and its group) exactly once,
// from here or from the handler; posix_spawn returns once the child is in
// its group. No program is started once a stop signal was caught.
template <typename Record>
bool spawn_recorded(const std::string& path,
                    const std::vector<std::string>& words,
                    const ChildStreams& streams, bool own_group,
                    Record record) {
  std::vector<char*> arguments;
  arguments.reserve(words.size() + 1);
  for (const std::string& word : words)
    arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_stream_actions(actions, streams);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  flush_output();
  sigset_t stop_signals = stop_signal_set(), previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  pid_t child;
  bool started =
      caught_signal == 0 &&
      spawn_program(child, path, arguments, &actions, &attributes) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started) record(child);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace

ProgramEnd run_program(const std::vector<std::string>& words,
                       const ChildStreams& streams) {
  std::string program = find_program(words.empty() ? std::string() : words[0]);
  if (program.empty()) return ProgramEnd{};
  bool own_group = !in_terminal_foreground();
  pid_t child = 0;
  if (!spawn_recorded(program, words, streams, own_group, [&](pid_t started) {
        child = started;
        running_child = own_group ? -started : started;
      }))
    return ProgramEnd{};

  // The child is waited for without being reaped, so that its process id
  // (and so its group's) cannot pass to another process while the handler
  // may still use it.
  siginfo_t ended;
  int waited;
  do {
    waited = waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  running_child = 0;
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return ProgramEnd{};
  return program_end(status);
}

ProgramEnd run_interpreter(const std::string& command_line, bool nested_run) {
  std::string interpreter;
  if (std::optional<std::string> comspec = get_environment("COMSPEC"))
    interpreter = find_program(*comspec);
  if (interpreter.empty()) interpreter = SHELL;
  ChildStreams streams;
  streams.nested_run = nested_run;
  return run_program({interpreter, "-c", command_line}, streams);
}

void catch_stop_signals() {
  caught_signal = 0;
  for (int s : STOP_SIGNALS)
    if (!ignored_at_start[s]) set_action(s, on_stop_signal);
}

int stop_signal_caught() { return caught_signal; }

void release_stop_signals() {
  for (int s : STOP_SIGNALS)
    if (!ignored_at_start[s]) set_action(s, SIG_DFL);
}

int interrupt_signal() { return SIGINT; }

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal " + std::to_string(signal_number);
}

void reserve_children(std::size_t count) {
  if (count <= started_room) return;
  sigset_t stop_signals = stop_signal_set(), previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  pid_t* room = new pid_t[count];
  for (sig_atomic_t i = 0; i < started_count; ++i)
    room[i] = started_children[i];
  delete[] started_children;
  started_children = room;
  started_room = count;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (wake_pipe[0] < 0 && pipe(wake_pipe) == 0) {
    for (int end : wake_pipe) {
      fcntl(end, F_SETFD, FD_CLOEXEC);
      fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    set_action(SIGCHLD, on_child_signal);
  }
  // A command that reads the terminal must stay in tolven's group there.
  own_groups = !in_terminal_foreground();
}

namespace {

ChildId start_found_child(const std::string& path,
                          const std::vector<std::string>& words,
                          const ChildStreams& streams) {
  if (path.empty() || static_cast<std::size_t>(started_count) >= started_room)
    return NO_CHILD;
  ChildId id = NO_CHILD;
  spawn_recorded(path, words, streams, own_groups, [&](pid_t child) {
    started_children[started_count] = child;
    started_count = started_count + 1;
    id = static_cast<ChildId>(child);
  });
  return id;
}

void forget_started_child(pid_t child) {
  sigset_t stop_signals = stop_signal_set(), previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  for (sig_atomic_t i = 0; i < started_count; ++i) {
    if (started_children[i] != child) continue;
    started_children[i] = started_children[started_count - 1];
    started_count = started_count - 1;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

ChildId start_child(const std::vector<std::string>& words,
                    const ChildStreams& streams) {
  if (words.empty()) return NO_CHILD;
  return start_found_child(find_program(words[0]), words, streams);
}

ChildId start_interpreter_child(const std::string& command_line,
                                const ChildStreams& streams) {
  std::string interpreter;
  if (std::optional<std::string> comspec = get_environment("COMSPEC"))
    interpreter = find_program(*comspec);
  if (interpreter.empty()) interpreter = SHELL;
  return start_found_child(interpreter, {interpreter, "-c", command_line},
                           streams);
}

bool wait_for_child(ChildEnded& ended, bool take_token) {
  static int reported_signal = 0;
  ended = ChildEnded{};
  for (;;) {
    if (caught_signal != 0 && reported_signal != caught_signal) {
      reported_signal = caught_signal;
      return false;
    }
    // Looked at without being reaped: the handler may still signal it
    // until it is forgotten, and its id must not pass to another process
    // before that.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int waited = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid != 0) {
      pid_t child = info.si_pid;
      forget_started_child(child);
      int status = 0;
      pid_t reaped;
      do {
        reaped = waitpid(child, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      ended = {static_cast<ChildId>(child),
               reaped < 0 ? ProgramEnd{} : program_end(status)};
      return true;
    }
    if (waited < 0 && errno == ECHILD) {
      ended = {NO_CHILD, ProgramEnd{}};
      return true;
    }
    take_token = take_token && jobserver.in_use;
    if (take_token && take_jobserver_token()) {
      ended.took_token = true;
      return true;
    }
    // A token that comes wakes the wait as a child's end does; another
    // make may take it first, and the wait goes on.
    struct pollfd waited_for[2] = {
        {wake_pipe[0], POLLIN, 0},
        {jobserver.reader >= 0 ? jobserver.reader : jobserver.read, POLLIN, 0}};
    poll(waited_for, take_token ? 2 : 1,
         1000);  // the second bounds a wake-up lost to a race
    char drained[64];
    while (read(wake_pipe[0], drained, sizeof drained) > 0) {
    }
  }
}

namespace {

// Moves `descriptor` to 3 or above, close-on-exec: the numbers 0 to 2 are
// the standard streams of every program.
int above_standard_streams(int descriptor) {
  if (descriptor < 0 || descriptor > STDERR_FILENO) return descriptor;
  int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(descriptor);
  return moved;
}

bool is_pipe(int descriptor, struct stat& status) {
  return fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode);
}

bool opened_for(int descriptor, int access) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) return false;
  int mode = flags & O_ACCMODE;
  return mode == O_RDWR || mode == access;
}

// A description of the read end of tolven's own that reads without
// waiting, through /proc; -1 where there is none.
int own_reader(int descriptor, const struct stat& pipe_status) {
  std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat status;
  if (reader >= 0 &&
      !(is_pipe(reader, status) && status.st_ino == pipe_status.st_ino &&
        status.st_dev == pipe_status.st_dev)) {
    close(reader);
    reader = -1;
  }
  return above_standard_streams(reader);
}

void use_jobserver(int read_end, int write_end, const struct stat& status,
                   bool hand_on) {
  jobserver.in_use = true;
  jobserver.read = read_end;
  jobserver.write = write_end;
  jobserver.reader = own_reader(read_end, status);
  jobserver.hand_on = hand_on;
}

}  // namespace

std::optional<std::string> create_jobserver(unsigned tokens) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  for (int& end : ends) end = above_standard_streams(end);
  struct stat status;
  if (ends[0] < 0 || ends[1] < 0 || !is_pipe(ends[0], status)) {
    for (int end : ends)
      if (end >= 0) close(end);
    return std::nullopt;
  }
  // The tokens are written without waiting: a count larger than the pipe
  // holds cannot be served, and the pipe is made as large as allowed first.
#ifdef F_SETPIPE_SZ
  if (tokens > 4096)
    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(std::min(tokens, 1u << 20)));
#endif
  int flags = fcntl(ends[1], F_GETFL);
  fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
  std::vector<char> bytes(tokens, '+');
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t put =
        write(ends[1], bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    written += static_cast<std::size_t>(put);
  }
  fcntl(ends[1], F_SETFL, flags);
  use_jobserver(ends[0], ends[1], status, true);
  return std::to_string(ends[0]) + "," + std::to_string(ends[1]);
}

namespace {

// The descriptors of a jobserver pipe, as MAKEFLAGS names them.
struct JobserverPipe {
  int read = -1;
  int write = -1;
};

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads "R,W" into `descriptors`.
bool read_descriptor_pair(std::string_view text, JobserverPipe& descriptors) {
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos || !all_digits(text.substr(0, comma)) ||
      !all_digits(text.substr(comma + 1)))
    return false;
  descriptors.read = std::stoi(std::string(text.substr(0, comma)));
  descriptors.write = std::stoi(std::string(text.substr(comma + 1)));
  return true;
}

bool join_jobserver_pipe(const JobserverPipe& descriptors) {
  struct stat read_status, write_status;
  if (descriptors.read <= STDERR_FILENO || descriptors.write <= STDERR_FILENO ||
      !is_pipe(descriptors.read, read_status) ||
      !is_pipe(descriptors.write, write_status) ||
      read_status.st_ino != write_status.st_ino ||
      read_status.st_dev != write_status.st_dev ||
      !opened_for(descriptors.read, O_RDONLY) ||
      !opened_for(descriptors.write, O_WRONLY))
    return false;
  // Closed in every command but the nested runs.
  fcntl(descriptors.read, F_SETFD, FD_CLOEXEC);
  fcntl(descriptors.write, F_SETFD, FD_CLOEXEC);
  use_jobserver(descriptors.read, descriptors.write, read_status, true);
  return true;
}

bool join_jobserver_fifo(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))
    return false;
  int read_end = above_standard_streams(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (read_end < 0) return false;
  // With a reader open, opening for writing does not wait.
  int write_end = above_standard_streams(
      open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (write_end < 0) {
    close(read_end);
    return false;
  }
  fcntl(write_end, F_SETFL, fcntl(write_end, F_GETFL) & ~O_NONBLOCK);
  // Its own reader already reads without waiting; nested runs open the
  // path themselves.
  jobserver.in_use = true;
  jobserver.read = read_end;
  jobserver.write = write_end;
  jobserver.reader = read_end;
  jobserver.hand_on = false;
  return true;
}

}  // namespace

bool join_jobserver(std::string_view word) {
  std::size_t equals = word.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view value = word.substr(equals + 1);
  if (word.starts_with("--jobserver-auth=") && value.starts_with("fifo:"))
    return join_jobserver_fifo(std::string(value.substr(5)));
  JobserverPipe descriptors;
  return read_descriptor_pair(value, descriptors) &&
         join_jobserver_pipe(descriptors);
}

bool jobserver_in_use() { return jobserver.in_use; }

bool take_jobserver_token() {
  if (!jobserver.in_use) return false;
  char byte;
  ssize_t got;
  if (jobserver.reader >= 0) {
    do {
      got = read(jobserver.reader, &byte, 1);
    } while (got < 0 && errno == EINTR);
  } else {
    int flags = fcntl(jobserver.read, F_GETFL);
    fcntl(jobserver.read, F_SETFL, flags | O_NONBLOCK);
    do {
      got = read(jobserver.read, &byte, 1);
    } while (got < 0 && errno == EINTR);
    fcntl(jobserver.read, F_SETFL, flags);
  }
  if (got != 1) return false;
  jobserver.held.push_back(byte);
  return true;
}

void give_jobserver_token() {
  if (jobserver.held.empty()) return;
  char byte = jobserver.held.back();
  ssize_t put;
  do {
    put = write(jobserver.write, &byte, 1);
  } while (put < 0 && errno == EINTR);
  jobserver.held.pop_back();
}

ChildStream create_output_file() {
  const char* directory = std::getenv("TMPDIR");
  std::string pattern =
      std::string(directory && *directory ? directory : "/tmp") +
      "/tolven-output-XXXXXX";
  int file = mkostemp(pattern.data(), O_CLOEXEC);
  if (file < 0) return ChildStream();
  unlink(pattern.c_str());
  return ChildStream(file);
}

std::string read_output_file(const ChildStream& file) {
  std::string text;
  char chunk[65536];
  off_t at = 0;
  for (;;) {
    ssize_t got = pread(file.descriptor(), chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
}

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

unsigned terminal_columns() {
  struct winsize size;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

void end_process(int status) {
  while (!jobserver.held.empty()) give_jobserver_token();
  flush_output();
  std::exit(status);
}

}  // namespace tolven::platform
