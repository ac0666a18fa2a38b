// The jobserver on Windows: a named semaphore that tolven makes or opens,
// and the tokens taken from it and given back.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
// clang-format on
#include <algorithm>
#include <climits>
#include <string>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace tolven::platform {

Jobserver jobserver;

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

}  // namespace tolven::platform
