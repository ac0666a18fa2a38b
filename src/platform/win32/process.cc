// Processes on Windows: finding and starting programs and the command
// interpreter in tolven's job object, waiting for them, the children
// started without waiting, and the console's stop events.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
// clang-format on
#include <errno.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace tolven::platform {
namespace {

// ---------------------------------------------------------------- programs

bool is_plain_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The names under which the program `name` is looked for at one place: as
// written when its last part has a ".", else with ".com" and then ".exe".
std::vector<std::wstring> program_file_names(const std::wstring& name) {
  std::size_t last_part = name.find_last_of(L"\\/");
  last_part = last_part == std::wstring::npos ? 0 : last_part + 1;
  if (name.find(L'.', last_part) != std::wstring::npos) return {name};
  return {name + L".com", name + L".exe"};
}

// The first of `names` that exists in `directory` (empty: as written).
std::wstring find_in(const std::wstring& directory,
                     const std::vector<std::wstring>& names) {
  std::wstring prefix = directory;
  if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/')
    prefix += L'\\';
  for (const std::wstring& name : names)
    if (is_plain_file(prefix + name)) return prefix + name;
  return {};
}

std::wstring environment_value(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return value;
}

// Finds the program `name`: a name with a drive or a leading slash as
// written, any other in the current directory and then in each directory
// of PATH, the whole of it. Empty when it is nowhere.
std::wstring find_program(const std::wstring& name) {
  if (name.empty()) return {};
  std::vector<std::wstring> names = program_file_names(name);
  bool placed = name[0] == L'\\' || name[0] == L'/' ||
                (name.size() >= 2 && name[1] == L':');
  std::wstring found = find_in(L"", names);
  if (placed || !found.empty()) return found;
  std::wstring path = environment_value(L"PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring directory = path.substr(start, end - start);
    // A directory may be quoted, as it must be for cmd.exe when it holds a
    // ";"; an empty entry names no directory.
    if (directory.size() >= 2 && directory.front() == L'"' &&
        directory.back() == L'"')
      directory = directory.substr(1, directory.size() - 2);
    if (!directory.empty()) {
      found = find_in(directory, names);
      if (!found.empty()) return found;
    }
    start = end + 1;
  }
  return {};
}

// `word` as the receiving program's command-line parser (that of the C
// library, and CommandLineToArgvW) must see it to give it back whole:
// quoted when it is empty or holds a blank or a quote, with the backslashes
// before a quote, and those at the end, doubled.
void append_quoted(std::wstring& line, const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += word;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A direct command's words joined by single blanks, as they were written:
// the program's own parser reads their quotes, as on the systems the
// makefiles come from (`find "put" in.txt` looks for put). Words are split
// at white space, so none holds a blank of its own.
std::wstring command_line_of(const std::vector<std::string>& words) {
  std::wstring line;
  for (const std::string& word : words) {
    if (!line.empty()) line += L' ';
    line += wide_text(word);
  }
  return line;
}

// The job object that every command runs in. tolven holds the only handle,
// so when tolven ends, killed or not, the system ends every command that
// is still running.
HANDLE command_job() {
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags =
          JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);
    }
    return made;
  }();
  return job;
}

// The three standard handles of a child, as inheritable copies that are
// closed again once the child has started.
class InheritedStreams {
 public:
  explicit InheritedStreams(const HANDLE (&streams)[3]) {
    for (int i = 0; i < 3; ++i) {
      HANDLE copy = nullptr;
      if (usable(streams[i]) &&
          DuplicateHandle(GetCurrentProcess(), streams[i], GetCurrentProcess(),
                          &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        copies_[i].reset(copy);
    }
  }
  HANDLE get(int i) const { return copies_[i].get(); }
  // The copies that could be made, for the list of handles the child
  // inherits (each a handle of its own, also when two streams are one).
  std::vector<HANDLE> made() const {
    std::vector<HANDLE> handles;
    for (const Handle& h : copies_)
      if (h.valid()) handles.push_back(h.get());
    return handles;
  }

 private:
  Handle copies_[3];
};

// The attribute that limits what a child inherits to its standard handles.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE> handles)
      : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!UpdateProcThreadAttribute(
            list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
            handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The stop asked for while a command ran (a signal number, as on POSIX).
std::atomic<int> caught_signal{0};
// While a command runs, a console event is noted and the command is waited
// for. The command shares tolven's console and process group, so a Ctrl-C
// at the console reaches it too; one that reaches tolven alone is passed
// on (pass_on_stop).
std::atomic<bool> catching{false};
// Set once a command ended as interrupted: tolven is stopping for that
// interruption, and the same Ctrl-C reaching tolven a moment after its
// command is not a second one.
std::atomic<bool> stopping{false};

// Set by the console handler when it notes a stop, so that a wait for
// children wakes for it (manual reset: cleared by catch_stop_signals).
HANDLE stop_event() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// How long the commands have, after a stop, to end by themselves before it
// is passed on to them: a Ctrl-C at the console reaches them too, and a
// nested run then removes its own unfinished targets.
constexpr DWORD STOP_GRACE_MILLISECONDS = 500;

// Set once the stop was passed on to the running commands.
std::atomic<bool> stop_passed_on{false};

VOID CALLBACK end_running_commands(PVOID, BOOLEAN) {
  TerminateJobObject(command_job(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// Passes a caught stop on to every running command, as a signal is passed
// on to the commands' process groups on POSIX: a stop that reached tolven
// alone (from an IDE, a CI time-out) ends them too. Each command and what
// it started is in tolven's job object, which ends them all at once, as
// Ctrl-C ends a program by default.
void pass_on_stop() {
  if (stop_passed_on.exchange(true)) return;
  HANDLE timer = nullptr;
  if (!CreateTimerQueueTimer(&timer, nullptr, end_running_commands, nullptr,
                             STOP_GRACE_MILLISECONDS, 0, WT_EXECUTEONLYONCE))
    end_running_commands(nullptr, FALSE);
}

// CreateProcessW, tried again when the system failed for a passing reason
// (under load wine reports an internal error now and then); no process
// exists after a failed attempt.
// The C library's error number of the last start that failed.
int start_error = 0;

bool create_process(const std::wstring& program, std::wstring& command_line,
                    DWORD flags, STARTUPINFOW& startup,
                    PROCESS_INFORMATION& started) {
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                       TRUE, flags, nullptr, nullptr, &startup, &started))
      return true;
    DWORD error = GetLastError();
    start_error = error_number(error);
    bool passing =
        error == ERROR_INTERNAL_ERROR || error == ERROR_NO_SYSTEM_RESOURCES;
    if (!passing || attempt == ATTEMPTS) return false;
    Sleep(10 * attempt);
  }
}

// Starts `program` with `command_line` and the standard handles `streams`,
// in tolven's job object; the child inherits nothing else. The process
// handle, or an invalid one when it could not be started.
Handle start_process(const std::wstring& program, std::wstring command_line,
                     const HANDLE (&streams)[3]) {
  InheritedStreams inherited(streams);
  HandleListAttribute handle_list(inherited.made());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited.get(0);
  startup.StartupInfo.hStdOutput = inherited.get(1);
  startup.StartupInfo.hStdError = inherited.get(2);
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (handle_list.get()) {
    startup.lpAttributeList = handle_list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION started{};
  if (!create_process(program, command_line, flags, startup.StartupInfo,
                      started))
    return Handle();
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  // Put into the job before it runs, so that nothing it starts escapes.
  if (HANDLE job = command_job()) AssignProcessToJobObject(job, process.get());
  // A stop asked for while it was being made reaches it as the console
  // event would have.
  if (caught_signal.load() != 0)
    TerminateProcess(process.get(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  ResumeThread(thread.get());
  return process;
}

constexpr int SIGNAL_HANGUP = 1;
constexpr int SIGNAL_INTERRUPT = 2;
constexpr int SIGNAL_TERMINATE = 15;

// How the program `process`, which has ended, ended: its exit code as it
// is (unsigned, all 32 bits), except that a program ended by Ctrl-C or
// Ctrl-Break was killed by an interruption, as SIGINT kills one on POSIX.
ProgramEnd end_of(HANDLE process) {
  ProgramEnd end;
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process, &exit_code)) return end;
  if (exit_code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) {
    end.kind = ProgramEnd::KILLED;
    end.signal_number = SIGNAL_INTERRUPT;
  } else {
    end.kind = ProgramEnd::EXITED;
    end.exit_code = exit_code;
  }
  // tolven stops for this interruption (an exit code 4 reads as one).
  if (end.kind == ProgramEnd::KILLED || exit_code == 4) stopping = true;
  return end;
}

HANDLE standard_handle(DWORD which) { return GetStdHandle(which); }

// The standard handles of a child: those of `streams` that are open, else
// tolven's own.
void stream_handles(const ChildStreams& streams, HANDLE (&handles)[3]) {
  const ChildStream* given[] = {&streams.input, &streams.output,
                                &streams.error};
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i)
    handles[i] = given[i]->is_open() ? handle_of(given[i]->descriptor())
                                     : standard_handle(which[i]);
}

// The command interpreter: COMSPEC when it is set and can be found, else
// cmd.exe along PATH; empty when there is none.
std::wstring find_interpreter() {
  std::wstring interpreter;
  if (std::optional<std::string> comspec = get_environment("COMSPEC"))
    interpreter = find_program(wide_text(*comspec));
  if (interpreter.empty()) interpreter = find_program(L"cmd.exe");
  return interpreter;
}

// The command line that has `interpreter` run `command_line`. cmd.exe
// takes what follows "/c" as the command; inside the quotes put around it,
// it keeps the line's own quotes as they are.
std::wstring interpreter_line(const std::wstring& interpreter,
                              const std::string& command_line) {
  std::wstring line;
  append_quoted(line, interpreter);
  line += L" /c \"";
  line += wide_text(command_line);
  line += L'"';
  return line;
}

// ---------------------------------------------------------------- children

// A child started without waiting. Its end is watched by a wait of the
// system's thread pool, which sets `child_ended_event`: a wait on the
// process handles themselves could take at most 64 of them at once.
struct StartedChild {
  ChildId id = NO_CHILD;
  Handle process;
  HANDLE watch = nullptr;  // the thread pool's wait; none when not made
};

std::vector<StartedChild> started_children;

HANDLE child_ended_event() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

VOID CALLBACK on_child_ended(PVOID, BOOLEAN) { SetEvent(child_ended_event()); }

ChildStart start_watched_child(const std::wstring& program,
                               std::wstring command_line,
                               const ChildStreams& streams) {
  if (program.empty()) return ChildStart{};
  flush_output();
  if (caught_signal.load() != 0) return ChildStart{};
  HANDLE handles[3];
  stream_handles(streams, handles);
  StartedChild child;
  start_error = 0;
  child.process = start_process(program, std::move(command_line), handles);
  if (!child.process.valid()) return ChildStart{NO_CHILD, start_error};
  // The process id names it while tolven holds its handle: no other
  // process gets the id before that is closed.
  child.id = static_cast<ChildId>(GetProcessId(child.process.get()));
  if (!RegisterWaitForSingleObject(&child.watch, child.process.get(),
                                   on_child_ended, nullptr, INFINITE,
                                   WT_EXECUTEONLYONCE))
    child.watch = nullptr;
  ChildId id = child.id;
  started_children.push_back(std::move(child));
  return ChildStart{id, 0};
}

// Takes the child at `index`, which has ended, out of the list.
ChildEnded reap_child(std::size_t index) {
  StartedChild& child = started_children[index];
  // Waits for the thread pool's call to be done with it.
  if (child.watch) UnregisterWaitEx(child.watch, INVALID_HANDLE_VALUE);
  ChildEnded ended;
  ended.child = child.id;
  ended.end = end_of(child.process.get());
  started_children.erase(started_children.begin() +
                         static_cast<std::ptrdiff_t>(index));
  return ended;
}

// ---------------------------------------------------------------- stops

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  int stop = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: stop = SIGNAL_INTERRUPT; break;
    case CTRL_CLOSE_EVENT: stop = SIGNAL_HANGUP; break;
    default: stop = SIGNAL_TERMINATE; break;
  }
  if (!catching.load()) {
    // Outside commands an event has its default action, which ends tolven.
    return stopping.load() && stop == SIGNAL_INTERRUPT;
  }
  int none = 0;
  caught_signal.compare_exchange_strong(none, stop);
  SetEvent(stop_event());
  pass_on_stop();
  if (stop != SIGNAL_INTERRUPT) {
    // The system ends tolven as soon as this returns: hold it here while
    // the run stops, which ends the process and this thread with it.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

std::vector<std::string> interpreter_words(const std::string& command_line) {
  std::wstring interpreter = find_interpreter();
  return {interpreter.empty() ? std::string("cmd.exe") : utf8_text(interpreter),
          "/c", command_line};
}

void catch_stop_signals() {
  static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE);
  (void)installed;
  caught_signal = 0;
  ResetEvent(stop_event());
  catching = true;
}

int stop_signal_caught() { return caught_signal.load(); }

void release_stop_signals() { catching = false; }

int interrupt_signal() { return SIGNAL_INTERRUPT; }

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGNAL_INTERRUPT: return "SIGINT";
    case SIGNAL_HANGUP: return "SIGHUP";
    case SIGNAL_TERMINATE: return "SIGTERM";
  }
  return "signal " + std::to_string(signal_number);
}

int reserve_children(std::size_t count) {
  started_children.reserve(count);
  // A wait for children sleeps on these until something happens.
  if (!child_ended_event() || !stop_event()) return ENOMEM;
  return 0;
}

ChildStart start_child(const std::vector<std::string>& words,
                       const ChildStreams& streams) {
  if (words.empty()) return ChildStart{};
  return start_watched_child(find_program(wide_text(words[0])),
                             command_line_of(words), streams);
}

ChildStart start_interpreter_child(const std::string& command_line,
                                   const ChildStreams& streams) {
  std::wstring interpreter = find_interpreter();
  if (interpreter.empty()) return ChildStart{};
  return start_watched_child(
      interpreter, interpreter_line(interpreter, command_line), streams);
}

void stop_started_children() {
  // No signal to pass on: each is ended as the job object ends them when
  // tolven goes.
  for (StartedChild& child : started_children)
    TerminateProcess(child.process.get(), 1);
}

bool wait_for_child(ChildEnded& ended, bool take_token) {
  static int reported_signal = 0;
  ended = ChildEnded{};
  take_token = take_token && jobserver.semaphore.valid();
  for (;;) {
    int caught = caught_signal.load();
    if (caught != 0 && reported_signal != caught) {
      reported_signal = caught;
      return false;
    }
    // Cleared before the children are looked at: one that ends after the
    // look sets it again, and the wait below returns at once.
    ResetEvent(child_ended_event());
    bool all_watched = true;
    bool interrupted = false;
    for (std::size_t i = 0; i < started_children.size(); ++i) {
      HANDLE process = started_children[i].process.get();
      if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        // A command ended by Ctrl-C or Ctrl-Break: the same console event
        // reaches tolven, perhaps a moment later. It is taken as tolven's
        // stop now, before the command's end, so that the run stops for
        // it once, as for a signal on POSIX.
        DWORD exit_code = 0;
        if (caught == 0 && catching.load() &&
            GetExitCodeProcess(process, &exit_code) &&
            exit_code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) {
          int none = 0;
          caught_signal.compare_exchange_strong(none, SIGNAL_INTERRUPT);
          SetEvent(stop_event());
          pass_on_stop();
          stopping = true;
          interrupted = true;
          break;
        }
        ended = reap_child(i);
        return true;
      }
      if (!started_children[i].watch) all_watched = false;
    }
    if (interrupted) continue;
    if (started_children.empty() && !take_token) {
      ended = {NO_CHILD, ProgramEnd{}};
      return true;
    }
    // A child's end, a stop and a free token are waited for together; the
    // wait for the token takes it.
    HANDLE handles[3];
    DWORD count = 0;
    handles[count++] = child_ended_event();
    if (caught == 0) handles[count++] = stop_event();
    DWORD token = count;
    if (take_token) handles[count++] = jobserver.semaphore.get();
    // A child whose end the thread pool does not watch is looked at again
    // now and then.
    DWORD waited = WaitForMultipleObjects(count, handles, FALSE,
                                          all_watched ? INFINITE : 50);
    if (take_token && waited == WAIT_OBJECT_0 + token) {
      ++jobserver.held;
      ended.took_token = true;
      return true;
    }
  }
}

}  // namespace tolven::platform
