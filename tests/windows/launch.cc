// Starts the program under test for an end-to-end case on Windows, as the
// runner asks, and ends with its exit code:
//
//   launch.exe PROGRAM ARGUMENT...
//
// TOLVEN_E2E_ENV_FILE names a file of "NAME=value" lines (UTF-8): the whole
// environment that the program gets, in that order. TOLVEN_E2E_BREAK_WHEN
// names a file: once it exists, a Ctrl-Break goes to the program, which
// runs in a process group of its own so that nothing else gets it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), length);
  return out;
}

std::wstring variable(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return value;
}

// The environment block from the file: entries separated and ended by NUL.
std::wstring environment_block(const std::wstring& file_name) {
  std::string text;
  HANDLE file = CreateFileW(file_name.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
      text.append(buffer, got);
    CloseHandle(file);
  }
  std::wstring block;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty()) block += wide(line) + L'\0';
    start = end + 1;
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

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

HANDLE inheritable(DWORD which) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(),
                  &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return copy;
}

void report(const std::string& message) {
  std::string line = "launch: " + message + "\n";
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(),
            static_cast<DWORD>(line.size()), &written, nullptr);
}

// A Ctrl-C is for the program: the launcher stays to report its end.
BOOL WINAPI stay(DWORD) { return TRUE; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 125;
  SetConsoleCtrlHandler(stay, TRUE);
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L' ';
    append_quoted(line, argv[i]);
  }
  std::wstring env_file = variable(L"TOLVEN_E2E_ENV_FILE");
  std::wstring break_when = variable(L"TOLVEN_E2E_BREAK_WHEN");
  std::wstring block;
  if (!env_file.empty()) block = environment_block(env_file);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  // A process group of its own ignores Ctrl-C: only for a Ctrl-Break.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (!break_when.empty()) flags |= CREATE_NEW_PROCESS_GROUP;
  // Under load wine fails to make a process now and then, with an
  // internal error: that is tried again.
  bool made = false;
  for (int attempt = 0; !made && attempt < 3; ++attempt) {
    made = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                          block.empty() ? nullptr : block.data(), nullptr,
                          &startup, &started);
    if (!made && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!made) {
    report("CreateProcess failed with error " + std::to_string(GetLastError()));
    return 126;
  }
  CloseHandle(started.hThread);
  bool sent = break_when.empty();
  while (WaitForSingleObject(started.hProcess, 20) == WAIT_TIMEOUT) {
    if (!sent &&
        GetFileAttributesW(break_when.c_str()) != INVALID_FILE_ATTRIBUTES) {
      sent = true;
      if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, started.dwProcessId)) {
        // Without a console (wine without a terminal) there is no way to
        // send it: the case cannot be run here.
        DWORD error = GetLastError();
        TerminateProcess(started.hProcess, 125);
        WaitForSingleObject(started.hProcess, INFINITE);
        report("GenerateConsoleCtrlEvent failed with error " +
               std::to_string(error));
        return 125;
      }
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(started.hProcess, &code);
  return static_cast<int>(code);
}
