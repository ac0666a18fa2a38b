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
#include <vector>

#include "base/diagnostics.h"
#include "platform/platform.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"

namespace tolven {
namespace {

// Fewer files than this per thread are not worth a thread.
constexpr std::size_t FILES_PER_THREAD = 64;
constexpr unsigned MAX_THREADS = 8;
// Files are read in blocks, each block's texts into one buffer: this thread
// then frees a few buffers per block, rather than a few per file that
// other threads allocated (which costs as much as reading them).
constexpr std::size_t FILES_PER_BLOCK = 64;

// What reading one file of a block found.
struct FileFound {
  enum Status { MISSING, READ, UNREADABLE };
  Status status = MISSING;
  std::size_t first_rule = 0;  ///< its rule lines in the block's `parsed`
  std::size_t rule_end = 0;
  int bad_line = 0;
};

struct Block {
  std::size_t first_file = 0;  ///< in the order ".DEPFILES" names them
  std::size_t file_count = 0;
  DependencyFile parsed;  ///< the texts of its files, one after another
  std::vector<FileFound> found;
  bool out_of_memory = false;
  std::atomic<bool> ready{false};
};

void read_file(const std::string& path, DependencyFile& parsed,
               FileFound& found) {
  std::size_t start = parsed.text.size();
  found.first_rule = parsed.rules.size();
  switch (platform::read_whole_file(path, parsed.text)) {
    case platform::FileRead::NOT_FOUND:
      found.status = FileFound::MISSING;
      break;
    case platform::FileRead::FAILED:
      found.status = FileFound::UNREADABLE;
      break;
    case platform::FileRead::READ:
      found.status = FileFound::READ;
      found.bad_line = parse_dependency_file(parsed, start);
      break;
  }
  found.rule_end = parsed.rules.size();
}

// Reads and parses the files of one block; nothing here may report or end
// the run, as it runs on any thread.
void read_block(Block& block, const std::vector<std::string>& paths) {
  try {
    block.found.resize(block.file_count);
    for (std::size_t i = 0; i < block.file_count; ++i)
      read_file(paths[block.first_file + i], block.parsed, block.found[i]);
  } catch (const std::bad_alloc&) {
    block.parsed = DependencyFile{};
    block.found.clear();
    block.out_of_memory = true;
  }
  block.ready.store(true, std::memory_order_release);
}

// Hands the blocks out in their order to the threads, and to this thread
// whenever it waits for one that is not read yet; so no block waits for a
// thread that never came.
class Readers {
 public:
  Readers(std::vector<Block>& blocks, const std::vector<std::string>& paths)
      : blocks_(blocks), paths_(paths) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() { stop(); }

  void start(unsigned threads) {
    try {
      for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
          platform::use_own_file_table();
          while (read_next_block()) {
          }
        });
    } catch (const std::system_error&) {
      // No more threads to be had: those that started share the work.
    }
  }

  void wait_for(const Block& block) {
    while (!block.ready.load(std::memory_order_acquire)) {
      if (read_next_block()) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      block_read_.wait(lock, [&block] {
        return block.ready.load(std::memory_order_acquire);
      });
    }
  }

  // Lets the threads end after the block each is reading, and waits.
  void stop() {
    stopping_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  bool read_next_block() {
    if (stopping_.load()) return false;
    std::size_t next = next_.fetch_add(1);
    if (next >= blocks_.size()) return false;
    read_block(blocks_[next], paths_);
    { std::lock_guard<std::mutex> lock(mutex_); }
    block_read_.notify_all();
    return true;
  }

  std::vector<Block>& blocks_;
  const std::vector<std::string>& paths_;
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

// The files that ".DEPFILES" names, each once, in the order named; those
// that no rule makes are marked.
std::vector<std::string> dependency_file_paths(const Name* depfiles) {
  std::vector<std::string> paths;
  std::vector<bool> seen(name_count());
  for (const DependencyLine* line = depfiles->lines; line; line = line->next)
    for (const Dependant* d = line->dependants; d; d = d->next)
      if (!seen[d->name->number]) {
        seen[d->name->number] = true;
        if (!(d->name->flags & NAME_HAS_LINES))
          d->name->flags |= NAME_DEPENDENCY_FILE;
        paths.push_back(restore_dollars(d->name->text));
      }
  return paths;
}

// A name that a dependency file gives; one that it creates is named by no
// line of the makefile.
Name* name_from_dependency_file(std::string_view text, std::size_t hash) {
  std::size_t before = name_count();
  Name* name = find_name(text, hash);
  if (name_count() > before) name->flags |= NAME_ONLY_IN_DEPENDENCY_FILES;
  return name;
}

// The headers of one file recur in file after file: a small table in
// front of the name table finds them without its cache misses, by the
// hashes that the reading threads made.
class RecentNames {
 public:
  Name* find(const DependencyFile& file, std::size_t index) {
    std::string_view text = file.name(index);
    std::size_t hash = file.names[index].hash;
    Slot& slot = slots_[hash % SLOTS];
    if (slot.name && slot.hash == hash && slot.name->text == text)
      return slot.name;
    slot = {hash, name_from_dependency_file(text, hash)};
    return slot.name;
  }

 private:
  static constexpr std::size_t SLOTS = 4096;
  struct Slot {
    std::size_t hash = 0;
    Name* name = nullptr;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(SLOTS);
};

// As the parser attaches a rule line: the prerequisites' names are made
// before the targets', and every target shares one dependant list.
void attach_rule(const DependencyFile& file, const DependencyRule& rule,
                 RecentNames& names) {
  set_diagnostic_line(rule.line_number);
  Dependant* prerequisites = nullptr;
  Dependant** tail = &prerequisites;
  std::size_t first = rule.first_name + rule.target_count;
  for (std::size_t i = first; i < first + rule.prerequisite_count; ++i)
    append_dependant(names.find(file, i), tail);
  for (std::size_t i = rule.first_name; i < first; ++i) {
    Name* target = names.find(file, i);
    DependencyLine* last = target->last_line;
    add_dependency_line(target, prerequisites, nullptr, false);
    if (target->last_line && target->last_line != last)
      target->last_line->from_dependency_file = true;
  }
}

void attach_file(const std::string& path, const DependencyFile& parsed,
                 const FileFound& found, RecentNames& names) {
  switch (found.status) {
    case FileFound::MISSING: return;  // the first build has none
    case FileFound::UNREADABLE:
      fatal_error("Unable to open file %s", path.c_str());
    case FileFound::READ: break;
  }
  set_diagnostic_file(path);
  for (std::size_t i = found.first_rule; i < found.rule_end; ++i)
    attach_rule(parsed, parsed.rules[i], names);
  if (found.bad_line) {
    set_diagnostic_line(found.bad_line);
    fatal_error_at_line("Bad dependency line");
  }
}

void attach_block(Block& block, const std::vector<std::string>& paths,
                  RecentNames& names) {
  if (block.out_of_memory) fatal_error("Cannot allocate memory");
  for (std::size_t i = 0; i < block.file_count; ++i)
    attach_file(paths[block.first_file + i], block.parsed, block.found[i],
                names);
  block.parsed = DependencyFile{};
  block.found = {};
}

std::vector<Block> blocks_of(std::size_t files) {
  std::vector<Block> blocks((files + FILES_PER_BLOCK - 1) / FILES_PER_BLOCK);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].first_file = i * FILES_PER_BLOCK;
    blocks[i].file_count =
        std::min(FILES_PER_BLOCK, files - i * FILES_PER_BLOCK);
  }
  return blocks;
}

// The files that name_dependency_files found, for read_dependency_files.
std::vector<std::string> dependency_files;

}  // namespace

void name_dependency_files() {
  Name* depfiles = look_up_name(".DEPFILES");
  if (!depfiles) return;
  drop_commands(depfiles);
  dependency_files = dependency_file_paths(depfiles);
}

void read_dependency_files() {
  std::vector<std::string> paths = std::move(dependency_files);
  dependency_files.clear();
  if (paths.empty()) return;
  std::vector<Block> blocks = blocks_of(paths.size());
  Readers readers(blocks, paths);
  readers.start(worker_count(paths.size()));
  // The threads must have stopped before a fatal error ends the run.
  try {
    FatalErrorsDeferred deferred;
    RecentNames names;
    for (Block& block : blocks) {
      readers.wait_for(block);
      attach_block(block, paths, names);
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
