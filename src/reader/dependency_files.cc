// The dependency files that ".DEPFILES" names: read and parsed on several
// threads, then attached on this one in the order ".DEPFILES" names them,
// each line as if it stood at the end of the makefile, so that the result
// never depends on the threads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/diagnostics.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"

namespace tolven {
namespace {

// Fewer files than this per thread are not worth a thread.
constexpr std::size_t FILES_PER_THREAD = 32;
constexpr std::size_t BLOCK = 16;
constexpr unsigned MAX_THREADS = 8;

struct PendingFile {
  enum Status { MISSING, READ, UNREADABLE, OUT_OF_MEMORY };
  std::string path;
  Status status = MISSING;
  DependencyFile parsed;
  std::atomic<bool> ready{false};
};

// Reads and parses one file; nothing here may report or end the run, as
// it runs on any thread.
void read_and_parse(PendingFile& file) {
  try {
    platform::WholeFile whole = platform::read_whole_file(file.path);
    if (whole.status == platform::WholeFile::READ) {
      file.parsed.text = std::move(whole.text);
      parse_dependency_file(file.parsed);
      file.status = PendingFile::READ;
    } else {
      file.status = whole.status == platform::WholeFile::NOT_FOUND
                        ? PendingFile::MISSING
                        : PendingFile::UNREADABLE;
    }
  } catch (const std::bad_alloc&) {
    file.parsed = DependencyFile{};
    file.status = PendingFile::OUT_OF_MEMORY;
  }
  file.ready.store(true, std::memory_order_release);
}

// Hands the files out in blocks, in their order, to the threads and to
// this thread whenever it waits for one that is not read yet; so no file
// waits for a thread that never came.
class Readers {
 public:
  explicit Readers(std::vector<PendingFile>& files) : files_(files) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() { stop(); }

  void start(unsigned threads) {
    try {
      for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
          while (read_next_block()) {
          }
        });
    } catch (const std::system_error&) {
      // No more threads to be had: those that started share the work.
    }
  }

  void wait_for(const PendingFile& file) {
    while (!file.ready.load(std::memory_order_acquire)) {
      if (read_next_block()) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      block_read_.wait(
          lock, [&file] { return file.ready.load(std::memory_order_acquire); });
    }
  }

  // Lets the threads end after the file each is reading, and waits.
  void stop() {
    stopping_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  bool read_next_block() {
    if (stopping_.load()) return false;
    std::size_t start = next_.fetch_add(BLOCK);
    if (start >= files_.size()) return false;
    std::size_t end = std::min(start + BLOCK, files_.size());
    for (std::size_t i = start; i < end && !stopping_.load(); ++i)
      read_and_parse(files_[i]);
    { std::lock_guard<std::mutex> lock(mutex_); }
    block_read_.notify_all();
    return true;
  }

  std::vector<PendingFile>& files_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable block_read_;
};

// The threads that read beside this one, which reads while it waits.
unsigned worker_count(std::size_t files) {
  std::size_t threads = std::min<std::size_t>(
      std::min(std::thread::hardware_concurrency(), MAX_THREADS),
      files / FILES_PER_THREAD);
  return threads > 1 ? static_cast<unsigned>(threads - 1) : 0;
}

// The files that ".DEPFILES" names, each once, in the order named.
std::vector<std::string> dependency_file_paths(const Name* depfiles) {
  std::vector<std::string> paths;
  std::unordered_set<const Name*> seen;
  for (const DependencyLine* line = depfiles->lines; line; line = line->next)
    for (const Dependant* d = line->dependants; d; d = d->next)
      if (seen.insert(d->name).second)
        paths.push_back(restore_dollars(d->name->text));
  return paths;
}

// A name that a dependency file gives; one that it creates is named by no
// line of the makefile.
Name* name_from_dependency_file(std::string_view text) {
  std::size_t before = name_count();
  Name* name = find_name(text);
  if (name_count() > before) name->flags |= NAME_ONLY_IN_DEPENDENCY_FILES;
  return name;
}

// As the parser attaches a rule line: the prerequisites' names are made
// before the targets', and every target shares one dependant list.
void attach_rule(const DependencyFile& file, const DependencyRule& rule) {
  set_diagnostic_line(rule.line_number);
  Dependant* prerequisites = nullptr;
  Dependant** tail = &prerequisites;
  std::size_t first = rule.first_name + rule.target_count;
  for (std::size_t i = first; i < first + rule.prerequisite_count; ++i)
    append_dependant(name_from_dependency_file(file.name(i)), tail);
  for (std::size_t i = rule.first_name; i < first; ++i) {
    Name* target = name_from_dependency_file(file.name(i));
    DependencyLine* last = target->last_line;
    add_dependency_line(target, prerequisites, nullptr, false);
    if (target->last_line && target->last_line != last)
      target->last_line->from_dependency_file = true;
  }
}

void attach_file(const PendingFile& file) {
  switch (file.status) {
    case PendingFile::MISSING: return;  // the first build has none
    case PendingFile::UNREADABLE:
      fatal_error("Unable to open file %s", file.path.c_str());
    case PendingFile::OUT_OF_MEMORY: fatal_error("Cannot allocate memory");
    case PendingFile::READ: break;
  }
  set_diagnostic_file(file.path);
  for (const DependencyRule& rule : file.parsed.rules)
    attach_rule(file.parsed, rule);
  if (file.parsed.bad_line) {
    set_diagnostic_line(file.parsed.bad_line);
    fatal_error_at_line("Bad dependency line");
  }
}

}  // namespace

void read_dependency_files() {
  Name* depfiles = look_up_name(".DEPFILES");
  if (!depfiles) return;
  drop_commands(depfiles);
  std::vector<std::string> paths = dependency_file_paths(depfiles);
  if (paths.empty()) return;
  std::vector<PendingFile> files(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i)
    files[i].path = std::move(paths[i]);

  Readers readers(files);
  readers.start(worker_count(files.size()));
  // The threads must have stopped before a fatal error ends the run.
  try {
    FatalErrorsDeferred deferred;
    for (PendingFile& file : files) {
      readers.wait_for(file);
      attach_file(file);
      file.parsed = DependencyFile{};
    }
  } catch (const DeferredFatalError& error) {
    readers.stop();
    report_fatal_error(error);
  } catch (const std::bad_alloc&) {
    readers.stop();
    fatal_error("Cannot allocate memory");
  }
  set_diagnostic_line(0);
}

}  // namespace tolven
