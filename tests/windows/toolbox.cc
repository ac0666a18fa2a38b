// The small programs that the end-to-end cases start, for Windows: one
// program that acts as the tool it is named after (echo.exe, cat.exe, ...),
// as the POSIX tools of the same name do, as far as the cases use them.
// Under any other name it says which file ran.
// They write bytes as they are (no CR-LF), so that files they make read
// the same on every system.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), length, nullptr, nullptr);
  return out;
}

void write_to(HANDLE handle, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(left), &written, nullptr) ||
        written == 0)
      return;
    data += written;
    left -= written;
  }
}

void out(const std::string& text) {
  write_to(GetStdHandle(STD_OUTPUT_HANDLE), text);
}

int fail(const std::wstring& tool, const std::string& message) {
  write_to(GetStdHandle(STD_ERROR_HANDLE), utf8(tool) + ": " + message + "\n");
  return 1;
}

HANDLE open_existing(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

bool copy_stream(HANDLE from, HANDLE to) {
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer, sizeof buffer, &got, nullptr) || got == 0)
      return true;
    write_to(to, std::string(buffer, got));
  }
}

int echo(const std::vector<std::wstring>& args) {
  std::size_t first = 0;
  bool newline = true;
  if (!args.empty() && args[0] == L"-n") {
    newline = false;
    first = 1;
  }
  std::string text;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) text += ' ';
    text += utf8(args[i]);
  }
  if (newline) text += '\n';
  out(text);
  return 0;
}

int cat(const std::wstring& tool, const std::vector<std::wstring>& args) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (args.empty())
    return copy_stream(GetStdHandle(STD_INPUT_HANDLE), output) ? 0 : 1;
  int status = 0;
  for (const std::wstring& name : args) {
    HANDLE file = open_existing(name, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
      status = fail(tool, utf8(name) + ": No such file or directory");
      continue;
    }
    copy_stream(file, output);
    CloseHandle(file);
  }
  return status;
}

// "cp [-f] [-p] FROM TO".
int copy(const std::wstring& tool, const std::vector<std::wstring>& given) {
  std::vector<std::wstring> args;
  bool preserve = false;
  for (const std::wstring& arg : given) {
    if (arg.size() > 1 && arg[0] == L'-')
      preserve = preserve || arg.find(L'p') != std::wstring::npos;
    else
      args.push_back(arg);
  }
  if (args.size() != 2) return fail(tool, "usage: cp [-f] [-p] FROM TO");
  // A copy is a new file: its time is now, unless -p keeps the original's.
  HANDLE from = open_existing(args[0], GENERIC_READ);
  if (from == INVALID_HANDLE_VALUE)
    return fail(tool, "cannot stat '" + utf8(args[0]) + "'");
  HANDLE to =
      CreateFileW(args[1].c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (to == INVALID_HANDLE_VALUE) {
    CloseHandle(from);
    return fail(tool, "cannot create '" + utf8(args[1]) + "'");
  }
  copy_stream(from, to);
  FILETIME written;
  if (preserve && GetFileTime(from, nullptr, nullptr, &written))
    SetFileTime(to, nullptr, nullptr, &written);
  CloseHandle(from);
  CloseHandle(to);
  return 0;
}

// "-t [[CC]YY]MMDDhhmm[.ss]", read as universal time.
bool parse_touch_time(const std::wstring& text, FILETIME& time) {
  std::wstring digits = text, seconds = L"00";
  std::size_t dot = text.find(L'.');
  if (dot != std::wstring::npos) {
    digits = text.substr(0, dot);
    seconds = text.substr(dot + 1);
  }
  if (digits.size() == 10) digits = L"20" + digits;
  if (digits.size() != 12) return false;
  SYSTEMTIME s{};
  s.wYear =
      static_cast<WORD>(std::wcstoul(digits.substr(0, 4).c_str(), nullptr, 10));
  s.wMonth =
      static_cast<WORD>(std::wcstoul(digits.substr(4, 2).c_str(), nullptr, 10));
  s.wDay =
      static_cast<WORD>(std::wcstoul(digits.substr(6, 2).c_str(), nullptr, 10));
  s.wHour =
      static_cast<WORD>(std::wcstoul(digits.substr(8, 2).c_str(), nullptr, 10));
  s.wMinute = static_cast<WORD>(
      std::wcstoul(digits.substr(10, 2).c_str(), nullptr, 10));
  s.wSecond = static_cast<WORD>(std::wcstoul(seconds.c_str(), nullptr, 10));
  return SystemTimeToFileTime(&s, &time);
}

int touch(const std::wstring& tool, const std::vector<std::wstring>& args) {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  std::size_t first = 0;
  if (args.size() >= 2 && args[0] == L"-t") {
    if (!parse_touch_time(args[1], time))
      return fail(tool, "invalid date format");
    first = 2;
  }
  int status = 0;
  for (std::size_t i = first; i < args.size(); ++i) {
    HANDLE file =
        CreateFileW(args[i].c_str(), FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      status = fail(tool, "cannot touch '" + utf8(args[i]) + "'");
      continue;
    }
    SetFileTime(file, nullptr, &time, &time);
    CloseHandle(file);
  }
  return status;
}

int printenv(const std::vector<std::wstring>& args) {
  if (args.empty()) {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1)
      if (entry[0] != L'=') out(utf8(entry) + "\n");
    FreeEnvironmentStringsW(block);
    return 0;
  }
  int status = 0;
  for (const std::wstring& name : args) {
    DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      status = 1;
      continue;
    }
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(name.c_str(), value.data(), size);
    value.resize(size);
    out(utf8(value) + "\n");
  }
  return status;
}

// The format's "%s" takes the next argument, "\n" and "\t" are escapes,
// "%%" is a percent sign; the format is used again while arguments remain.
int printf_tool(const std::vector<std::wstring>& args) {
  if (args.empty()) return 1;
  std::string format = utf8(args[0]), text;
  std::size_t next = 1;
  do {
    for (std::size_t i = 0; i < format.size(); ++i) {
      char c = format[i];
      if (c == '\\' && i + 1 < format.size()) {
        char e = format[++i];
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else if (c == '%' && i + 1 < format.size()) {
        char f = format[++i];
        if (f == '%') {
          text += '%';
        } else if (next < args.size()) {
          text += utf8(args[next++]);
        }
      } else {
        text += c;
      }
    }
  } while (next < args.size());
  out(text);
  return 0;
}

bool remove_tree(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return DeleteFileW(path.c_str());
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") remove_tree(path + L"\\" + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return RemoveDirectoryW(path.c_str());
}

int remove(const std::wstring& tool, const std::vector<std::wstring>& args) {
  bool recursive = false, force = false;
  int status = 0;
  for (const std::wstring& arg : args) {
    if (arg.size() > 1 && arg[0] == L'-') {
      recursive = recursive || arg.find(L'r') != std::wstring::npos;
      force = force || arg.find(L'f') != std::wstring::npos;
      continue;
    }
    bool removed = recursive ? remove_tree(arg) : DeleteFileW(arg.c_str());
    if (!removed && !force)
      status = fail(tool, "cannot remove '" + utf8(arg) + "'");
  }
  return status;
}

int sleep_tool(const std::vector<std::wstring>& args) {
  if (!args.empty())
    Sleep(static_cast<DWORD>(std::wcstod(args[0].c_str(), nullptr) * 1000));
  return 0;
}

// "exitcode N": ends with exit code N, any 32-bit value (0xC0000005 too).
int exit_code(const std::vector<std::wstring>& args) {
  UINT code =
      args.empty()
          ? 0
          : static_cast<UINT>(std::wcstoul(args[0].c_str(), nullptr, 0));
  ExitProcess(code);
}

// "hang FILE": makes FILE, then waits to be stopped (a minute at most).
int hang(const std::vector<std::wstring>& args) {
  if (!args.empty()) {
    HANDLE file =
        CreateFileW(args[0].c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(file);
  }
  Sleep(60000);
  return 0;
}

// "waitfor N PATTERN": waits until N files match PATTERN ("*.started"), as
// a meeting point of commands that must run at the same time; fails after
// 30 seconds.
int wait_for_files(const std::wstring& tool,
                   const std::vector<std::wstring>& args) {
  if (args.size() != 2) return fail(tool, "usage: waitfor N PATTERN");
  unsigned long wanted = std::wcstoul(args[0].c_str(), nullptr, 10);
  for (int round = 0; round < 1500; ++round) {
    unsigned long found = 0;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(args[1].c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        ++found;
      } while (FindNextFileW(search, &data));
      FindClose(search);
    }
    if (found >= wanted) return 0;
    Sleep(20);
  }
  return fail(tool, "too few files: " + utf8(args[1]));
}

// "selfcopy NAME...": copies this program to each NAME (prog.com, sub\x.exe),
// where it then runs as a program of that name.
int self_copy(const std::wstring& tool, const std::vector<std::wstring>& args) {
  wchar_t module[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring self(module, length);
  int status = 0;
  for (const std::wstring& name : args)
    if (!CopyFileW(self.c_str(), name.c_str(), FALSE))
      status = fail(tool, "cannot copy to '" + utf8(name) + "'");
  return status;
}

// Under a name that is no tool: says which file ran, and with what.
int show_file(const std::wstring& file, const std::vector<std::wstring>& args) {
  std::string text = utf8(file) + " ran";
  for (const std::wstring& arg : args) text += " [" + utf8(arg) + "]";
  out(text + "\n");
  return 0;
}

// "args WORD...": each argument on a line of its own, in brackets.
int show_arguments(const std::vector<std::wstring>& args) {
  std::string text;
  for (const std::wstring& arg : args) text += '[' + utf8(arg) + "]\n";
  out(text);
  return 0;
}

// A Ctrl-C or Ctrl-Break ends the tool with STATUS_CONTROL_C_EXIT, as
// Windows' default handler does (wine's ends it with 0).
BOOL WINAPI end_as_interrupted(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetConsoleCtrlHandler(end_as_interrupted, TRUE);
  wchar_t module[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring tool(module, length);
  std::size_t slash = tool.find_last_of(L"\\/");
  if (slash != std::wstring::npos) tool = tool.substr(slash + 1);
  std::wstring file = tool;
  std::size_t dot = tool.rfind(L'.');
  if (dot != std::wstring::npos) tool = tool.substr(0, dot);
  for (wchar_t& c : tool) c = static_cast<wchar_t>(towlower(c));
  std::vector<std::wstring> args(argv + 1, argv + argc);

  if (tool == L"echo") return echo(args);
  if (tool == L"cat") return cat(tool, args);
  if (tool == L"cp") return copy(tool, args);
  if (tool == L"touch") return touch(tool, args);
  if (tool == L"printenv") return printenv(args);
  if (tool == L"printf") return printf_tool(args);
  if (tool == L"rm") return remove(tool, args);
  if (tool == L"sleep") return sleep_tool(args);
  if (tool == L"true") return 0;
  if (tool == L"false") return 1;
  if (tool == L"exitcode") return exit_code(args);
  if (tool == L"hang") return hang(args);
  if (tool == L"waitfor") return wait_for_files(tool, args);
  if (tool == L"args") return show_arguments(args);
  if (tool == L"selfcopy") return self_copy(tool, args);
  return show_file(file, args);
}
