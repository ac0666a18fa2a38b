// Reading file times ahead of the walk, on several threads. The walk takes
// each time on its first look at a name; the moment a command (or touch) may
// change a file, every time not yet taken is forgotten, so no decision uses
// a time older than a look at the file made then would give.
#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/internal.h"
#include "update/update.h"

namespace tolven {
namespace {

// Below this many names the threads cost more than they save.
constexpr std::size_t MIN_NAMES = 1024;
// Looking for inference sources pairs names with suffixes; a list of very
// many suffixes is not worth it (the walk pairs only what it visits).
constexpr std::size_t MAX_SUFFIXES_LOOKED_AHEAD = 16;
constexpr std::size_t BLOCK = 256;
constexpr unsigned MAX_THREADS = 8;

// A FileTime in eight bytes, one for each name of a large tree. A time found
// is kept as it is; the lowest values, which no file of this era has, stand
// for nothing read and for the other statuses with their error numbers. A
// time or an error that does not fit is simply not kept.
class AheadTime {
 public:
  AheadTime() = default;
  explicit AheadTime(const platform::FileTime& found) {
    if (found.status == platform::FileTime::FOUND) {
      if (found.time >= FIRST_TIME) value_ = found.time;
      return;
    }
    if (found.error < 0 || found.error >= ERRORS) return;
    value_ = NOTHING + 1 + static_cast<TimeStamp>(found.status) * ERRORS +
             found.error;
  }
  bool empty() const { return value_ == NOTHING; }
  platform::FileTime unpack() const {
    if (value_ >= FIRST_TIME) return {platform::FileTime::FOUND, 0, value_};
    TimeStamp code = value_ - NOTHING - 1;
    return {static_cast<platform::FileTime::Status>(code / ERRORS),
            static_cast<int>(code % ERRORS), 0};
  }

 private:
  static constexpr TimeStamp NOTHING = INT64_MIN;
  static constexpr TimeStamp ERRORS = 1 << 16;
  static constexpr int STATUSES = 4;
  static constexpr TimeStamp FIRST_TIME = NOTHING + 1 + STATUSES * ERRORS;
  TimeStamp value_ = NOTHING;
};

// A source that inference will look for and that the makefile never named:
// the target's base followed by a source suffix.
struct Candidate {
  std::uint32_t target;
  std::uint32_t source_suffix;
  AheadTime time;
  std::uint64_t key() const {
    return std::uint64_t{target} << 32 | source_suffix;
  }
};

// A name whose time a thread reads, as it was when the reading began: the
// threads touch no record that this thread may change meanwhile.
struct NameToRead {
  std::uint32_t number;
  std::string_view text;
};

struct TimesAhead {
  bool valid = false;
  std::vector<AheadTime> names;       // by name number
  std::vector<Candidate> candidates;  // sorted by key
  // The reading started early, and the names it was given.
  std::vector<NameToRead> early_names;
  std::vector<std::thread> early_threads;
  std::atomic<std::size_t> early_next{0};
};

TimesAhead* ahead = new TimesAhead;

std::vector<Name*> suffix_list() {
  std::vector<Name*> list;
  Name* suffixes = look_up_name(".SUFFIXES");
  if (!suffixes || !(suffixes->flags & NAME_HAS_LINES)) return list;
  for (DependencyLine* line = suffixes->lines; line; line = line->next)
    for (Dependant* d = line->dependants; d; d = d->next)
      list.push_back(d->name);
  return list;
}

// The sources that inference will look for first for the names without
// commands, when they are not names of the makefile already.
std::vector<Candidate> inference_candidates() {
  std::vector<Candidate> candidates;
  std::vector<Name*> suffixes = suffix_list();
  if (suffixes.empty() || suffixes.size() > MAX_SUFFIXES_LOOKED_AHEAD)
    return candidates;
  for (const Name* name = first_name(); name; name = name->next) {
    if (name->lines_have_commands) continue;
    std::size_t split = find_suffix(name->text);
    for (const Name* source : suffixes) {
      if (!find_inference_rule(source->text, name->text.substr(split)))
        continue;
      std::string inferred =
          inferred_name(name->text.substr(0, split), source->text);
      if (first_dependant_holding(name, inferred) || look_up_name(inferred))
        continue;
      candidates.push_back({name->number, source->number, {}});
    }
  }
  std::sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.key() < b.key(); });
  return candidates;
}

std::string candidate_text(const Candidate& candidate) {
  std::string_view target = name_by_number(candidate.target)->text;
  return inferred_name(target.substr(0, find_suffix(target)),
                       name_by_number(candidate.source_suffix)->text);
}

unsigned thread_count() {
  return std::min(std::thread::hardware_concurrency(), MAX_THREADS);
}

std::size_t blocks_of(std::size_t count) { return (count + BLOCK - 1) / BLOCK; }

bool wants_time(const Name* name) {
  return name->time == 0 && !(name->flags & NAME_DEPENDENCY_FILE);
}

// Runs `job(i)` for the blocks of every i below `count` that are left,
// taking one block after another from `next`.
template <typename Job>
void take_blocks(std::size_t count, std::atomic<std::size_t>& next,
                 const Job& job) {
  for (;;) {
    std::size_t start = next.fetch_add(BLOCK);
    if (start >= count) return;
    std::size_t end = std::min(start + BLOCK, count);
    for (std::size_t i = start; i < end; ++i) job(i);
  }
}

// Starts `threads - 1` threads that run `job(i)` for every i below `count`
// (each i once, in blocks) and adds them to `workers`; `next` counts the
// blocks handed out and must outlive them. No more threads start than
// there are blocks.
template <typename Job>
void start_workers(std::size_t count, unsigned threads,
                   std::atomic<std::size_t>& next, const Job& job,
                   std::vector<std::thread>& workers) {
  threads = std::min<std::size_t>(threads, blocks_of(count) + 1);
  auto work = [&next, count, job] { take_blocks(count, next, job); };
  try {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: those that started share the work.
  }
}

// Runs `job(i)` for every i below `count` on `threads` threads.
template <typename Job>
void run_in_parallel(std::size_t count, unsigned threads, const Job& job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  // This thread takes a block too.
  threads = std::min<std::size_t>(threads, blocks_of(count));
  start_workers(count, threads, next, job, workers);
  take_blocks(count, next, job);
  for (std::thread& worker : workers) worker.join();
}

const auto read_early_name = [](std::size_t i) {
  const NameToRead& name = ahead->early_names[i];
  ahead->names[name.number] =
      AheadTime(platform::file_time(restore_dollars(name.text)));
};

// Ends the reading that start_prefetch_file_times began, taking the blocks
// still left beside its threads; the names whose time was set since are
// read by the walk.
void finish_early_reading() {
  take_blocks(ahead->early_names.size(), ahead->early_next, read_early_name);
  for (std::thread& thread : ahead->early_threads) thread.join();
  ahead->early_threads.clear();
  for (const NameToRead& name : ahead->early_names)
    if (!wants_time(name_by_number(name.number)))
      ahead->names[name.number] = AheadTime();
  ahead->early_names.clear();
}

}  // namespace

void start_prefetch_file_times() {
  unsigned threads = thread_count();
  if (name_count() < MIN_NAMES || threads < 2) return;
  std::vector<NameToRead>& names = ahead->early_names;
  // By number rather than along the list: the loads do not wait for one
  // another.
  std::size_t count = name_count();
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (const Name* name = name_by_number(i); wants_time(name))
      names.push_back({name->number, name->text});
  ahead->names.assign(count, AheadTime());
  // One thread fewer: this one goes on with the makefile meanwhile.
  start_workers(names.size(), threads, ahead->early_next, read_early_name,
                ahead->early_threads);
}

void prefetch_file_times() {
  unsigned threads = thread_count();
  std::size_t early = ahead->names.size();
  if (name_count() < MIN_NAMES || threads < 2) return;
  finish_early_reading();
  std::size_t name_jobs = name_count() - early;
  ahead->names.resize(name_count());
  ahead->candidates = inference_candidates();

  run_in_parallel(
      name_jobs + ahead->candidates.size(), threads, [&](std::size_t i) {
        if (i < name_jobs) {
          const Name* name = name_by_number(early + i);
          if (wants_time(name))
            ahead->names[early + i] =
                AheadTime(platform::file_time(restore_dollars(name->text)));
          return;
        }
        Candidate& candidate = ahead->candidates[i - name_jobs];
        candidate.time = AheadTime(
            platform::file_time(restore_dollars(candidate_text(candidate))));
      });
  ahead->valid = true;
}

bool take_time_read_ahead(Name* name, platform::FileTime& found) {
  if (!ahead->valid || name->number >= ahead->names.size()) return false;
  AheadTime& time = ahead->names[name->number];
  if (time.empty()) return false;
  found = time.unpack();
  time = AheadTime();
  return true;
}

bool take_candidate_time_read_ahead(const Name* target,
                                    const Name* source_suffix,
                                    platform::FileTime& found) {
  if (!ahead->valid) return false;
  Candidate wanted{target->number, source_suffix->number, {}};
  auto at = std::lower_bound(
      ahead->candidates.begin(), ahead->candidates.end(), wanted,
      [](const Candidate& a, const Candidate& b) { return a.key() < b.key(); });
  if (at == ahead->candidates.end() || at->key() != wanted.key() ||
      at->time.empty())
    return false;
  found = at->time.unpack();
  at->time = AheadTime();
  return true;
}

void drop_prefetched_times() {
  finish_early_reading();
  if (!ahead->valid) return;
  delete ahead;
  ahead = new TimesAhead;
}

}  // namespace tolven
