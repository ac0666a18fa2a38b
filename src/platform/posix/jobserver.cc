// The jobserver on POSIX: a pipe of tokens that tolven makes and hands on,
// or joins (by its descriptors or as a named pipe), and the tokens taken
// from it and given back.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace tolven::platform {

Jobserver jobserver;

namespace {

// Moves `descriptor` to 3 or above, close-on-exec: the numbers 0 to 2 are
// the standard streams of every program.
int above_standard_streams(int descriptor) {
  if (descriptor < 0 || descriptor > STDERR_FILENO) return descriptor;
  int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(descriptor);
  return moved;
}

bool is_pipe(int descriptor, struct stat& status) {
  return fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode);
}

bool opened_for(int descriptor, int access) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) return false;
  int mode = flags & O_ACCMODE;
  return mode == O_RDWR || mode == access;
}

// A description of the read end of tolven's own that reads without
// waiting, through /proc; -1 where there is none.
int own_reader(int descriptor, const struct stat& pipe_status) {
  std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat status;
  if (reader >= 0 &&
      !(is_pipe(reader, status) && status.st_ino == pipe_status.st_ino &&
        status.st_dev == pipe_status.st_dev)) {
    close(reader);
    reader = -1;
  }
  return above_standard_streams(reader);
}

void use_jobserver(int read_end, int write_end, const struct stat& status,
                   bool hand_on) {
  jobserver.in_use = true;
  jobserver.read = read_end;
  jobserver.write = write_end;
  jobserver.reader = own_reader(read_end, status);
  jobserver.hand_on = hand_on;
}

}  // namespace

std::optional<std::string> create_jobserver(unsigned tokens) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  for (int& end : ends) end = above_standard_streams(end);
  struct stat status;
  if (ends[0] < 0 || ends[1] < 0 || !is_pipe(ends[0], status)) {
    for (int end : ends)
      if (end >= 0) close(end);
    return std::nullopt;
  }
  // The tokens are written without waiting: a count larger than the pipe
  // holds cannot be served, and the pipe is made as large as allowed first.
#ifdef F_SETPIPE_SZ
  if (tokens > 4096)
    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(std::min(tokens, 1u << 20)));
#endif
  int flags = fcntl(ends[1], F_GETFL);
  fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
  std::vector<char> bytes(tokens, '+');
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t put =
        write(ends[1], bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    written += static_cast<std::size_t>(put);
  }
  fcntl(ends[1], F_SETFL, flags);
  use_jobserver(ends[0], ends[1], status, true);
  return std::to_string(ends[0]) + "," + std::to_string(ends[1]);
}

namespace {

// The descriptors of a jobserver pipe, as MAKEFLAGS names them.
struct JobserverPipe {
  int read = -1;
  int write = -1;
};

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads "R,W" into `descriptors`.
bool read_descriptor_pair(std::string_view text, JobserverPipe& descriptors) {
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos || !all_digits(text.substr(0, comma)) ||
      !all_digits(text.substr(comma + 1)))
    return false;
  descriptors.read = std::stoi(std::string(text.substr(0, comma)));
  descriptors.write = std::stoi(std::string(text.substr(comma + 1)));
  return true;
}

bool join_jobserver_pipe(const JobserverPipe& descriptors) {
  struct stat read_status, write_status;
  if (descriptors.read <= STDERR_FILENO || descriptors.write <= STDERR_FILENO ||
      !is_pipe(descriptors.read, read_status) ||
      !is_pipe(descriptors.write, write_status) ||
      read_status.st_ino != write_status.st_ino ||
      read_status.st_dev != write_status.st_dev ||
      !opened_for(descriptors.read, O_RDONLY) ||
      !opened_for(descriptors.write, O_WRONLY))
    return false;
  // Closed in every command but the nested runs.
  fcntl(descriptors.read, F_SETFD, FD_CLOEXEC);
  fcntl(descriptors.write, F_SETFD, FD_CLOEXEC);
  use_jobserver(descriptors.read, descriptors.write, read_status, true);
  return true;
}

bool join_jobserver_fifo(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))
    return false;
  int read_end = above_standard_streams(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (read_end < 0) return false;
  // With a reader open, opening for writing does not wait.
  int write_end = above_standard_streams(
      open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (write_end < 0) {
    close(read_end);
    return false;
  }
  fcntl(write_end, F_SETFL, fcntl(write_end, F_GETFL) & ~O_NONBLOCK);
  // Its own reader already reads without waiting; nested runs open the
  // path themselves.
  jobserver.in_use = true;
  jobserver.read = read_end;
  jobserver.write = write_end;
  jobserver.reader = read_end;
  jobserver.hand_on = false;
  return true;
}

}  // namespace

bool join_jobserver(std::string_view word) {
  std::size_t equals = word.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view value = word.substr(equals + 1);
  if (word.starts_with("--jobserver-auth=") && value.starts_with("fifo:"))
    return join_jobserver_fifo(std::string(value.substr(5)));
  JobserverPipe descriptors;
  return read_descriptor_pair(value, descriptors) &&
         join_jobserver_pipe(descriptors);
}

bool jobserver_in_use() { return jobserver.in_use; }

bool take_jobserver_token() {
  if (!jobserver.in_use) return false;
  char byte;
  ssize_t got;
  if (jobserver.reader >= 0) {
    do {
      got = read(jobserver.reader, &byte, 1);
    } while (got < 0 && errno == EINTR);
  } else {
    int flags = fcntl(jobserver.read, F_GETFL);
    fcntl(jobserver.read, F_SETFL, flags | O_NONBLOCK);
    do {
      got = read(jobserver.read, &byte, 1);
    } while (got < 0 && errno == EINTR);
    fcntl(jobserver.read, F_SETFL, flags);
  }
  if (got != 1) return false;
  jobserver.held.push_back(byte);
  return true;
}

void give_jobserver_token() {
  if (jobserver.held.empty()) return;
  char byte = jobserver.held.back();
  ssize_t put;
  do {
    put = write(jobserver.write, &byte, 1);
  } while (put < 0 && errno == EINTR);
  jobserver.held.pop_back();
}

}  // namespace tolven::platform
