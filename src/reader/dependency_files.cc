// The dependency files that ".DEPFILES" names: read and parsed on several
// threads from the moment the parser hands a ".DEPFILES" line over, so that
// the reading overlaps the rest of the makefile; then attached on this
// thread once the makefile is read, in the order ".DEPFILES" names them,
// each line as if it stood at the end of the makefile, so that the result
// never depends on the threads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "platform/platform.h"
#include "reader/internal.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"

namespace tolven {
namespace {

// The threads that read, this one included (it reads while it waits).
constexpr unsigned MAX_THREADS = 8;
// Files are handed out in blocks. A thread starts for each full block, up
// to MAX_THREADS: fewer files than a block are not worth a thread, and
// this thread reads them.
constexpr std::size_t FILES_PER_BLOCK = 64;
// What a thread reads goes onto a shelf of its own, whose buffers start
// this large and grow by doubling: its memory comes in a few large pieces,
// not in small ones for every block (each of which may change the
// process's mappings while the makefile is parsed), and the attaching
// frees a few buffers per thread.
constexpr std::size_t FIRST_TEXT_BYTES = 1 << 18;
constexpr std::size_t FIRST_NAMES = 1 << 13;

// What reading one file found.
struct FileFound {
  enum Status { MISSING, READ, UNREADABLE };
  Status status = MISSING;
  std::size_t first_rule = 0;  ///< its rule lines in its shelf's `parsed`
  std::size_t rule_end = 0;
  int bad_line = 0;
};

// What one thread read, block after block: the texts of the files one
// after another and what parse_dependency_file found in them, and what
// each file found. Blocks know their part of it by place, which stays
// while the buffers grow.
struct Shelf {
  DependencyFile parsed;
  std::vector<FileFound> found;
  // By place in `parsed.names`, the Name it had before any file was
  // attached, or null; empty until the names are looked up.
  std::vector<Name*> names_before;
};

// A dependency file to read: its name, and the name's text as the table
// keeps it (it stays for the run), read by the thread that reads the file.
struct FileToRead {
  Name* name = nullptr;
  std::string_view text;
};

struct Block {
  std::vector<FileToRead> files;  ///< in the order handed over
  // Where its reader put what it found.
  Shelf* shelf = nullptr;
  std::size_t first_found = 0;
  std::size_t first_name = 0;
  std::size_t name_end = 0;
  bool out_of_memory = false;
  std::atomic<bool> read{false};
  std::atomic<bool> looked_up{false};
};

// Where a file is read: its block and its place there.
struct FileInBlock {
  Block* block = nullptr;
  std::size_t index = 0;
};

FileFound read_file(const std::string& path, DependencyFile& parsed) {
  FileFound found;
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
  return found;
}

// Reads and parses the files of one block onto `shelf`; nothing here may
// report or end the run, as it runs on any thread.
void read_block(Block& block, Shelf& shelf) {
  block.shelf = &shelf;
  block.first_found = shelf.found.size();
  block.first_name = shelf.parsed.names.size();
  try {
    for (const FileToRead& file : block.files)
      shelf.found.push_back(
          read_file(restore_dollars(file.text), shelf.parsed));
  } catch (const std::bad_alloc&) {
    block.out_of_memory = true;
  }
  block.name_end = shelf.parsed.names.size();
  block.read.store(true, std::memory_order_release);
}

// Looks up the names of one block in the name table, which no thread
// changes meanwhile, so that attaching finds most of them without the
// cache misses of the table. A name that recurs in the block (a header)
// is looked up once.
void look_up_block(Block& block) {
  constexpr std::size_t RECENT = 256;
  struct Recent {
    std::size_t index = SIZE_MAX;  ///< a place in `parsed.names`
    Name* name = nullptr;
  };
  if (block.out_of_memory) {
    block.looked_up.store(true, std::memory_order_release);
    return;
  }
  const DependencyFile& parsed = block.shelf->parsed;
  std::vector<Name*>& names = block.shelf->names_before;
  Recent recent[RECENT];
  for (std::size_t i = block.first_name; i < block.name_end; ++i) {
    std::size_t hash = parsed.names[i].hash;
    Recent& slot = recent[hash % RECENT];
    if (slot.index != SIZE_MAX && parsed.names[slot.index].hash == hash &&
        parsed.name(slot.index) == parsed.name(i)) {
      names[i] = slot.name;
      continue;
    }
    names[i] = look_up_name(parsed.name(i), hash);
    slot = {i, names[i]};
  }
  block.looked_up.store(true, std::memory_order_release);
}

// Hands the blocks out in the order they were filled to the threads, and to
// this thread whenever it waits for one that is not done yet; so no block
// waits for a thread that never came. Blocks are filled while the makefile
// is read and once it is; once all are read, their names are looked up.
class Readers {
 public:
  Readers() { shelves_.push_back(std::make_unique<Shelf>()); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() { stop(); }

  // Adds the file that `name` names to the block being filled; a full
  // block is handed out.
  FileInBlock add(Name* name) {
    if (!filling_) {
      filling_ = std::make_unique<Block>();
      filling_->files.reserve(FILES_PER_BLOCK);
    }
    filling_->files.push_back({name, name->text});
    FileInBlock file{filling_.get(), filling_->files.size() - 1};
    if (filling_->files.size() == FILES_PER_BLOCK) hand_out_filling_block();
    return file;
  }

  // The blocks handed out, in their order.
  const std::deque<std::unique_ptr<Block>>& blocks() const { return blocks_; }

  // Hands out the block being filled, however few files it has.
  void hand_out_filling_block() {
    if (!filling_) return;
    bool full = filling_->files.size() == FILES_PER_BLOCK;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocks_.push_back(std::move(filling_));
    }
    work_.notify_one();
    if (full) start_thread();
  }

  // Reads every block handed out, then looks up the names of all; no name
  // may be created meanwhile.
  void read_and_look_up_all() {
    for (const std::unique_ptr<Block>& block : blocks_) wait_until(block->read);
    for (const std::unique_ptr<Shelf>& shelf : shelves_)
      shelf->names_before.resize(shelf->parsed.names.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      looking_up_ = true;
    }
    work_.notify_all();
    for (const std::unique_ptr<Block>& block : blocks_)
      wait_until(block->looked_up);
  }

  // Lets the threads end after the block each is on, and waits.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  struct Task {
    Block* block = nullptr;
    bool look_up = false;
    explicit operator bool() const { return block != nullptr; }
  };

  void start_thread() {
    // Asked once: the system may read a file to answer.
    if (most_threads_ == 0)
      most_threads_ = std::max(
          1u, std::min(std::thread::hardware_concurrency(), MAX_THREADS));
    if (threads_.size() + 1 >= most_threads_) return;
    try {
      shelves_.push_back(std::make_unique<Shelf>());
      Shelf* shelf = shelves_.back().get();
      threads_.emplace_back([this, shelf] { serve(*shelf); });
    } catch (const std::system_error&) {
      // No more threads to be had: those that started share the work.
    }
  }

  void serve(Shelf& shelf) {
    platform::use_own_file_table();
    try {
      shelf.parsed.text.reserve(FIRST_TEXT_BYTES);
      shelf.parsed.names.reserve(FIRST_NAMES);
    } catch (const std::bad_alloc&) {
      // They grow as they must.
    }
    while (Task task = next_task(true)) run(task, shelf);
  }

  // The next block to read, else the next to look up; with `wait`, waits
  // for one (and returns none only when stopping).
  Task next_task(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopping_ && wait) return {};
      if (next_read_ < blocks_.size())
        return {blocks_[next_read_++].get(), false};
      if (looking_up_ && next_look_up_ < blocks_.size())
        return {blocks_[next_look_up_++].get(), true};
      if (!wait) return {};
      work_.wait(lock);
    }
  }

  void run(const Task& task, Shelf& shelf) {
    if (task.look_up)
      look_up_block(*task.block);
    else
      read_block(*task.block, shelf);
    { std::lock_guard<std::mutex> lock(mutex_); }
    done_.notify_all();
  }

  // This thread reads and looks up on the first shelf.
  void wait_until(const std::atomic<bool>& done) {
    while (!done.load(std::memory_order_acquire)) {
      if (Task task = next_task(false)) {
        run(task, *shelves_.front());
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock,
                 [&done] { return done.load(std::memory_order_acquire); });
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;               // a block to read or to look up
  std::condition_variable done_;               // a block read or looked up
  std::deque<std::unique_ptr<Block>> blocks_;  // guarded by mutex_
  std::size_t next_read_ = 0;                  // guarded by mutex_
  std::size_t next_look_up_ = 0;               // guarded by mutex_
  bool looking_up_ = false;                    // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  std::unique_ptr<Block> filling_;             // this thread's alone
  std::vector<std::unique_ptr<Shelf>> shelves_;  // this thread's first
  std::vector<std::thread> threads_;
  unsigned most_threads_ = 0;
};

// The dependency files of this run: those the parser handed over, and then
// all that ".DEPFILES" names.
struct Reading {
  Readers readers;
  // By name number, whether a line handed over named it: the blocks that
  // the readers have so far hold the files of those lines, each once.
  std::vector<bool> handed_over;
  std::size_t lines_handed_over = 0;
  // The files to attach, in the order ".DEPFILES" names them.
  std::vector<FileInBlock> files;
};

// Kept from the parse to the attaching. A run that ends meanwhile (a fault
// further down the makefile) stops the threads first, by stop_reading.
Reading* reading = nullptr;

void discard_reading() {
  delete reading;
  reading = nullptr;
}

int stop_reading(int status) {
  if (reading) reading->readers.stop();
  return status;
}

Reading& current_reading() {
  if (!reading) {
    reading = new Reading;
    add_end_of_run_action(stop_reading);
  }
  return *reading;
}

void mark_dependency_file(Name* name) {
  if (!(name->flags & NAME_HAS_LINES)) name->flags |= NAME_DEPENDENCY_FILE;
}

std::size_t line_count(const Name* name) {
  std::size_t count = 0;
  for (const DependencyLine* line = name->lines; line; line = line->next)
    ++count;
  return count;
}

// The files of the lines handed over, each once, in that order.
std::vector<FileInBlock> files_handed_over(const Readers& readers) {
  std::vector<FileInBlock> files;
  for (const std::unique_ptr<Block>& block : readers.blocks())
    for (std::size_t i = 0; i < block->files.size(); ++i)
      files.push_back({block.get(), i});
  return files;
}

// The files that ".DEPFILES" names, each once, in the order named: those
// handed over are read already or being read, the others are added.
std::vector<FileInBlock> files_named(const Name* depfiles, Reading& read) {
  std::vector<FileInBlock> early(name_count());
  for (const FileInBlock& file : files_handed_over(read.readers))
    early[file.block->files[file.index].name->number] = file;
  std::vector<FileInBlock> files;
  std::vector<bool> seen(name_count());
  for (const DependencyLine* line = depfiles->lines; line; line = line->next)
    for (const Dependant* d = line->dependants; d; d = d->next) {
      std::uint32_t number = d->name->number;
      if (seen[number]) continue;
      seen[number] = true;
      mark_dependency_file(d->name);
      files.push_back(early[number].block ? early[number]
                                          : read.readers.add(d->name));
    }
  return files;
}

// A name that a dependency file gives; one that it creates is named by no
// line of the makefile.
Name* name_from_dependency_file(std::string_view text, std::size_t hash) {
  std::size_t before = name_count();
  Name* name = find_name(text, hash);
  if (name_count() > before) name->flags |= NAME_ONLY_IN_DEPENDENCY_FILES;
  return name;
}

// The Names of a shelf's names: most were looked up beside the other
// threads; those that no line of the makefile gave, the headers, recur in
// file after file, and a small table in front of the name table finds
// them without its cache misses, by the hashes that the readers made.
class RecentNames {
 public:
  Name* find(const Shelf& shelf, std::size_t index) {
    if (Name* before = shelf.names_before[index]) return before;
    std::string_view text = shelf.parsed.name(index);
    std::size_t hash = shelf.parsed.names[index].hash;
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
void attach_rule(const Shelf& shelf, const DependencyRule& rule,
                 RecentNames& names) {
  set_diagnostic_line(rule.line_number);
  Dependant* prerequisites = nullptr;
  Dependant** tail = &prerequisites;
  std::size_t first = rule.first_name + rule.target_count;
  for (std::size_t i = first; i < first + rule.prerequisite_count; ++i)
    append_dependant(names.find(shelf, i), tail);
  for (std::size_t i = rule.first_name; i < first; ++i) {
    Name* target = names.find(shelf, i);
    DependencyLine* last = target->last_line;
    add_dependency_line(target, prerequisites, nullptr, false);
    if (target->last_line && target->last_line != last)
      target->last_line->from_dependency_file = true;
  }
}

// Attaches file `index` of a block read and looked up.
void attach(const Block& block, std::size_t index, RecentNames& names) {
  if (block.out_of_memory) fatal_error("Cannot allocate memory");
  const Shelf& shelf = *block.shelf;
  const FileFound& found = shelf.found[block.first_found + index];
  if (found.status == FileFound::MISSING) return;  // the first build has none
  std::string path = restore_dollars(block.files[index].text);
  if (found.status == FileFound::UNREADABLE)
    fatal_error("Unable to open file %s", path.c_str());
  set_diagnostic_file(path);
  for (std::size_t i = found.first_rule; i < found.rule_end; ++i)
    attach_rule(shelf, shelf.parsed.rules[i], names);
  if (found.bad_line) {
    set_diagnostic_line(found.bad_line);
    fatal_error_at_line("Bad dependency line");
  }
}

}  // namespace

void discard_dependency_files_read_early() { discard_reading(); }

void read_dependency_files_early(const Dependant* dependants) {
  Reading& read = current_reading();
  ++read.lines_handed_over;
  for (const Dependant* d = dependants; d; d = d->next) {
    std::uint32_t number = d->name->number;
    if (number >= read.handed_over.size())
      read.handed_over.resize(std::max<std::size_t>(number + 1, name_count()));
    if (read.handed_over[number]) continue;
    read.handed_over[number] = true;
    mark_dependency_file(d->name);  // a rule line further down unmarks it
    read.readers.add(d->name);
  }
}

void name_dependency_files() {
  Name* depfiles = look_up_name(".DEPFILES");
  if (!depfiles) {
    discard_reading();
    return;
  }
  drop_commands(depfiles);
  Reading& read = current_reading();
  read.readers.hand_out_filling_block();
  // When every line was handed over, its files are those read early.
  read.files = read.lines_handed_over == line_count(depfiles)
                   ? files_handed_over(read.readers)
                   : files_named(depfiles, read);
  read.handed_over = {};
  read.readers.hand_out_filling_block();
}

void read_dependency_files() {
  if (!reading) return;
  reading->readers.read_and_look_up_all();
  RecentNames names;
  for (const FileInBlock& file : reading->files)
    attach(*file.block, file.index, names);
  set_diagnostic_line(0);
  discard_reading();
}

}  // namespace tolven
