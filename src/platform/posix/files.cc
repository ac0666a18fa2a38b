// Files on POSIX: their times, touching and removing them, makefiles read
// as text, local input files written, the streams of a child and the files
// that collect a job's output.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

void ChildStream::close_descriptor(int descriptor) { close(descriptor); }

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

namespace {

// The output files that are empty and that no process can write into any
// more, kept to be made again for other commands: tolven's readers of
// them, all in `free_files_directory`. Making a new one costs the file
// system an inode each time (ext4 looks through those removed lately for
// one to give); the command that gets a free one opens it anew by its
// name under /proc.
std::vector<int> free_output_files;
std::string free_files_directory;

// The directory of descriptor_directory: -2 before it is opened.
int descriptors_directory = -2;

// The count of programs started when a free output file was last handed
// out: the child of the start to come then opens it in the directory.
std::uint64_t free_file_handed_before = ~std::uint64_t{0};

}  // namespace

int descriptor_directory() {
  if (descriptors_directory != -2) return descriptors_directory;
  descriptors_directory =
      open("/proc/thread-self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptors_directory < 0)
    descriptors_directory =
        open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptors_directory < 0 && out_of_resources(errno)) {
    descriptors_directory = -2;  // tried again with the next file
    return -1;
  }
  return descriptors_directory;
}

namespace {

void close_free_output_files() {
  for (int reader : free_output_files) close(reader);
  free_output_files.clear();
}

// Opens the file open as `descriptor` anew with `flags`; -1 on failure.
int open_again(int descriptor, int flags) {
  int directory = descriptor_directory();
  if (directory < 0) return -1;
  return openat(directory, std::to_string(descriptor).c_str(),
                flags | O_CLOEXEC);
}

// A free output file's reader, taken from the free ones; -1 when none is
// free in `directory`, or the directory is gone or no file could be made
// there now (making a new one then tells why).
int take_free_output_file(const std::string& directory) {
  if (free_files_directory != directory) {
    close_free_output_files();
    free_files_directory = directory;
  }
  if (free_output_files.empty()) return -1;
  // Looked at once for the files of one command: the streams of a command
  // are made one after the other, before it starts.
  static std::uint64_t usable_before_start = ~std::uint64_t{0};
  if (usable_before_start != programs_started()) {
    if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return -1;
    usable_before_start = programs_started();
  }
  int reader = free_output_files.back();
  free_output_files.pop_back();
  free_file_handed_before = programs_started();
  return reader;
}

// Closes the descriptors kept only to spare work: the free output files,
// and the directory unless the coming start needs it. True when one was
// closed, so that a file that could not be made for want of descriptors
// may be tried again.
bool release_spare_descriptors() {
  bool released = !free_output_files.empty();
  close_free_output_files();
  if (descriptors_directory >= 0 &&
      free_file_handed_before != programs_started()) {
    close(descriptors_directory);
    descriptors_directory = -2;
    released = true;
  }
  return released;
}

// A new file without a name in `made.directory`, open to read and write;
// -1 with the reason in `made.error` when it cannot be made.
int new_output_file(OutputFile& made) {
#ifdef O_TMPFILE
  // A file without a name from the start: nothing to enter into the
  // directory and take out again, which costs as much as a small job.
  int unnamed =
      open(made.directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return unnamed;
  // A file system without unnamed files gives EOPNOTSUPP (or EISDIR on an
  // old kernel): a named one is made and removed at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    made.error = errno;
    return -1;
  }
#endif
  std::string pattern = made.directory + "/tolven-output-XXXXXX";
  int file = mkostemp(pattern.data(), O_CLOEXEC);
  if (file < 0) {
    made.error = errno;
    return -1;
  }
  unlink(pattern.c_str());
  return file;
}

}  // namespace

OutputFile create_output_file() {
  OutputFile made;
  const char* directory = std::getenv("TMPDIR");
  made.directory = directory && *directory ? directory : "/tmp";
  int reader = take_free_output_file(made.directory);
  if (reader >= 0) {
    made.file = ChildStream(-1, reader);  // the child opens it anew
    return made;
  }
  int file = new_output_file(made);
  if (file < 0 && out_of_resources(made.error) && release_spare_descriptors()) {
    made.error = 0;
    file = new_output_file(made);
  }
  if (file < 0) return made;
  // tolven reads it through a description of its own, so that it can tell
  // when the command's (and its children's) are all gone.
  reader = open_again(file, O_RDONLY);
  made.file = reader >= 0 ? ChildStream(file, reader) : ChildStream(file);
  return made;
}

void copy_output_file(ChildStream& file, void (*take)(std::string_view piece)) {
  file.close_child_end();
  // A read lease is granted only while no description of the file is open
  // for writing anywhere: then no process, not even a command's child that
  // still runs, can write into it again, and it may serve another command.
  int reader = file.reader();
  bool reusable =
      file.has_own_reader() && fcntl(reader, F_SETLEASE, F_RDLCK) == 0;
  if (reusable) fcntl(reader, F_SETLEASE, F_UNLCK);
  // Most commands print nothing: an empty file is not read at all, which
  // spares the read and the access time that it would write.
  struct stat status;
  bool written = fstat(reader, &status) != 0 || !S_ISREG(status.st_mode) ||
                 status.st_size != 0;
  // Read from the start, wherever the position is (a reader without one
  // of its own shares it with the command's writes).
  char piece[65536];
  for (off_t at = 0; written;) {
    ssize_t got = pread(reader, piece, sizeof piece, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    take(std::string_view(piece, static_cast<std::size_t>(got)));
    at += got;
  }
  // Only an empty file is kept: it is as new for a command that gets it,
  // whether that one starts or not.
  if (reusable && !written) free_output_files.push_back(file.release_reader());
  file = ChildStream();
}

}  // namespace tolven::platform
