// The process itself on Windows: texts between UTF-8 and UTF-16, the
// start-up (the arguments as UTF-8) and end, the environment, the current
// directory, the clock and calendar, the terminal, the processor count and
// the large stack the run takes place on.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
// clang-format on
#include <errno.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace tolven::platform {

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

namespace {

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

// ---------------------------------------------------------------- start

DWORD WINAPI large_stack_thread(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return 0;
}

}  // namespace

TimeStamp time_stamp_of(FILETIME time) {
  std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
      time.dwLowDateTime);
  return time_stamp_of_ticks(ticks - TICKS_FROM_1601_TO_1970);
}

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

bool is_absolute_path(std::string_view path) {
  if (path.starts_with('\\') || path.starts_with('/')) return true;
  // A drive letter: "C:\dir", and "C:dir" too, which names the current
  // directory of that drive, not the current one.
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') ||
          (path[0] >= 'a' && path[0] <= 'z'));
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
