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
  if (pattern.empty()) return std::string_view::npos;
  return text.find(pattern);
}

}  // namespace tolven
