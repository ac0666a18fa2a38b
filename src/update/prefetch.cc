// Reading file times ahead of the walk, on several threads. The walk takes
// each time on its first look at a name; the moment a command (or touch) may
// change a file, every time not yet taken is forgotten, so no decision uses
// a time older than a look at the file made then would give.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "store/macros.h"
#include "store/names.h"
#include "update/update.h"

namespace tolven {
namespace {

// Below this many names the threads cost more than they save.
constexpr std::size_t MIN_NAMES = 1024;
constexpr std::size_t BLOCK = 256;
constexpr unsigned MAX_THREADS = 16;

bool times_ahead_valid = false;

bool has_commands(const Name* name) { return name->lines_have_commands; }

// Creates the Names of the sources that inference will look for first, so
// that their times are read ahead too. Inference would create them on its
// first look anyway; nothing looks at the table's order after reading.
void add_inference_candidates(std::vector<Name*>& names) {
  Name* suffixes = look_up_name(".SUFFIXES");
  if (!suffixes || !(suffixes->flags & NAME_HAS_LINES)) return;
  std::vector<const Name*> suffix_list;
  for (DependencyLine* line = suffixes->lines; line; line = line->next)
    for (Dependant* d = line->dependants; d; d = d->next)
      suffix_list.push_back(d->name);
  std::size_t count = names.size();
  std::string rule, inferred;
  for (std::size_t i = 0; i < count; ++i) {
    const Name* name = names[i];
    if (has_commands(name)) continue;
    std::string_view text = name->text;
    std::size_t split = find_suffix(text);
    for (const Name* source : suffix_list) {
      rule.assign(source->text).append(text.substr(split));
      Name* found = look_up_name(rule);
      if (!found || !(found->flags & NAME_HAS_LINES)) continue;
      inferred.assign(text.substr(0, split)).append(source->text);
      if (inferred.size() >= 1024 || look_up_name(inferred)) continue;
      names.push_back(find_name(inferred));
    }
  }
}

void read_ahead(Name* name) {
  platform::FileTime found = platform::file_time(restore_dollars(name->text));
  name->time_ahead_status = static_cast<std::uint8_t>(found.status + 1);
  name->time_ahead_error = found.error;
  name->time_ahead = found.time;
}

}  // namespace

void prefetch_file_times() {
  std::vector<Name*> names;
  for (Name* name = first_name(); name; name = name->next)
    if (name->time == 0) names.push_back(name);
  unsigned threads = std::min(std::thread::hardware_concurrency(), MAX_THREADS);
  if (names.size() < MIN_NAMES || threads < 2) return;
  add_inference_candidates(names);

  std::atomic<std::size_t> next{0};
  auto work = [&names, &next] {
    for (;;) {
      std::size_t start = next.fetch_add(BLOCK);
      if (start >= names.size()) return;
      std::size_t end = std::min(start + BLOCK, names.size());
      for (std::size_t i = start; i < end; ++i) read_ahead(names[i]);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  times_ahead_valid = true;
}

bool take_time_read_ahead(Name* name, platform::FileTime& found) {
  if (name->time_ahead_status == 0) return false;
  auto status =
      static_cast<platform::FileTime::Status>(name->time_ahead_status - 1);
  name->time_ahead_status = 0;
  if (!times_ahead_valid) return false;
  found = {status, name->time_ahead_error, name->time_ahead};
  return true;
}

void drop_prefetched_times() { times_ahead_valid = false; }

}  // namespace tolven
