// Processes on POSIX: starting programs and the interpreter, waiting for
// them, the children started without waiting, and the stop signals.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

extern char** environ;

namespace tolven::platform {

bool ignored_at_start[NSIG];

namespace {

// The signals whose action is a handler of tolven's.
sigset_t handled_signals;

}  // namespace

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : STOP_SIGNALS) sigaddset(&set, s);
  return set;
}

void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(signal_number, &action, nullptr) != 0) return;
  if (handler == SIG_DFL || handler == SIG_IGN)
    sigdelset(&handled_signals, signal_number);
  else
    sigaddset(&handled_signals, signal_number);
}

namespace {

// The interpreter when COMSPEC names none, and the runner of scripts
// without "#!".
constexpr const char* SHELL = "/bin/sh";

volatile sig_atomic_t caught_signal = 0;

// The children started without waiting, for the handler: changed only
// while the stop signals are blocked, so the handler never sees a half
// change; the room is made before the first start.
pid_t* started_children = nullptr;
volatile sig_atomic_t started_count = 0;
std::size_t started_room = 0;
bool own_groups = false;  // each started child leads a process group
std::uint64_t started_programs = 0;

// Written by the handler of the stop signals, so that a wait for children
// sees every signal, whenever it comes.
int wake_pipe[2] = {-1, -1};

// The signal mask while the wait sleeps: the thread's own, with SIGCHLD
// (blocked everywhere else) let through.
sigset_t sleep_mask;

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
  for (sig_atomic_t i = 0; i < started_count; ++i)
    kill(own_groups ? -started_children[i] : started_children[i],
         signal_number);
  wake_waiter();
  errno = saved_errno;
}

// True on the thread whose wait sleeps, while it sleeps.
thread_local volatile sig_atomic_t sleeping_in_wait = 0;

// The end of a child is let through only while the wait sleeps, and its
// delivery there ends the sleep. A thread that does not block it (one that
// started before the wait was set up) may take it instead; the wake-up
// pipe then tells the wait, so that no end is missed.
void on_child_signal(int) {
  if (sleeping_in_wait) return;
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

// What a child does to itself between its start and the program: its
// standard streams, its process group, the jobserver's descriptors.
struct ChildSetup {
  int streams[3] = {-1, -1, -1};   // the descriptor for each, or -1
  int reopened[3] = {-1, -1, -1};  // else one to open anew
  int descriptor_directory = -1;   // where it is opened anew
  bool own_group = false;
  bool hand_on_jobserver = false;
};

// Makes `descriptor` the child's `target`; a descriptor that is already
// there only loses its close-on-exec mark (in the child alone: its table
// of descriptors is a copy).
int place_descriptor(int descriptor, int target) {
  if (descriptor == target) return fcntl(descriptor, F_SETFD, 0);
  return dup2(descriptor, target) < 0 ? -1 : 0;
}

// Opens the file that tolven holds as `descriptor` anew to write, by its
// name in `directory` (tolven's descriptors under /proc); made without
// allocating, for the child of vfork.
int open_anew(int directory, int descriptor) {
  char name[12];
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + descriptor % 10);
    descriptor /= 10;
  } while (descriptor > 0);
  int at = 0;
  while (count > 0) name[at++] = digits[--count];
  name[at] = '\0';
  return openat(directory, name, O_WRONLY | O_CLOEXEC);
}

// Gives the child its stream `target`, placed or opened anew.
bool give_stream(const ChildSetup& setup, int target) {
  if (setup.streams[target] >= 0)
    return place_descriptor(setup.streams[target], target) == 0;
  if (setup.reopened[target] < 0) return true;
  int file = open_anew(setup.descriptor_directory, setup.reopened[target]);
  return file >= 0 && place_descriptor(file, target) == 0;
}

// The child, from vfork to its program: it shares tolven's memory and
// stack until then, so it only makes system calls. Every signal is
// blocked when it starts; those that tolven handles get their default
// action before the mask of the program (empty) comes, so that no handler
// of tolven's runs in it. Why the program did not start goes to `failure`.
[[noreturn]] void become_program(const char* path, char* const* arguments,
                                 const ChildSetup& setup,
                                 volatile int* failure) {
  bool ready = !setup.own_group || setpgid(0, 0) == 0;
  for (int stream = 0; ready && stream < 3; ++stream)
    ready = give_stream(setup, stream);
  if (ready && setup.hand_on_jobserver)
    ready = place_descriptor(jobserver.read, jobserver.read) == 0 &&
            place_descriptor(jobserver.write, jobserver.write) == 0;
  if (ready) {
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
      if (sigismember(&handled_signals, s) == 1)
        sigaction(s, &default_action, nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    execve(path, arguments, environ);
  }
  *failure = errno;
  _exit(127);
}

// Starts the program file at `path` with `arguments` (null-terminated),
// with every signal blocked. vfork: the child borrows tolven's memory
// until it runs its program, so nothing is copied, and tolven goes on
// only once the program runs (or could not start). Returns 0 or the
// system error number.
int start_program(pid_t& child, const char* path, char* const* arguments,
                  const ChildSetup& setup) {
  volatile int failure = 0;
  pid_t started = vfork();
  if (started == 0) become_program(path, arguments, setup, &failure);
  if (started < 0) return errno;
  if (failure != 0) {
    int status;
    while (waitpid(started, &status, 0) < 0 && errno == EINTR) {
    }
    return failure;
  }
  child = started;
  return 0;
}

// Starts the program file at `path` with `arguments` (null-terminated). A
// file that the system refuses to start for its format, a script without
// "#!", is run by the shell with the same arguments, as execvp does.
// Returns 0 or the system error number.
int spawn_program(pid_t& child, const std::string& path,
                  const std::vector<char*>& arguments,
                  const ChildSetup& setup) {
  int error = start_program(child, path.c_str(), arguments.data(), setup);
  if (error != ENOEXEC) return error;
  std::vector<char*> shell_arguments = {const_cast<char*>(SHELL),
                                        const_cast<char*>(path.c_str())};
  shell_arguments.insert(shell_arguments.end(), arguments.begin() + 1,
                         arguments.end());
  return start_program(child, SHELL, shell_arguments.data(), setup);
}

ProgramEnd program_end(const siginfo_t& ended) {
  ProgramEnd end;
  if (ended.si_code == CLD_EXITED) {
    end.kind = ProgramEnd::EXITED;
    end.exit_code = static_cast<std::uint32_t>(ended.si_status) & 0xFF;
  } else if (ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED) {
    end.kind = ProgramEnd::KILLED;
    end.signal_number = ended.si_status;
  }
  return end;
}

// The child's standard streams, and the jobserver's descriptors for a
// nested run.
ChildSetup child_setup(const ChildStreams& streams) {
  ChildSetup setup;
  const ChildStream* targets[] = {&streams.input, &streams.output,
                                  &streams.error};
  for (int stream = 0; stream < 3; ++stream) {
    setup.streams[stream] = targets[stream]->descriptor();
    if (setup.streams[stream] < 0 && targets[stream]->has_own_reader())
      setup.reopened[stream] = targets[stream]->reader();
  }
  if (setup.reopened[1] >= 0 || setup.reopened[2] >= 0)
    setup.descriptor_directory = descriptor_directory();
  setup.own_group = own_groups;
  setup.hand_on_jobserver = streams.nested_run && jobserver.hand_on;
  return setup;
}

// Starts the program at `path` with `words` and `streams` (in a process
// group of its own when `own_groups`), and records it for the handler
// while the signals wait: until the child is known to the handler, a
// signal waits, so that each one reaches the child (and its group) exactly
// once, from here or from the handler; the start returns once the child
// is in its group. No program is started once a stop signal was caught.
// Every program tolven runs is started here.
ChildStart spawn_recorded(const std::string& path,
                          const std::vector<std::string>& words,
                          const ChildStreams& streams) {
  std::vector<char*> arguments;
  arguments.reserve(words.size() + 1);
  for (const std::string& word : words)
    arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);
  ChildSetup setup = child_setup(streams);

  flush_output();
  sigset_t every_signal, previous;
  sigfillset(&every_signal);
  pthread_sigmask(SIG_BLOCK, &every_signal, &previous);
  pid_t child;
  int error =
      caught_signal != 0 ? -1 : spawn_program(child, path, arguments, setup);
  ChildStart start;
  if (error == 0) {
    started_children[started_count] = child;
    started_count = started_count + 1;
    ++started_programs;
    start.child = static_cast<ChildId>(child);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // A start refused for a stop signal (-1) is no error of the system's.
  start.error = error > 0 ? error : 0;
  return start;
}

}  // namespace

std::vector<std::string> interpreter_words(const std::string& command_line) {
  std::string interpreter;
  if (std::optional<std::string> comspec = get_environment("COMSPEC"))
    interpreter = find_program(*comspec);
  if (interpreter.empty()) interpreter = SHELL;
  return {interpreter, "-c", command_line};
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

namespace {

// The pipe that the handlers write to, so that a wait sleeps until
// something happens instead of looking again and again. Returns 0 or the
// system error number.
int make_wake_pipe() {
  if (wake_pipe[0] >= 0) return 0;
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_pipe[0] = wake_pipe[1] = -1;
    return errno;
  }
  set_action(SIGCHLD, on_child_signal);
  // The end of a child is caught only while the wait sleeps: it ends the
  // sleep there, and ends that come while tolven works cost nothing.
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child_signal, &sleep_mask);
  sigdelset(&sleep_mask, SIGCHLD);
  return 0;
}

}  // namespace

std::uint64_t programs_started() { return started_programs; }

int reserve_children(std::size_t count) {
  if (count > started_room) {
    sigset_t stop_signals = stop_signal_set(), previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    pid_t* room = new pid_t[count];
    for (sig_atomic_t i = 0; i < started_count; ++i)
      room[i] = started_children[i];
    delete[] started_children;
    started_children = room;
    started_room = count;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  // A command that reads the terminal must stay in tolven's group there.
  own_groups = !in_terminal_foreground();
  return make_wake_pipe();
}

namespace {

ChildStart start_found_child(const std::string& path,
                             const std::vector<std::string>& words,
                             const ChildStreams& streams) {
  if (path.empty() || static_cast<std::size_t>(started_count) >= started_room)
    return ChildStart{};
  return spawn_recorded(path, words, streams);
}

// Called while the stop signals wait.
void forget_started_child(pid_t child) {
  for (sig_atomic_t i = 0; i < started_count; ++i) {
    if (started_children[i] != child) continue;
    started_children[i] = started_children[started_count - 1];
    started_count = started_count - 1;
    break;
  }
}

}  // namespace

ChildStart start_child(const std::vector<std::string>& words,
                       const ChildStreams& streams) {
  if (words.empty()) return ChildStart{};
  return start_found_child(find_program(words[0]), words, streams);
}

ChildStart start_interpreter_child(const std::string& command_line,
                                   const ChildStreams& streams) {
  std::vector<std::string> words = interpreter_words(command_line);
  return start_found_child(words[0], words, streams);
}

void stop_started_children() {
  sigset_t stop_signals = stop_signal_set(), previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  for (sig_atomic_t i = 0; i < started_count; ++i)
    kill(own_groups ? -started_children[i] : started_children[i], SIGTERM);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool wait_for_child(ChildEnded& ended, bool take_token) {
  static int reported_signal = 0;
  ended = ChildEnded{};
  for (;;) {
    if (caught_signal != 0 && reported_signal != caught_signal) {
      reported_signal = caught_signal;
      return false;
    }
    // Reaped and forgotten while the handler waits: until it is
    // forgotten, the handler may signal it, and its id must not pass to
    // another process before that.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    sigset_t stop_signals = stop_signal_set(), previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    int waited = waitid(P_ALL, 0, &info, WEXITED | WNOHANG);
    if (waited == 0 && info.si_pid != 0) forget_started_child(info.si_pid);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (waited == 0 && info.si_pid != 0) {
      ended = {static_cast<ChildId>(info.si_pid), program_end(info)};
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
    // make may take it first, and the wait goes on. No wake-up is lost:
    // the end of a child that came after the look waits, blocked, for the
    // sleep, which it then ends at once; a stop signal writes to the pipe,
    // which is drained before the children are looked at again.
    struct pollfd waited_for[2] = {
        {wake_pipe[0], POLLIN, 0},
        {jobserver.reader >= 0 ? jobserver.reader : jobserver.read, POLLIN, 0}};
    sleeping_in_wait = 1;
    int woken = ppoll(waited_for, take_token ? 2 : 1, nullptr, &sleep_mask);
    sleeping_in_wait = 0;
    char drained[64];
    if (woken > 0 && (waited_for[0].revents & POLLIN))
      while (read(wake_pipe[0], drained, sizeof drained) > 0) {
      }
  }
}

}  // namespace tolven::platform
