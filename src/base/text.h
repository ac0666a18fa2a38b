// Text helpers shared by every part of tolven: white space, words, suffixes
// and the searches the makefile dialect needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolven {

/// True for space, tab, line feed, vertical tab, form feed, carriage return.
inline bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

/// True when `text` holds nothing but white space (or nothing at all).
bool is_blank_text(std::string_view text);

/// The position of the first character at or after `at` that is not white
/// space; the size of `text` when there is none.
std::size_t skip_white_space(std::string_view text, std::size_t at);

/// As skip_white_space, for spaces and tabs only.
std::size_t skip_spaces_and_tabs(std::string_view text, std::size_t at);

/// True when `text` is one or more decimal digits and nothing else.
bool is_all_digits(std::string_view text);

/// Cuts the next white-space-delimited word from `text` at `cursor`: the
/// word is returned and the cursor left behind it; an empty view at the end.
std::string_view next_word(std::string_view text, std::size_t& cursor);

/// Where the suffix of `text` starts: its last ".", or its end when it has
/// none.
std::size_t find_suffix(std::string_view text);

/// Finds the first `separator` at or after `from` that is not directly
/// preceded by a backslash; each escaped one met before it loses its
/// backslash. npos when there is none.
std::size_t find_unescaped(std::string& text, std::size_t from, char separator);

/// The position of the leftmost occurrence of `pattern` in `text`, or npos;
/// an empty pattern never matches.
std::size_t find_substring(std::string_view text, std::string_view pattern);

/// The length of the UTF-8 sequence that starts `text` at `at` (1 to 4),
/// or 0 when the bytes there are not a valid one (a lone or stray byte, an
/// overlong form, a surrogate, a code point beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

/// Appends `text` to `out` for a quoted format: each whole UTF-8 sequence of
/// two bytes or more as it is, and every other byte (ASCII, or a byte that
/// is no part of valid UTF-8) through `escape(out, byte)`, which appends
/// what stands for it.
template <typename Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  for (std::size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t length = c >= 0x80 ? utf8_sequence_length(text, at) : 0;
    if (length > 0) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      escape(out, c);
      ++at;
    }
  }
}

}  // namespace tolven
