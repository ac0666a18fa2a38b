// What the files of the Windows backend share among themselves. Names are
// UTF-8 inside tolven and UTF-16 at the system's interface; every call of
// the backend uses the wide API.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tolven::platform {

/// `text` (UTF-8) as UTF-16, for the wide API.
std::wstring wide_text(std::string_view text);

/// `text` (UTF-16) as UTF-8.
std::string utf8_text(std::wstring_view text);

/// The C library's error number for the system error code `code`.
int error_number(unsigned long code);

// A handle of the system that is closed with its owner.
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

/// The system handle under the C library descriptor `descriptor`.
HANDLE handle_of(int descriptor);

/// Whether `handle` is a handle at all (neither null nor invalid).
bool usable(HANDLE handle);

/// A FILETIME (100 ns ticks since 1601) as a TimeStamp.
TimeStamp time_stamp_of(FILETIME time);

// GNU make's jobserver on Windows: a named semaphore whose count is the
// tokens that are free. Taking one is a wait on it; giving one back is a
// release.
struct Jobserver {
  Handle semaphore;
  std::size_t held = 0;  // the tokens taken and not yet given back
};

extern Jobserver jobserver;

}  // namespace tolven::platform
