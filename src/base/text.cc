// Text helpers shared by every part of tolven.
#include "base/text.h"

namespace tolven {

bool is_blank_text(std::string_view text) {
  return skip_white_space(text, 0) == text.size();
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_white_space(text[at])) ++at;
  return at;
}

std::size_t skip_spaces_and_tabs(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

bool is_all_digits(std::string_view text) {
  // Without this the loop below would accept an empty text.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The returned view points into the text, which must outlive it. With "ab cd" and the cursor at 0,
// the first call returns "ab" and leaves 3, the second returns "cd" and leaves 5.
std::string_view next_word(std::string_view text, std::size_t& cursor) {
  cursor = skip_white_space(text, cursor);
  std::size_t start = cursor;
  while (cursor < text.size() && !is_white_space(text[cursor])) ++cursor;
  std::string_view word = text.substr(start, cursor - start);
  if (cursor < text.size()) ++cursor;  // past the character that ends it
  return word;
}

std::size_t find_suffix(std::string_view text) {
  std::size_t dot = text.rfind('.');
  return dot == std::string_view::npos ? text.size() : dot;
}

// Edits the text in place, so the returned position is one in the shortened text: "a\:b:c"
// searched for ":" from 0 becomes "a:b:c" and gives 3.
std::size_t find_unescaped(std::string& text, std::size_t from,
                           char separator) {
  for (std::size_t at = text.find(separator, from); at != std::string::npos;
       at = text.find(separator, at)) {
    if (at > 0 && text[at - 1] == '\\') {
      text.erase(at - 1, 1);
      continue;  // the separator now stands at at - 1; search on behind it
    }
    return at;
  }
  return std::string::npos;
}

std::size_t find_substring(std::string_view text, std::string_view pattern) {
  // The library's find would report a match at the start for an empty pattern.
  if (pattern.empty()) return std::string_view::npos;
  return text.find(pattern);
}

// The lead byte is read before any length check, so the caller must pass a position inside the
// text.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[at + i]);
  };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms, and leads above 0xf4
  // because they pass U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf)
    length = 2;
  else if (lead >= 0xe0 && lead <= 0xef)
    length = 3;
  else if (lead >= 0xf0 && lead <= 0xf4)
    length = 4;
  // Must come before the loop, which reads the following bytes without checking the end of the
  // text.
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if (lead == 0xe0 && byte(1) < 0xa0) return 0;
  // For example, ed a0 80 would decode to the surrogate U+D800.
  if (lead == 0xed && byte(1) >= 0xa0) return 0;
  if (lead == 0xf0 && byte(1) < 0x90) return 0;
  if (lead == 0xf4 && byte(1) >= 0x90) return 0;
  return length;
}

}  // namespace tolven
