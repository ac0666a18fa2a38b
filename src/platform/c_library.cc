// The services that both backends give alike, with the C library alone.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tolven::platform {

bool out_of_resources(int error) {
  return error == EAGAIN || error == EMFILE || error == ENFILE;
}

std::string error_text(int error) { return std::strerror(error); }

void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace tolven::platform
