// Inference through the suffix list of ".SUFFIXES", and the automatic
// macros "?", "<" and "*".
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/diagnostics.h"
#include "base/text.h"
#include "store/macros.h"
#include "store/names.h"
#include "update/internal.h"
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

// Names whose inference failed during the outermost inference under way.
// Asked again within it, they fail again: what could have made them serve
// has failed too. Without this, rules that lead from every suffix to every
// other would be tried along every order of the suffixes.
std::unordered_set<std::string> failed_inferences;

// Keeps a name among those under way while its inference runs, also when a
// fatal error leaves it early; the end of the outermost inference forgets
// the failures it met.
class InferenceUnderWay {
 public:
  explicit InferenceUnderWay(Name* target) { inferring.push_back(target); }
  InferenceUnderWay(const InferenceUnderWay&) = delete;
  InferenceUnderWay& operator=(const InferenceUnderWay&) = delete;
  ~InferenceUnderWay() {
    inferring.pop_back();
    if (inferring.empty()) failed_inferences.clear();
  }
};

// Whether `candidate` can serve as a source: it exists, the makefile says
// how to make it, or inference can make it. Its file is looked at unless
// its time is known already.
bool serves(Name* candidate, bool time_known = false) {
  if (candidate->time == 0 && !time_known) read_file_time(candidate);
  return candidate->time != 0 || (candidate->flags & NAME_HAS_LINES) ||
         infer_rule(candidate);
}

// A source that the makefile never named. Its Name is made to look at it
// and forgotten again when it does not serve: nothing can refer to it then,
// and a large tree would otherwise keep one such Name for every source.
Name* unnamed_candidate(Name* target, const Name* source_suffix,
                        const std::string& inferred, bool& serving) {
  Name* candidate = find_name(inferred);
  platform::FileTime found;
  bool time_known =
      take_candidate_time_read_ahead(target, source_suffix, found);
  if (time_known) set_file_time(candidate, found);
  serving = serves(candidate, time_known);
  if (!serving) forget_newest_name(candidate);
  return candidate;
}

bool try_suffix(Name* target, std::string_view base, std::string_view suffix,
                const Name* source_suffix) {
  std::string_view source = source_suffix->text;
  if (source.size() + suffix.size() + 1 >= NAME_BUFFER)
    fatal_error("Inference rule too long");
  Name* rule = find_inference_rule(source, suffix);
  if (!rule) return false;
  if (source.size() + base.size() + 1 >= NAME_BUFFER)
    fatal_error("Inferred name too long");
  std::string inferred = inferred_name(base, source);
  bool serving = false;
  Name* candidate = first_dependant_holding(target, inferred);
  if (!candidate) candidate = look_up_name(inferred);
  if (candidate)
    serving = serves(candidate);
  else
    candidate = unnamed_candidate(target, source_suffix, inferred, serving);
  if (!serving) return false;
  add_dependency_line(target, add_dependant(candidate, nullptr),
                      rule->lines->commands, false);
  candidate->flags |= NAME_INFERRED_SOURCE;
  return true;
}

// The dependants that only the lines of dependency files give `target`
// are no part of "$?" (a rebuilt object would otherwise stop at "$? macro
// is too long" for its headers). The walk gathers the newer dependants of
// every line in order, and the lines of dependency files stand behind the
// makefile's, so each name keeps as many places as the other lines give it,
// the first ones.
void leave_out_dependency_file_names(const Name* target,
                                     OutOfDateList& out_of_date) {
  if (out_of_date.empty()) return;
  bool any = false;
  for (const DependencyLine* line = target->lines; line && !any;
       line = line->next)
    any = line->from_dependency_file;
  if (!any) return;
  std::unordered_map<const Name*, std::size_t> places;
  for (const DependencyLine* line = target->lines; line; line = line->next)
    if (!line->from_dependency_file)
      for (const Dependant* d = line->dependants; d; d = d->next)
        ++places[d->name];
  std::erase_if(out_of_date, [&places](const Name* name) {
    auto found = places.find(name);
    if (found == places.end() || found->second == 0) return true;
    --found->second;
    return false;
  });
}

// The Name of ".SUFFIXES", or null. Every name without commands asks for
// it; it is looked up again only when the name table changed.
Name* suffix_list_name() {
  static Name* found = nullptr;
  static std::uint64_t version = ~std::uint64_t{0};
  if (std::uint64_t now = name_table_version(); version != now) {
    found = look_up_name(".SUFFIXES");
    version = now;
  }
  return found;
}

std::size_t suffix_count(const Name* suffixes) {
  std::size_t count = 0;
  for (const DependencyLine* line = suffixes->lines; line; line = line->next)
    for (const Dependant* d = line->dependants; d; d = d->next) ++count;
  return count;
}

}  // namespace

Name* find_inference_rule(std::string_view source_suffix,
                          std::string_view target_suffix) {
  std::string rule_name(source_suffix);
  rule_name.append(target_suffix);
  // A rule name that no Name has yet has no lines.
  Name* rule = look_up_name(rule_name);
  return rule && (rule->flags & NAME_HAS_LINES) ? rule : nullptr;
}

std::string inferred_name(std::string_view base,
                          std::string_view source_suffix) {
  std::string inferred(base);
  inferred.append(source_suffix);
  return inferred;
}

Name* first_dependant_holding(const Name* target, std::string_view inferred) {
  Dependant* first = target->lines ? target->lines->dependants : nullptr;
  if (first && find_substring(first->name->text, inferred) != std::string::npos)
    return first->name;
  return nullptr;
}

const Name* inferred_rule_of(const Name* target, const DependencyLine* line) {
  // Inference gives a target a line with one dependant and the very
  // command list of the rule; the rule is found again from the two.
  if (!line->commands || !line->dependants || line->dependants->next)
    return nullptr;
  const Name* suffixes = look_up_name(".SUFFIXES");
  if (!suffixes) return nullptr;
  std::string_view source = line->dependants->name->text;
  std::size_t split = find_suffix(target->text);
  std::string_view base = target->text.substr(0, split);
  std::string_view suffix = target->text.substr(split);
  for (const DependencyLine* each = suffixes->lines; each; each = each->next)
    for (const Dependant* d = each->dependants; d; d = d->next) {
      Name* rule = find_inference_rule(d->name->text, suffix);
      if (rule && rule->lines->commands == line->commands &&
          find_substring(source, inferred_name(base, d->name->text)) !=
              std::string::npos)
        return rule;
    }
  return nullptr;
}

bool infer_rule(Name* target) {
  if (is_inferring(target)) return false;
  if (!failed_inferences.empty() &&
      failed_inferences.contains(std::string(target->text)))
    return false;
  Name* suffixes = suffix_list_name();
  if (!suffixes || !(suffixes->flags & NAME_HAS_LINES)) return false;
  // Suffixes that begin with their only dot keep a chain's base, so a chain
  // of them names each suffix once at most: beside the target (and a first
  // dependant standing for it) it is no longer than the suffix list. Deeper
  // than that, suffixes such as "/" or "a.x" are building ever new names,
  // which would end at the length limit only after a search without end in
  // sight, or after the stack ran out.
  if (inferring.size() > suffix_count(suffixes) + 1)
    fatal_error("Inferred name too long");
  std::size_t split = find_suffix(target->text);
  std::string_view base = target->text.substr(0, split);
  std::string_view suffix = target->text.substr(split);
  bool found = false;
  {
    InferenceUnderWay under_way(target);
    for (DependencyLine* line = suffixes->lines; line && !found;
         line = line->next)
      for (Dependant* d = line->dependants; d && !found; d = d->next)
        found = try_suffix(target, base, suffix, d->name);
  }
  if (!found && !inferring.empty()) failed_inferences.emplace(target->text);
  return found;
}

void set_automatic_macros(Name* target, OutOfDateList& out_of_date) {
  leave_out_dependency_file_names(target, out_of_date);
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
      std::string_view text = d->name->text;
      define_macro("<", text);
      define_macro("*", text.substr(0, find_suffix(text)));
      if (!first) return;
      first = false;
    }
  }
}

}  // namespace tolven
