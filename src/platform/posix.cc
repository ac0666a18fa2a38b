// The operating-system services on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/text_mode.h"

extern char** environ;

namespace tolven::platform {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Signals that were ignored when tolven started stay ignored, for tolven and
// for its commands (a build started under nohup keeps ignoring hangups).
bool ignored_at_start[NSIG];

volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t running_child = 0;

void on_stop_signal(int signal_number) {
  int saved_errno = errno;  // the code interrupted may be about to read it
  if (caught_signal == 0) caught_signal = signal_number;
  pid_t child = running_child;
  if (child > 0) kill(child, signal_number);
  errno = saved_errno;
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

bool is_executable_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// Finds `name` as a program would be found: as written when it holds a "/",
// else in each directory of PATH. Empty when it is nowhere.
std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos)
    return is_executable_file(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = directories.find(':', start);
    std::string directory = directories.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate =
        directory.empty() ? name : directory + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    int signal_number = WTERMSIG(status);
    return signal_number == SIGINT ? 4 : 128 + signal_number;
  }
  return START_FAILED;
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

TimeStamp current_time() { return static_cast<TimeStamp>(time(nullptr)); }

std::string calendar_text(TimeStamp t) {
  time_t seconds = static_cast<time_t>(t);
  struct tm local;
  char text[64];
  if (localtime_r(&seconds, &local) &&
      strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &local) > 0)
    return text;
  return std::to_string(t) + "\n";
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
    return {FileTime::FOUND, 0, static_cast<TimeStamp>(status.st_mtime)};
  // Otherwise the open decides; a named pipe does not wait for a writer.
  Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return {FileTime::NOT_FOUND, ENOENT, 0};
    return {FileTime::OPEN_FAILED, errno, 0};
  }
  if (fstat(file.get(), &status) != 0)
    return {FileTime::STATUS_FAILED, errno, 0};
  return {FileTime::FOUND, 0, static_cast<TimeStamp>(status.st_mtime)};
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

TextInput::TextInput(TextInput&& other) noexcept
    : descriptor_(other.descriptor_),
      standard_input_(other.standard_input_),
      held_carriage_return_(other.held_carriage_return_) {
  other.descriptor_ = -1;
}

TextInput& TextInput::operator=(TextInput&& other) noexcept {
  if (this != &other) {
    finish();
    descriptor_ = other.descriptor_;
    standard_input_ = other.standard_input_;
    held_carriage_return_ = other.held_carriage_return_;
    other.descriptor_ = -1;
  }
  return *this;
}

TextInput::~TextInput() { finish(); }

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

std::int64_t run_program(const std::vector<std::string>& words,
                         const ChildStreams& streams) {
  if (words.empty()) return START_FAILED;
  std::vector<char*> arguments;
  arguments.reserve(words.size() + 1);
  for (const std::string& word : words)
    arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const ChildStream* targets[] = {&streams.input, &streams.output,
                                  &streams.error};
  for (int stream = 0; stream < 3; ++stream)
    if (targets[stream]->is_open())
      posix_spawn_file_actions_adddup2(&actions, targets[stream]->descriptor(),
                                       stream);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  flush_output();
  // Until the child is known to the handler, a stop signal waits: each one
  // then reaches the child exactly once, from here or from the handler.
  sigset_t stop_signals = stop_signal_set(), previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  // No program is started once a stop signal was caught.
  pid_t child;
  bool started = caught_signal == 0 &&
                 posix_spawnp(&child, arguments[0], &actions, &attributes,
                              arguments.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started) running_child = child;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) return START_FAILED;

  // The child is waited for without being reaped, so that its process id
  // cannot pass to another process while the handler may still use it.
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
  if (reaped < 0) return START_FAILED;
  return decode_wait_status(status);
}

std::int64_t run_interpreter(const std::string& command_line) {
  std::string interpreter;
  if (std::optional<std::string> comspec = get_environment("COMSPEC"))
    interpreter = find_program(*comspec);
  if (interpreter.empty()) interpreter = "/bin/sh";
  return run_program({interpreter, "-c", command_line}, ChildStreams{});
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

void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

void end_process(int status) {
  flush_output();
  std::exit(status);
}

}  // namespace tolven::platform
