// The macro table, macro look-up with substitution, and expansion.
#include "store/macros.h"

#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/diagnostics.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tolven {

std::uint8_t macro_definition_flags = 0;

namespace {

// Names and values shorter than this together are exported.
constexpr std::size_t MAX_EXPORT = 126;

struct MacroTable {
  std::deque<Macro> records;
  std::unordered_map<std::string_view, Macro*> index;
  Macro* head = nullptr;
};

MacroTable* table = new MacroTable;

// Counts the changes to the table: a definition that makes a record or
// gives it a value. While it stands still, a macro expands to what it
// expanded to before.
std::uint64_t definitions = 0;

// What some references expanded to, and when. A value that refers twice to
// a macro that refers twice to another, and so on, would otherwise be
// expanded exponentially often (a chain of empty values never reaches the
// length limit); so would one that does so through substitutions. The key
// is the reference as written, substitution included. Bounded: one entry a
// slot.
struct RememberedExpansion {
  bool filled = false;
  std::string reference;
  std::uint64_t definitions = 0;
  std::string text;
};
constexpr std::size_t REMEMBERED = 256;
RememberedExpansion* remembered = new RememberedExpansion[REMEMBERED];

RememberedExpansion& remembered_slot(std::string_view reference) {
  return remembered[std::hash<std::string_view>{}(reference) % REMEMBERED];
}

Macro* look_up(std::string_view name) {
  auto found = table->index.find(name);
  return found == table->index.end() ? nullptr : found->second;
}

void export_definition(std::string_view name, std::string_view value) {
  if (name.size() + value.size() >= MAX_EXPORT) return;
  std::string entry(name);
  for (char& c : entry)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  entry += '=';
  entry.append(value);
  expand_macros(entry);
  // The environment is outside the program: its dollars are dollars.
  platform::set_environment(restore_dollars(entry));
}

// Replaces every occurrence of `old_text` in `value` by `new_text`; none
// when nothing was replaced.
std::optional<std::string> substitute(std::string_view value,
                                      std::string_view old_text,
                                      std::string_view new_text) {
  std::size_t found = find_substring(value, old_text);
  if (found == std::string_view::npos) return std::nullopt;
  std::string result;
  std::size_t scan = 0;
  while (found != std::string_view::npos) {
    result.append(value.substr(scan, found - scan));
    result.append(new_text);
    scan = found + old_text.size();
    std::size_t next = find_substring(value.substr(scan), old_text);
    found = next == std::string_view::npos ? next : scan + next;
  }
  result.append(value.substr(scan));
  return result;
}

// Looks `name` up, cutting a substitution suffix NAME:old=new off it.
Macro* find_macro_cut(std::string_view& name) {
  std::size_t colon = name.find(':');
  std::string_view old_text, new_text;
  if (colon != std::string_view::npos) {
    old_text = name.substr(colon + 1);
    name = name.substr(0, colon);
    std::size_t equals = old_text.find('=');
    if (equals != std::string_view::npos) {
      new_text = old_text.substr(equals + 1);
      old_text = old_text.substr(0, equals);
    }
  }
  Macro* macro = look_up(name);
  if (!macro) return nullptr;
  macro->substituted.reset();
  if (colon != std::string_view::npos)
    macro->substituted = allocate_or_fail(
        "No memory for macro substitution",
        [&] { return substitute(macro->value, old_text, new_text); });
  return macro;
}

// One expansion: its output, shared by every level of the recursion.
class Expansion {
 public:
  explicit Expansion(std::string& output) : output_(output) {}

  void expand(std::string_view source) {
    std::size_t at = 0;
    while (at < source.size()) {
      std::size_t dollar = source.find('$', at);
      if (dollar == std::string_view::npos) {
        copy(source.substr(at));
        return;
      }
      copy(source.substr(at, dollar - at));
      if (dollar + 1 == source.size()) {
        copy("$");  // a "$" at the very end stays a "$"
        return;
      }
      at = expand_reference(source, dollar + 1);
      check_length();
    }
  }

 private:
  void copy(std::string_view text) {
    output_.append(text);
    check_length();
  }

  void check_length() {
    if (output_.size() > MAX_EXPANSION)
      fatal_error_at_line("Macro expansion too long");
  }

  // Expands the reference whose name starts at `at` (behind the "$") and
  // returns the position behind it.
  std::size_t expand_reference(std::string_view source, std::size_t at) {
    std::string_view name;
    std::size_t behind;
    char opening = source[at];
    if (opening == '(' || opening == '{') {
      char closing = opening == '(' ? ')' : '}';
      std::size_t end = source.find(closing, at + 1);
      if (end == std::string_view::npos) end = source.size();
      name = source.substr(at + 1, end - at - 1);
      behind = end == source.size() ? end : end + 1;
    } else {
      name = source.substr(at, 1);
      behind = at + 1;
    }
    std::string_view reference = name;
    Macro* macro = find_macro_cut(name);
    if (!macro) macro = define_macro(name, "");
    if (macro->flags & MACRO_EXPANDING)
      fatal_error("Macro %s cannot be expanded: infinite recursion",
                  restore_dollars(macro->name).c_str());
    RememberedExpansion& slot = remembered_slot(reference);
    if (slot.filled && slot.definitions == definitions &&
        slot.reference == reference) {
      macro->substituted.reset();
      copy(slot.text);
      return behind;
    }
    std::uint64_t definitions_before = definitions;
    std::size_t start = output_.size();
    macro->flags |= MACRO_EXPANDING;
    // The text is expanded from a copy of its own: a reference inside it may
    // redefine this very macro (a "+" name exports, and so defines).
    std::string text;
    if (macro->substituted) {
      text = std::move(*macro->substituted);
      macro->substituted.reset();
    } else {
      text = macro->value;
    }
    expand(text);
    macro->flags &= ~MACRO_EXPANDING;
    // Remembered only when the expansion defined nothing: then expanding it
    // again changes nothing either, and gives the same text.
    if (definitions == definitions_before) {
      // The slot of this reference, which the expansion may have used too.
      slot.filled = true;
      slot.reference.assign(reference);
      slot.definitions = definitions;
      slot.text.assign(output_, start);
    }
    return behind;
  }

  std::string& output_;
};

}  // namespace

Macro* define_macro(std::string_view name, std::string_view value) {
  if (name.starts_with('+')) {
    name.remove_prefix(1);
    export_definition(name, value);
  }
  Macro* macro = look_up(name);
  if (macro && (macro->flags & MACRO_PROTECTED)) return macro;
  // Defining a macro as what it is changes nothing that was remembered: a
  // "$(+u)" met again and again in one expansion must not make the rest of
  // it expand anew each time.
  if (macro && macro->flags == macro_definition_flags && macro->value == value)
    return macro;
  allocate_or_fail("Cannot allocate memory for macro", [&macro, name, value] {
    if (!macro) {
      macro = &table->records.emplace_back();
      macro->name.assign(name);
      macro->next = table->head;
      table->head = macro;
      table->index.emplace(macro->name, macro);
    }
    macro->value.assign(value);
  });
  macro->flags = macro_definition_flags;
  ++definitions;
  return macro;
}

Macro* find_macro(std::string& name) {
  std::string_view cut = name;
  Macro* macro = find_macro_cut(cut);
  name.resize(cut.size());
  return macro;
}

void expand_macros(std::string& text) {
  std::string output;
  output.reserve(text.size() + 64);
  Expansion(output).expand(text);
  text = std::move(output);
}

void protect_environment_macros() {
  for (Macro* macro = table->head; macro; macro = macro->next)
    if (macro->flags & MACRO_FROM_ENVIRONMENT) macro->flags |= MACRO_PROTECTED;
}

std::string restore_dollars(std::string_view text) {
  std::string restored(text);
  for (char& c : restored)
    if (c == DOLLAR_PLACEHOLDER) c = '$';
  return restored;
}

Macro* first_macro() { return table->head; }

void reset_macro_table() {
  delete table;
  table = new MacroTable;
  ++definitions;
  macro_definition_flags = 0;
}

}  // namespace tolven
