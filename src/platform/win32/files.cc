// Files on Windows: their times, touching and removing them, makefiles read
// as text, local input files written, the streams of a child and the files
// that collect a job's output.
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

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "platform/text_mode.h"
#include "platform/win32/internal.h"

namespace tolven::platform {

// The C library's error number for a system error code, as the messages
// show it ("error code 0d" for a file that may not be read), so that they
// read the same on every system.
int error_number(unsigned long code) {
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
    case ERROR_NO_PROC_SLOTS: return EAGAIN;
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

namespace {

int last_error_number() { return error_number(GetLastError()); }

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

}  // namespace

HANDLE handle_of(int descriptor) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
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

FileRead read_whole_file(const std::string& path, std::string& text) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  Handle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
  if (!file.valid())
    return last_error_number() == ENOENT ? FileRead::NOT_FOUND
                                         : FileRead::FAILED;
  std::size_t before = text.size();
  bool held_carriage_return = false;
  for (;;) {
    char chunk[16384];
    DWORD got = 0;
    if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      // A pipe whose writer is gone has ended; anything else failed.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      text.resize(before);
      return FileRead::FAILED;
    }
    if (got == 0) break;
    if (append_in_text_mode(std::string_view(chunk, got), text,
                            held_carriage_return))
      return FileRead::READ;  // a ctrl-Z ends the text
  }
  end_in_text_mode(text, held_carriage_return);
  return FileRead::READ;
}

void use_own_file_table() {}  // each handle is its own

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

void ChildStream::close_descriptor(int descriptor) { _close(descriptor); }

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

OutputFile create_output_file() {
  // A file of its own in the temporary directory, removed by the system
  // when the last handle to it (tolven's, or a command's) is closed.
  static unsigned made = 0;
  OutputFile output;
  wchar_t directory[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  std::wstring base = length > 0 && length <= MAX_PATH
                          ? std::wstring(directory, length)
                          : std::wstring(L".\\");
  output.directory = utf8_text(base);
  base += L"tolven-output-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring path = base + std::to_wstring(made++) + L".tmp";
    HANDLE file = CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, SHARE_ALL, nullptr,
        CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
        nullptr);
    if (usable(file)) {
      output.file =
          ChildStream(descriptor_of(Handle(file), _O_RDWR | _O_BINARY));
      if (!output.file.is_open()) output.error = EMFILE;
      return output;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  output.error = last_error_number();
  return output;
}

void copy_output_file(ChildStream& file, void (*take)(std::string_view piece)) {
  if (!file.is_open()) return;
  HANDLE handle = handle_of(file.reader());
  char chunk[65536];
  std::uint64_t at = 0;
  // tolven's standard streams are in text mode and make each line feed a
  // CR-LF again: read as text, a command's CR-LF is written as one. A
  // carriage return that ends a chunk waits for the next one.
  bool held_carriage_return = false;
  std::string piece;
  for (;;) {
    // Read from the start, whatever the command's writes left the shared
    // position at.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, chunk, sizeof chunk, &got, &where) || got == 0) break;
    at += got;
    piece.clear();
    for (DWORD i = 0; i < got; ++i) {
      if (held_carriage_return && chunk[i] != '\n') piece += '\r';
      held_carriage_return = chunk[i] == '\r';
      if (!held_carriage_return) piece += chunk[i];
    }
    if (!piece.empty()) take(piece);
  }
  if (held_carriage_return) take("\r");
  file = ChildStream();
}

}  // namespace tolven::platform
