// Reading text in text mode, shared by the backends: the text-mode rules
// and the parts of TextInput that do not touch the system.
#include "platform/text_mode.h"

#include <cstring>

#include "platform/platform.h"

namespace tolven::platform {

TextInput::TextInput(TextInput&& other) noexcept
    : descriptor_(other.descriptor_),
      standard_input_(other.standard_input_),
      held_carriage_return_(other.held_carriage_return_) {
  other.descriptor_ = -1;
}

TextInput& TextInput::operator=(TextInput&& other) noexcept {
  if (this != &other) {
    finish();
    descriptor_ = other.descriptor_;
    standard_input_ = other.standard_input_;
    held_carriage_return_ = other.held_carriage_return_;
    other.descriptor_ = -1;
  }
  return *this;
}

TextInput::~TextInput() { finish(); }

bool append_in_text_mode(std::string_view chunk, std::string& text,
                         bool& held_carriage_return) {
  // A ctrl-Z ends the text; whole stretches between carriage returns are
  // copied (both found with memchr: makefiles are long).
  const void* ctrl_z = std::memchr(chunk.data(), '\x1A', chunk.size());
  std::size_t usable =
      ctrl_z ? static_cast<const char*>(ctrl_z) - chunk.data() : chunk.size();
  std::string_view piece = chunk.substr(0, usable);
  if (held_carriage_return && (usable > 0 || ctrl_z)) {
    held_carriage_return = false;
    if (usable == 0 || piece[0] != '\n') text += '\r';
  }
  while (!piece.empty()) {
    const void* found = std::memchr(piece.data(), '\r', piece.size());
    if (!found) {
      text.append(piece);
      break;
    }
    std::size_t at = static_cast<const char*>(found) - piece.data();
    text.append(piece.substr(0, at));
    piece.remove_prefix(at + 1);
    if (piece.empty()) {
      if (ctrl_z)
        text += '\r';  // before the ctrl-Z, not before a line feed
      else
        held_carriage_return = true;  // the next chunk tells
    } else if (piece[0] != '\n') {
      text += '\r';
    }
  }
  return ctrl_z != nullptr;
}

void end_in_text_mode(std::string& text, bool& held_carriage_return) {
  if (held_carriage_return) text += '\r';
  held_carriage_return = false;
}

}  // namespace tolven::platform
