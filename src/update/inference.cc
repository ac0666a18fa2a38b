// Inference through the suffix list of ".SUFFIXES", and the automatic
// macros "?", "<" and "*".
#include <algorithm>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/update.h"

namespace tolven {
namespace {

// A rule name or an inferred name is built in a buffer of this size.
constexpr std::size_t NAME_BUFFER = 1024;

// Names whose inference is under way: a chain of rules that leads back to
// one of them finds nothing there, instead of recursing without end.
std::vector<Name*> inferring;

bool is_inferring(const Name* name) {
  return std::find(inferring.begin(), inferring.end(), name) != inferring.end();
}

// The dependant that an inferred name I stands for: the first dependant of
// the target's first line when its text holds I, else the name I itself.
Name* candidate_for(const Name* target, const std::string& inferred) {
  Dependant* first = target->lines ? target->lines->dependants : nullptr;
  if (first && find_substring(first->name->text, inferred) != std::string::npos)
    return first->name;
  return find_name(inferred);
}

// Whether `candidate` can serve as a source: it exists, the makefile says
// how to make it, or inference can make it.
bool serves(Name* candidate) {
  if (candidate->time == 0) read_file_time(candidate);
  return candidate->time != 0 || (candidate->flags & NAME_HAS_LINES) ||
         infer_rule(candidate);
}

bool try_suffix(Name* target, const std::string& base,
                const std::string& suffix, const Name* source_suffix) {
  const std::string& source = source_suffix->text;
  if (source.size() + suffix.size() + 1 >= NAME_BUFFER)
    fatal_error("Inference rule too long");
  Name* rule = find_name(source + suffix);
  if (!(rule->flags & NAME_HAS_LINES)) return false;
  if (source.size() + base.size() + 1 >= NAME_BUFFER)
    fatal_error("Inferred name too long");
  Name* candidate = candidate_for(target, base + source);
  if (!serves(candidate)) return false;
  add_dependency_line(target, add_dependant(candidate, nullptr),
                      rule->lines->commands, false);
  candidate->flags |= NAME_INFERRED_SOURCE;
  return true;
}

}  // namespace

std::size_t find_suffix(std::string_view text) {
  std::size_t dot = text.rfind('.');
  return dot == std::string_view::npos ? text.size() : dot;
}

bool infer_rule(Name* target) {
  if (is_inferring(target)) return false;
  Name* suffixes = find_name(".SUFFIXES");
  if (!(suffixes->flags & NAME_HAS_LINES)) return false;
  std::size_t split = find_suffix(target->text);
  std::string base = target->text.substr(0, split);
  std::string suffix = target->text.substr(split);
  inferring.push_back(target);
  bool found = false;
  for (DependencyLine* line = suffixes->lines; line && !found; line = line->next)
    for (Dependant* d = line->dependants; d && !found; d = d->next)
      found = try_suffix(target, base, suffix, d->name);
  inferring.pop_back();
  return found;
}

void set_automatic_macros(Name* target, OutOfDateList& out_of_date) {
  std::string newer;
  for (const Name* name : out_of_date) {
    if (name->text.size() + newer.size() + 2 > NAME_BUFFER)
      fatal_error("$? macro is too long");
    if (!newer.empty()) newer += ' ';
    newer += name->text;
  }
  out_of_date.clear();
  define_macro("?", newer);

  bool first = true;
  for (DependencyLine* line = target->lines; line; line = line->next) {
    for (Dependant* d = line->dependants; d; d = d->next) {
      if (!first && !(d->name->flags & NAME_INFERRED_SOURCE)) continue;
      const std::string& text = d->name->text;
      define_macro("<", text);
      define_macro("*", std::string_view(text).substr(0, find_suffix(text)));
      if (!first) return;
      first = false;
    }
  }
}

}  // namespace tolven
