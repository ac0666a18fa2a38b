// What both backends give alike: services of the C library alone, and the
// moves and ends of a child's stream around each backend's own close.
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

ChildStream::ChildStream(ChildStream&& other) noexcept
    : descriptor_(other.descriptor_), reader_(other.reader_) {
  other.descriptor_ = -1;
  other.reader_ = -1;
}

ChildStream& ChildStream::operator=(ChildStream&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) close_descriptor(descriptor_);
    if (reader_ >= 0) close_descriptor(reader_);
    descriptor_ = other.descriptor_;
    reader_ = other.reader_;
    other.descriptor_ = -1;
    other.reader_ = -1;
  }
  return *this;
}

ChildStream::~ChildStream() {
  if (descriptor_ >= 0) close_descriptor(descriptor_);
  if (reader_ >= 0) close_descriptor(reader_);
}

void ChildStream::close_child_end() {
  if (reader_ < 0 || descriptor_ < 0) return;
  close_descriptor(descriptor_);
  descriptor_ = -1;
}

int ChildStream::release_reader() {
  int reader = reader_;
  reader_ = -1;
  return reader;
}

}  // namespace tolven::platform
