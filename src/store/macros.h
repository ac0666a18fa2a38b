// The macro table: definition with protection and export, look-up with
// substitution, and the expansion of macro references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolven {

constexpr std::uint8_t MACRO_EXPANDING = 0x01;
constexpr std::uint8_t MACRO_FROM_ENVIRONMENT = 0x02;
constexpr std::uint8_t MACRO_PROTECTED = 0x04;

/// The byte that the reference $$ yields, so that a literal dollar survives
/// later expansions; turned back into "$" where a text leaves the program.
/// A control byte that no text file holds: bytes of 0x80 and above belong
/// to UTF-8 names ("ä" is C3 A4).
constexpr char DOLLAR_PLACEHOLDER = '\x01';

/// An expansion holds at most this many characters.
constexpr std::size_t MAX_EXPANSION = 1022;

/// One named text.
struct Macro {
  Macro* next = nullptr;  ///< next record; newest first
  std::string name;       ///< as defined, without a "+"
  std::string value;      ///< raw, unexpanded
  std::optional<std::string>
      substituted;  ///< result of the last NAME:old=new look-up
  std::uint8_t flags = 0;
};

/// The flags that define_macro gives every record it creates or redefines.
extern std::uint8_t macro_definition_flags;

/// Defines `name` (a leading "+" also exports NAME=value to the environment
/// of later commands). A protected record is returned unchanged.
Macro* define_macro(std::string_view name, std::string_view value);

/// The record named by `name`, or null. A name of the form NAME:old=new is
/// cut to NAME and the record then carries the substituted value in
/// `substituted` (when anything was replaced).
Macro* find_macro(std::string& name);

/// Replaces `text` by its expansion (at most MAX_EXPANSION characters).
void expand_macros(std::string& text);

/// Protects every macro that came from the environment ("-e").
void protect_environment_macros();

/// `text` with every DOLLAR_PLACEHOLDER turned back into "$".
std::string restore_dollars(std::string_view text);

/// The first record of the table (the newest), or null.
Macro* first_macro();

/// Empties the macro table (for tests and fuzzing).
void reset_macro_table();

}  // namespace tolven
