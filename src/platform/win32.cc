// The operating-system services on Windows. Names are UTF-8 inside tolven
// and UTF-16 at the system's interface; every call here uses the wide API.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
// clang-format on
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/text_mode.h"

namespace tolven::platform {
namespace {

// ---------------------------------------------------------------- texts

std::wstring wide_text(std::string_view text) {
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), length);
  return wide;
}

std::string utf8_text(std::wstring_view text) {
  if (text.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      narrow.data(), length, nullptr, nullptr);
  return narrow;
}

// The C library's error number for a system error code, as the messages
// show it ("error code 0d" for a file that may not be read), so that they
// read the same on every system.
int error_number(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_INVALID_HANDLE: return EBADF;
  }
  return EINVAL;
}

int last_error_number() { return error_number(GetLastError()); }

// ---------------------------------------------------------------- handles

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(nullptr); }
  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

constexpr DWORD SHARE_ALL =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Handle open_file(const std::string& path, DWORD access, DWORD disposition,
                 DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return Handle(CreateFileW(wide_text(path).c_str(), access, SHARE_ALL, nullptr,
                            disposition, flags, nullptr));
}

// A C library descriptor that owns `handle` (it is closed with the
// descriptor), or -1.
int descriptor_of(Handle handle, int flags) {
  if (!handle.valid()) return -1;
  int descriptor =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (descriptor >= 0) handle.release();
  return descriptor;
}

HANDLE handle_of(int descriptor) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// ---------------------------------------------------------------- times

// FILETIME counts 100 ns ticks since 1601-01-01 UTC; this many of them lie
// between then and 1970-01-01.
constexpr std::int64_t TICKS_FROM_1601_TO_1970 = 116444736000000000;

// TimeStamp's unit (nanoseconds) is known to these two functions only.
constexpr std::int64_t NANOSECONDS_PER_TICK = 100;

// Ticks since 1970 as a TimeStamp; a time beyond what TimeStamp holds
// (after the year 2262) reads as the latest one it holds.
TimeStamp time_stamp_of_ticks(std::int64_t ticks) {
  if (ticks > INT64_MAX / NANOSECONDS_PER_TICK) return INT64_MAX;
  if (ticks < INT64_MIN / NANOSECONDS_PER_TICK) return INT64_MIN;
  return ticks * NANOSECONDS_PER_TICK;
}

// A TimeStamp as ticks since 1970, rounded down so that a time never reads
// as later than it is; none where FILETIME cannot hold it (before 1601).
std::optional<std::int64_t> ticks_of_time_stamp(TimeStamp t) {
  std::int64_t ticks = t / NANOSECONDS_PER_TICK;
  if (t % NANOSECONDS_PER_TICK < 0) --ticks;
  if (ticks < -TICKS_FROM_1601_TO_1970) return std::nullopt;
  return ticks;
}

TimeStamp time_stamp_of(FILETIME time) {
  std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
      time.dwLowDateTime);
  return time_stamp_of_ticks(ticks - TICKS_FROM_1601_TO_1970);
}

std::optional<FILETIME> file_time_of(TimeStamp t) {
  std::optional<std::int64_t> ticks = ticks_of_time_stamp(t);
  if (!ticks) return std::nullopt;
  std::uint64_t since_1601 =
      static_cast<std::uint64_t>(*ticks + TICKS_FROM_1601_TO_1970);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(since_1601);
  time.dwHighDateTime = static_cast<DWORD>(since_1601 >> 32);
  return time;
}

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

std::wstring command_line_of(const std::vector<std::string>& words) {
  std::wstring line;
  for (const std::string& word : words) {
    if (!line.empty()) line += L' ';
    append_quoted(line, wide_text(word));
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
// for. The command shares tolven's console and process group, so the event
// reaches it too.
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

// CreateProcessW, tried again when the system failed for a passing reason
// (under load wine reports an internal error now and then); no process
// exists after a failed attempt.
bool create_process(const std::wstring& program, std::wstring& command_line,
                    DWORD flags, STARTUPINFOW& startup,
                    PROCESS_INFORMATION& started) {
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                       TRUE, flags, nullptr, nullptr, &startup, &started))
      return true;
    DWORD error = GetLastError();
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

ProgramEnd run(const std::wstring& program, std::wstring command_line,
               const HANDLE (&streams)[3]) {
  flush_output();
  // No program is started once a stop was asked for.
  if (caught_signal.load() != 0) return ProgramEnd{};
  Handle process = start_process(program, std::move(command_line), streams);
  if (!process.valid()) return ProgramEnd{};
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
    return ProgramEnd{};
  return end_of(process.get());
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

ChildId start_watched_child(const std::wstring& program,
                            std::wstring command_line,
                            const ChildStreams& streams) {
  if (program.empty()) return NO_CHILD;
  flush_output();
  if (caught_signal.load() != 0) return NO_CHILD;
  HANDLE handles[3];
  stream_handles(streams, handles);
  StartedChild child;
  child.process = start_process(program, std::move(command_line), handles);
  if (!child.process.valid()) return NO_CHILD;
  // The process id names it while tolven holds its handle: no other
  // process gets the id before that is closed.
  child.id = static_cast<ChildId>(GetProcessId(child.process.get()));
  if (!RegisterWaitForSingleObject(&child.watch, child.process.get(),
                                   on_child_ended, nullptr, INFINITE,
                                   WT_EXECUTEONLYONCE))
    child.watch = nullptr;
  ChildId id = child.id;
  started_children.push_back(std::move(child));
  return id;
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

// ---------------------------------------------------------------- jobserver

// GNU make's jobserver on Windows: a named semaphore whose count is the
// tokens that are free. Taking one is a wait on it; giving one back is a
// release.
struct Jobserver {
  Handle semaphore;
  std::size_t held = 0;  // the tokens taken and not yet given back
};

Jobserver jobserver;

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
  if (stop != SIGNAL_INTERRUPT) {
    // The system ends tolven as soon as this returns: hold it here while
    // the run stops, which ends the process and this thread with it.
    Sleep(INFINITE);
  }
  return TRUE;
}

// ---------------------------------------------------------------- start

DWORD WINAPI large_stack_thread(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return 0;
}

}  // namespace

void initialise_process() {
  // A crashing command ends with its exception code; no dialog box waits
  // for somebody to close it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  // A standard stream that tolven was started without gets the null
  // device, so that commands always have all three.
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int stream = 0; stream < 3; ++stream) {
    if (usable(GetStdHandle(which[stream]))) continue;
    HANDLE null_device =
        CreateFileW(L"NUL", stream == 0 ? GENERIC_READ : GENERIC_WRITE,
                    SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!usable(null_device)) continue;
    SetStdHandle(which[stream], null_device);
    if (stream > 0) std::freopen("NUL", "w", stream == 1 ? stdout : stderr);
  }
  static char output_buffer[1 << 16];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

void run_with_large_stack(void (*body)()) {
  constexpr SIZE_T STACK_SIZE = SIZE_T{1} << 30;
  HANDLE thread = CreateThread(nullptr, STACK_SIZE, large_stack_thread,
                               reinterpret_cast<void*>(body),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) {
    // Without a large stack, run on this one.
    body();
    end_process(0);
  }
  WaitForSingleObject(thread, INFINITE);
  end_process(0);
}

bool protected_mode() { return true; }

unsigned processor_count() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask,
                             &system_mask) &&
      process_mask != 0) {
    unsigned count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    return count;
  }
  SYSTEM_INFO information;
  GetSystemInfo(&information);
  return information.dwNumberOfProcessors > 0
             ? static_cast<unsigned>(information.dwNumberOfProcessors)
             : 1;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return entries;
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    // "=C:=C:\dir" entries keep each drive's current directory: no
    // variables of the user.
    if (entry[0] == L'=') continue;
    std::string text = utf8_text(entry);
    // Windows ignores the case of variable names ("Path" is PATH); the
    // makefiles of tolven's dialect name them in capitals.
    for (char& c : text) {
      if (c == '=') break;
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    entries.push_back(std::move(text));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> get_environment(const std::string& name) {
  std::wstring wide_name = wide_text(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(size);
  return utf8_text(value);
}

bool set_environment(std::string_view entry) {
  std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  return SetEnvironmentVariableW(wide_text(entry.substr(0, equals)).c_str(),
                                 wide_text(entry.substr(equals + 1)).c_str());
}

std::string current_directory() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring directory(size, L'\0');
  size = GetCurrentDirectoryW(size, directory.data());
  if (size == 0 || size >= directory.size()) return {};
  directory.resize(size);
  return utf8_text(directory);
}

bool change_directory(const std::string& path) {
  return !path.empty() && SetCurrentDirectoryW(wide_text(path).c_str());
}

TimeStamp current_time() {
  // The clock that stamps files, not a finer one: a file written right now
  // must not look older than the time taken before it was written.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return time_stamp_of(now);
}

std::string calendar_text(TimeStamp t) {
  static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed",
                                     "Thu", "Fri", "Sat"};
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME universal, local;
  if (std::optional<FILETIME> time = file_time_of(t)) {
    if (FileTimeToSystemTime(&*time, &universal) &&
        SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local) &&
        local.wMonth >= 1 && local.wMonth <= 12 && local.wDayOfWeek <= 6) {
      char text[64];
      std::snprintf(text, sizeof text, "%s %s %02u %02u:%02u:%02u %u\n",
                    DAYS[local.wDayOfWeek], MONTHS[local.wMonth - 1],
                    local.wDay, local.wHour, local.wMinute, local.wSecond,
                    local.wYear);
      return text;
    }
  }
  return std::to_string(whole_seconds(t)) + "\n";
}

FileTime file_time(const std::string& path) {
  // Opened to be read, as the rules ask: a file that exists but that
  // tolven may not read, or that another program holds without sharing,
  // is an error, not a missing file. Directories open too.
  Handle file =
      open_file(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file.valid()) {
    int error = last_error_number();
    if (error == ENOENT) return {FileTime::NOT_FOUND, ENOENT, 0};
    return {FileTime::OPEN_FAILED, error, 0};
  }
  FILETIME written;
  if (!GetFileTime(file.get(), nullptr, nullptr, &written))
    return {FileTime::STATUS_FAILED, last_error_number(), 0};
  return {FileTime::FOUND, 0, time_stamp_of(written)};
}

int touch_file(const std::string& path) {
  std::wstring wide_path = wide_text(path);
  DWORD attributes = GetFileAttributesW(wide_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error_number();
  // Setting the time needs write access, and a read-only file gives none.
  if (attributes & FILE_ATTRIBUTE_READONLY) return EACCES;
  Handle file(CreateFileW(wide_path.c_str(), FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                          nullptr));
  if (!file.valid()) return last_error_number();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (!SetFileTime(file.get(), nullptr, nullptr, &now))
    return last_error_number();
  return 0;
}

int not_found_error() { return ENOENT; }

bool delete_file(const std::string& path) {
  // Only what a command can have built: a plain file or a link (the link
  // itself, not what it names). A device such as NUL, a pipe or a
  // directory stays.
  Handle file = open_file(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file.get(), FileDispositionInfo,
                                    &disposition, sizeof disposition);
}

bool TextInput::open(const std::string& path) {
  finish();
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  int file = descriptor_of(open_file(path, GENERIC_READ, OPEN_EXISTING),
                           _O_RDONLY | _O_BINARY);
  if (file < 0) return false;
  descriptor_ = file;
  standard_input_ = false;
  held_carriage_return_ = false;
  return true;
}

void TextInput::open_standard_input() {
  finish();
  descriptor_ = 0;
  standard_input_ = true;
  held_carriage_return_ = false;
}

void TextInput::finish() {
  if (descriptor_ < 0) return;
  if (standard_input_) {
    // The makefile's stream is closed at its end; the null device takes
    // its place, for tolven and for the commands.
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ, SHARE_ALL, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    HANDLE old = GetStdHandle(STD_INPUT_HANDLE);
    if (usable(null_device)) {
      SetStdHandle(STD_INPUT_HANDLE, null_device);
      if (usable(old)) CloseHandle(old);
    }
  } else {
    _close(descriptor_);
  }
  descriptor_ = -1;
}

bool TextInput::read_more(std::string& text) {
  while (descriptor_ >= 0) {
    char chunk[65536];
    HANDLE file = standard_input_ ? GetStdHandle(STD_INPUT_HANDLE)
                                  : handle_of(descriptor_);
    DWORD got = 0;
    bool read =
        usable(file) && ReadFile(file, chunk, sizeof chunk, &got, nullptr);
    std::size_t before = text.size();
    if (!read || got == 0) {
      // The end of the file (a read error, or a pipe whose writer is gone,
      // ends it too).
      end_in_text_mode(text, held_carriage_return_);
      finish();
      return text.size() > before;
    }
    if (append_in_text_mode(std::string_view(chunk, got), text,
                            held_carriage_return_)) {
      finish();
      return text.size() > before;
    }
    if (text.size() > before) return true;
  }
  return false;
}

bool write_text_file(const std::string& path, std::string_view text) {
  Handle file = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!file.valid()) return false;
  bool regular = GetFileType(file.get()) == FILE_TYPE_DISK;
  // Text files on Windows end their lines with a carriage return and a
  // line feed.
  std::string converted;
  converted.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  std::string_view rest = converted;
  bool complete = true;
  while (complete && !rest.empty()) {
    DWORD written = 0;
    DWORD piece =
        static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
    if (!WriteFile(file.get(), rest.data(), piece, &written, nullptr) ||
        written == 0)
      complete = false;
    else
      rest.remove_prefix(written);
  }
  complete = CloseHandle(file.release()) && complete;
  // A file that could not be written whole is no use to anybody; but a
  // device, or a pipe, is not ours to remove.
  if (!complete && regular) DeleteFileW(wide_text(path).c_str());
  return complete;
}

bool append_to_existing_file(const std::string& path, std::string_view text) {
  // Opened for appending only: the system puts each write at the end, so
  // the appends of several processes never interleave.
  Handle file = open_file(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING);
  if (!file.valid() || text.size() > MAXDWORD) return false;
  DWORD written = 0;
  bool complete =
      WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()),
                &written, nullptr) &&
      written == text.size();
  return CloseHandle(file.release()) && complete;
}

bool rename_file(const std::string& from, const std::string& to) {
  return MoveFileExW(wide_text(from).c_str(), wide_text(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING) != 0;
}

ChildStream::ChildStream(ChildStream&& other) noexcept
    : descriptor_(other.descriptor_) {
  other.descriptor_ = -1;
}

ChildStream& ChildStream::operator=(ChildStream&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) _close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

ChildStream::~ChildStream() {
  if (descriptor_ >= 0) _close(descriptor_);
}

ChildStream open_child_stream(const std::string& path, char mode) {
  if (mode == 'r')
    return ChildStream(descriptor_of(
        open_file(path, GENERIC_READ, OPEN_EXISTING), _O_RDONLY | _O_BINARY));
  if (mode == 'a')
    // Every write goes to the end, also when another program appends too.
    return ChildStream(descriptor_of(
        open_file(path, FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                  OPEN_ALWAYS),
        _O_WRONLY | _O_APPEND | _O_BINARY));
  return ChildStream(descriptor_of(
      open_file(path, GENERIC_WRITE, CREATE_ALWAYS), _O_WRONLY | _O_BINARY));
}

ProgramEnd run_program(const std::vector<std::string>& words,
                       const ChildStreams& streams) {
  if (words.empty()) return ProgramEnd{};
  std::wstring program = find_program(wide_text(words[0]));
  if (program.empty()) return ProgramEnd{};
  HANDLE handles[3];
  stream_handles(streams, handles);
  return run(program, command_line_of(words), handles);
}

ProgramEnd run_interpreter(const std::string& command_line, bool nested_run) {
  // The jobserver's semaphore is found by its name: nothing is handed on.
  (void)nested_run;
  std::wstring interpreter = find_interpreter();
  if (interpreter.empty()) return ProgramEnd{};
  HANDLE handles[3] = {standard_handle(STD_INPUT_HANDLE),
                       standard_handle(STD_OUTPUT_HANDLE),
                       standard_handle(STD_ERROR_HANDLE)};
  return run(interpreter, interpreter_line(interpreter, command_line), handles);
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

void reserve_children(std::size_t count) {
  started_children.reserve(count);
  child_ended_event();
  stop_event();
}

ChildId start_child(const std::vector<std::string>& words,
                    const ChildStreams& streams) {
  if (words.empty()) return NO_CHILD;
  return start_watched_child(find_program(wide_text(words[0])),
                             command_line_of(words), streams);
}

ChildId start_interpreter_child(const std::string& command_line,
                                const ChildStreams& streams) {
  std::wstring interpreter = find_interpreter();
  if (interpreter.empty()) return NO_CHILD;
  return start_watched_child(
      interpreter, interpreter_line(interpreter, command_line), streams);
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

std::optional<std::string> create_jobserver(unsigned tokens) {
  // The name that GNU make gives its semaphore; another one if a semaphore
  // of that name is left over from a process that had tolven's id.
  LONG count = static_cast<LONG>(std::min<unsigned>(tokens, LONG_MAX));
  std::string base = "gmake_semaphore_" + std::to_string(GetCurrentProcessId());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name =
        attempt == 0 ? base : base + "_" + std::to_string(attempt);
    // Only an existing semaphore sets the last error on success.
    SetLastError(ERROR_SUCCESS);
    Handle semaphore(CreateSemaphoreW(nullptr, count, std::max<LONG>(count, 1),
                                      wide_text(name).c_str()));
    if (!semaphore.valid()) return std::nullopt;
    if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
    jobserver.semaphore = std::move(semaphore);
    return name;
  }
  return std::nullopt;
}

bool join_jobserver(std::string_view word) {
  // On Windows the jobserver is named: "--jobserver-auth=NAME". A pipe's
  // descriptors or a named pipe are POSIX forms, and do not name one.
  constexpr std::string_view AUTH = "--jobserver-auth=";
  if (!word.starts_with(AUTH)) return false;
  std::string_view name = word.substr(AUTH.size());
  if (name.empty() || name.starts_with("fifo:")) return false;
  Handle semaphore(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE,
                                  wide_text(name).c_str()));
  if (!semaphore.valid()) return false;
  jobserver.semaphore = std::move(semaphore);
  return true;
}

bool jobserver_in_use() { return jobserver.semaphore.valid(); }

bool take_jobserver_token() {
  if (!jobserver.semaphore.valid() ||
      WaitForSingleObject(jobserver.semaphore.get(), 0) != WAIT_OBJECT_0)
    return false;
  ++jobserver.held;
  return true;
}

void give_jobserver_token() {
  if (jobserver.held == 0) return;
  ReleaseSemaphore(jobserver.semaphore.get(), 1, nullptr);
  --jobserver.held;
}

ChildStream create_output_file() {
  // A file of its own in the temporary directory, removed by the system
  // when the last handle to it (tolven's, or a command's) is closed.
  static unsigned made = 0;
  wchar_t directory[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  std::wstring base = length > 0 && length <= MAX_PATH
                          ? std::wstring(directory, length)
                          : std::wstring(L".\\");
  base += L"tolven-output-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring path = base + std::to_wstring(made++) + L".tmp";
    HANDLE file = CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, SHARE_ALL, nullptr,
        CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
        nullptr);
    if (usable(file))
      return ChildStream(descriptor_of(Handle(file), _O_RDWR | _O_BINARY));
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return ChildStream();
}

std::string read_output_file(const ChildStream& file) {
  std::string text;
  if (!file.is_open()) return text;
  HANDLE handle = handle_of(file.descriptor());
  char chunk[65536];
  std::uint64_t at = 0;
  for (;;) {
    // Read from the start, whatever the command's writes left the shared
    // position at.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, chunk, sizeof chunk, &got, &where) || got == 0) break;
    text.append(chunk, got);
    at += got;
  }
  // tolven's standard streams are in text mode and make each line feed a
  // CR-LF again: read as text, a command's CR-LF is written as one.
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' || i + 1 >= text.size() || text[i + 1] != '\n')
      lines += text[i];
  return lines;
}

bool output_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

unsigned terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO information;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE),
                                  &information))
    return 0;
  int columns = information.srWindow.Right - information.srWindow.Left + 1;
  return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

void end_process(int status) {
  while (jobserver.held > 0) give_jobserver_token();
  flush_output();
  // An exit status has 8 bits, as on every system tolven's makefiles
  // come from.
  std::exit(status & 0xFF);
}

}  // namespace tolven::platform

extern "C" int __real_main(int argc, char** argv);

// The linker is told to call this in place of main: the arguments come
// from the wide command line, as UTF-8, whatever the code page is.
extern "C" int __wrap_main(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return __real_main(argc, argv);
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  for (int i = 0; i < count; ++i)
    texts.push_back(tolven::platform::utf8_text(wide[i]));
  LocalFree(wide);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return __real_main(count, pointers.data());
}
