// Reading text in text mode, shared by the backends: a carriage return
// directly before a line feed is dropped and a ctrl-Z ends the text.
#pragma once

#include <string>
#include <string_view>

namespace tolven::platform {

/// Appends `chunk`, the next bytes read from a file, to `text` as text mode
/// reads them. `held_carriage_return` carries a carriage return that ended
/// the previous chunk until the next one tells whether a line feed follows.
/// True when a ctrl-Z ended the text: nothing after it is to be read.
bool append_in_text_mode(std::string_view chunk, std::string& text,
                         bool& held_carriage_return);

/// The end of the file: a carriage return still held is text after all.
void end_in_text_mode(std::string& text, bool& held_carriage_return);

}  // namespace tolven::platform
