// Files on POSIX: their times, touching and removing them, makefiles read
// as text, local input files written, the streams of a child and the files
// that collect a job's output.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/text_mode.h"

namespace tolven::platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  int get() const { return descriptor_; }
  // Closes now and tells whether the close succeeded.
  bool close_now() {
    int d = descriptor_;
    descriptor_ = -1;
    return close(d) == 0;
  }

 private:
  int descriptor_;
};

// Opens `path` (new files get mode 0666 less the umask) without waiting for
// the other end of a named pipe, then lets reads and writes wait as usual.
// The files of a command are opened while the stop signals are caught, and
// a wait there would outlast even a Ctrl-C: a pipe without a writer reads as
// empty instead, and one without a reader fails to open.
int open_without_waiting(const std::string& path, int flags) {
  int descriptor = open(path.c_str(), flags | O_NONBLOCK, 0666);
  if (descriptor >= 0) {
    int status_flags = fcntl(descriptor, F_GETFL);
    if (status_flags >= 0)
      fcntl(descriptor, F_SETFL, status_flags & ~O_NONBLOCK);
  }
  return descriptor;
}

// Whether the mode bits of `status` let this process read the file without
// an open telling us otherwise.
bool mode_grants_reading(const struct stat& status) {
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  if (user == 0) return true;
  if (status.st_uid == user) return status.st_mode & S_IRUSR;
  if (status.st_gid == group) return status.st_mode & S_IRGRP;
  // The file's group may be one of our supplementary groups, whose bits then
  // apply instead: only when both grant reading is the answer certain.
  return (status.st_mode & S_IROTH) && (status.st_mode & S_IRGRP);
}

TimeStamp modification_time(const struct stat& status) {
  return time_stamp_of(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

}  // namespace

FileTime file_time(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {FileTime::NOT_FOUND, ENOENT, 0};
    return {FileTime::OPEN_FAILED, errno, 0};
  }
  // The mode tells for a plain file or a directory only: a socket or a
  // device may refuse to be opened whatever its mode says.
  if ((S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) &&
      mode_grants_reading(status))
    return {FileTime::FOUND, 0, modification_time(status)};
  // Otherwise the open decides; a named pipe does not wait for a writer.
  Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return {FileTime::NOT_FOUND, ENOENT, 0};
    return {FileTime::OPEN_FAILED, errno, 0};
  }
  if (fstat(file.get(), &status) != 0)
    return {FileTime::STATUS_FAILED, errno, 0};
  return {FileTime::FOUND, 0, modification_time(status)};
}

int touch_file(const std::string& path) {
  if (utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return 0;
  return errno;
}

int not_found_error() { return ENOENT; }

bool delete_file(const std::string& path) {
  // Only what a command can have built: a plain file or a link. A target
  // named after a device or a pipe (/dev/null) stays, even for root.
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 ||
      !(S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)))
    return false;
  return unlink(path.c_str()) == 0;
}

bool TextInput::open(const std::string& path) {
  finish();
  int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  struct stat status;
  if (fstat(file, &status) != 0 || S_ISDIR(status.st_mode)) {
    close(file);
    return false;
  }
  // Opened without waiting for a writer; read with waiting, so that a pipe
  // with a writer is read to its end and one without reads as empty.
  int flags = fcntl(file, F_GETFL);
  if (flags >= 0) fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
  descriptor_ = file;
  standard_input_ = false;
  held_carriage_return_ = false;
  return true;
}

void TextInput::open_standard_input() {
  finish();
  descriptor_ = STDIN_FILENO;
  standard_input_ = true;
  held_carriage_return_ = false;
}

void TextInput::finish() {
  if (descriptor_ < 0) return;
  if (standard_input_) {
    // The makefile's stream is closed at its end; /dev/null takes its place
    // so that descriptor 0 is never reused for another file.
    int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_device >= 0) {
      dup2(null_device, STDIN_FILENO);
      close(null_device);
    }
  } else {
    close(descriptor_);
  }
  descriptor_ = -1;
}

bool TextInput::read_more(std::string& text) {
  while (descriptor_ >= 0) {
    char chunk[65536];
    ssize_t got = read(descriptor_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    std::size_t before = text.size();
    if (got <= 0) {
      // The end of the file (a read error ends it too).
      end_in_text_mode(text, held_carriage_return_);
      finish();
      return text.size() > before;
    }
    if (append_in_text_mode(
            std::string_view(chunk, static_cast<std::size_t>(got)), text,
            held_carriage_return_)) {
      finish();
      return text.size() > before;
    }
    if (text.size() > before) return true;
  }
  return false;
}

namespace {

constexpr std::size_t WHOLE_FILE_CHUNK = 16384;

// What reading at offsets found: a plain file read whole, one that cannot
// be read at an offset (a pipe, a terminal), or an error.
enum class OffsetRead { WHOLE, NOT_AT_OFFSETS, FAILED };

// Reads a plain file by pread from its start, so that no fstat is needed:
// a short read is its end, and most files take one read. A directory fails
// as a read would; a pipe cannot be read so (nor a device that would wait)
// and is left, unread, for read_stream.
OffsetRead read_at_offsets(int file, std::string& text) {
  std::size_t before = text.size();
  bool held_carriage_return = false;
  off_t offset = 0;
  for (;;) {
    char chunk[WHOLE_FILE_CHUNK];
    ssize_t got = pread(file, chunk, sizeof chunk, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      text.resize(before);
      if (offset == 0 &&
          (errno == ESPIPE || errno == EAGAIN || errno == EINVAL))
        return OffsetRead::NOT_AT_OFFSETS;
      return OffsetRead::FAILED;
    }
    std::size_t size = static_cast<std::size_t>(got);
    if (append_in_text_mode(std::string_view(chunk, size), text,
                            held_carriage_return))
      return OffsetRead::WHOLE;  // a ctrl-Z ends the text
    if (size < sizeof chunk) break;
    offset += got;
  }
  end_in_text_mode(text, held_carriage_return);
  return OffsetRead::WHOLE;
}

// Reads what read_at_offsets could not: a directory fails; a pipe opened
// without waiting for a writer is read with waiting, to its end.
FileRead read_stream(int file, std::string& text) {
  struct stat status;
  if (fstat(file, &status) != 0 || S_ISDIR(status.st_mode))
    return FileRead::FAILED;
  bool plain = S_ISREG(status.st_mode);
  if (!plain) fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
  std::size_t before = text.size();
  bool held_carriage_return = false;
  for (;;) {
    char chunk[WHOLE_FILE_CHUNK];
    ssize_t got = read(file, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      text.resize(before);
      return FileRead::FAILED;
    }
    std::size_t size = static_cast<std::size_t>(got);
    if (append_in_text_mode(std::string_view(chunk, size), text,
                            held_carriage_return))
      return FileRead::READ;  // a ctrl-Z ends the text
    if (size == 0 || (plain && size < sizeof chunk)) break;
  }
  end_in_text_mode(text, held_carriage_return);
  return FileRead::READ;
}

}  // namespace

FileRead read_whole_file(const std::string& path, std::string& text) {
  // Three system calls for most files: open, one read, close.
  Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0)
    return errno == ENOENT ? FileRead::NOT_FOUND : FileRead::FAILED;
  switch (read_at_offsets(file.get(), text)) {
    case OffsetRead::WHOLE: return FileRead::READ;
    case OffsetRead::FAILED: return FileRead::FAILED;
    case OffsetRead::NOT_AT_OFFSETS: break;
  }
  return read_stream(file.get(), text);
}

void use_own_file_table() {
  // Linux's table of descriptors takes a lock on every open and close;
  // threads of one table reading thousands of files mostly wait for it.
#ifdef CLONE_FILES
  unshare(CLONE_FILES);
#endif
}

bool write_text_file(const std::string& path, std::string_view text) {
  Descriptor file(
      open_without_waiting(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat status;
  bool regular = fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
  bool complete = true;
  while (complete && !text.empty()) {
    ssize_t written = write(file.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      complete = false;
    else
      text.remove_prefix(static_cast<std::size_t>(written));
  }
  complete = file.close_now() && complete;
  // A file that could not be written whole is no use to anybody; but a
  // device such as /dev/full, or a pipe, is not ours to remove.
  if (!complete && regular) unlink(path.c_str());
  return complete;
}

bool append_to_existing_file(const std::string& path, std::string_view text) {
  Descriptor file(open_without_waiting(path, O_WRONLY | O_APPEND | O_CLOEXEC));
  if (file.get() < 0) return false;
  ssize_t written;
  do {
    written = write(file.get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  bool complete = written == static_cast<ssize_t>(text.size());
  return file.close_now() && complete;
}

bool rename_file(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

void ChildStream::close_descriptor() { close(descriptor_); }

ChildStream open_child_stream(const std::string& path, char mode) {
  int flags = O_CLOEXEC | O_NOCTTY;
  if (mode == 'r')
    flags |= O_RDONLY;
  else if (mode == 'a')
    flags |= O_WRONLY | O_CREAT | O_APPEND;
  else
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
  return ChildStream(open_without_waiting(path, flags));
}

OutputFile create_output_file() {
  OutputFile made;
  const char* directory = std::getenv("TMPDIR");
  made.directory = directory && *directory ? directory : "/tmp";
#ifdef O_TMPFILE
  // A file without a name from the start: nothing to enter into the
  // directory and take out again, which costs as much as a small job.
  int unnamed =
      open(made.directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    made.file = ChildStream(unnamed);
    return made;
  }
  // A file system without unnamed files gives EOPNOTSUPP (or EISDIR on an
  // old kernel): a named one is made and removed at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    made.error = errno;
    return made;
  }
#endif
  std::string pattern = made.directory + "/tolven-output-XXXXXX";
  int file = mkostemp(pattern.data(), O_CLOEXEC);
  if (file < 0) {
    made.error = errno;
    return made;
  }
  unlink(pattern.c_str());
  made.file = ChildStream(file);
  return made;
}

void copy_output_file(const ChildStream& file,
                      void (*take)(std::string_view piece)) {
  // Most commands print nothing: an empty file is not read at all, which
  // spares the read and the access time that it would write.
  struct stat status;
  if (fstat(file.descriptor(), &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size == 0)
    return;
  // Read from the start, wherever the command's writes left the position
  // that it shares with tolven's descriptor.
  char piece[65536];
  off_t at = 0;
  for (;;) {
    ssize_t got = pread(file.descriptor(), piece, sizeof piece, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    take(std::string_view(piece, static_cast<std::size_t>(got)));
    at += got;
  }
}

}  // namespace tolven::platform
