// The lines of a dependency file, in the form compilers write with -MD:
// "targets: prerequisites", as long as they come, continued by a backslash
// before the newline. Names are unescaped in place, in the file's own text
// (an escape is never shorter than what it stands for), so that a file of
// thousands of names costs no copy of any of them.
#include <algorithm>
#include <string>

#include "base/text.h"
#include "reader/reader.h"
#include "store/macros.h"

namespace tolven {
namespace {

bool is_blank(char c) { return is_white_space(c) && c != '\n'; }

// Walks the text of one file: `read` is the next byte to look at, `write`
// where the next byte of a name goes (never behind `read`), `line` the
// physical line that `read` stands on.
class Scanner {
 public:
  Scanner(DependencyFile& file, std::size_t start)
      : file_(file), text_(file.text), read_(start), write_(start) {}

  // The line of the first line that is no rule, or 0.
  int parse() {
    while (read_ < text_.size())
      if (!parse_line()) return skip_rest_of_line();
    return 0;
  }

 private:
  bool at_end() const { return read_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return read_ + ahead < text_.size() ? text_[read_ + ahead] : '\0';
  }

  // A backslash before the newline, or before the end of the file (read as
  // if the newline were there), joins the next physical line.
  bool at_continuation() const {
    return peek() == '\\' && (read_ + 1 == text_.size() || peek(1) == '\n');
  }
  void take_continuation() {
    read_ = std::min(read_ + 2, text_.size());
    if (!at_end()) ++line_;  // a line that the file has
  }

  // A comment runs to the end of the logical line, continuations included.
  void skip_comment() {
    while (!at_end() && peek() != '\n')
      if (at_continuation())
        take_continuation();
      else
        ++read_;
  }

  // After a line that is no rule: skips to its end and returns the
  // physical line on which it ends.
  int skip_rest_of_line() {
    skip_comment();
    return line_;
  }

  // One logical line; false when it is no rule (the scanner then stands
  // inside it). A line of only blanks and comments is none of the two and
  // adds nothing.
  bool parse_line() {
    bool command_line = peek() == '\t';
    std::size_t first_name = file_.names.size();
    std::size_t targets = 0;
    bool colon = false;
    bool words = false;
    for (;;) {
      char c = peek();
      if (at_end() || c == '\n') break;
      if (at_continuation()) {
        take_continuation();
      } else if (is_blank(c)) {
        ++read_;
      } else if (c == '#') {
        skip_comment();
      } else if (c == ':' && !colon) {
        // "::" and ":=" are the makefile's, not a compiler's.
        if (peek(1) == ':' || peek(1) == '=') return false;
        colon = true;
        words = true;
        targets = file_.names.size() - first_name;
        ++read_;
      } else if (c == '=' && !colon) {
        return false;  // a macro definition
      } else {
        if (!take_name(colon)) return false;
        words = true;
      }
    }
    if (!words) {
      end_line();
      return true;
    }
    if (command_line || !colon || targets == 0) return false;
    file_.rules.push_back({line_, first_name, targets,
                           file_.names.size() - first_name - targets});
    end_line();
    return true;
  }

  void end_line() {
    if (at_end()) return;
    ++read_;  // the newline
    ++line_;
  }

  // Takes the name that starts at `read`; false when it holds a "$" that
  // is not "$$". Before the line's colon, a colon ends it.
  bool take_name(bool after_colon) {
    std::size_t start = write_;
    for (;;) {
      char c = peek();
      if (at_end() || is_white_space(c) || c == '#') break;
      if (c == ':' && !after_colon) break;
      if (c == '=' && !after_colon) break;
      if (c == '$') {
        if (peek(1) != '$') return false;
        put(DOLLAR_PLACEHOLDER, 2);
      } else if (c == '\\') {
        if (!take_backslashes()) break;
      } else {
        put(c, 1);
      }
    }
    if (write_ > start) {
      std::string_view name(text_.data() + start, write_ - start);
      file_.names.push_back(
          {start, name.size(), std::hash<std::string_view>{}(name)});
    }
    return true;
  }

  // A run of backslashes: before a blank, 2N+1 of them stand for N and an
  // escaped blank, 2N for N and the end of the name (as compilers double
  // those of a name before escaping its blank); before "#" the last one
  // escapes it; before the newline the last one continues the line.
  // Anywhere else they are part of the name. False when the name ends.
  bool take_backslashes() {
    std::size_t count = 0;
    while (peek(count) == '\\') ++count;
    bool at_line_end = read_ + count == text_.size() || peek(count) == '\n';
    char after = peek(count);
    if (at_line_end) {
      put_backslashes(count - 1, count - 1);
      return false;  // at_continuation() now holds
    }
    if (after == ' ' || after == '\t') {
      put_backslashes(count / 2, count);
      if (count % 2 == 0) return false;
      put(after, 1);
      return true;
    }
    if (after == '#') {
      put_backslashes(count - 1, count);
      put('#', 1);
      return true;
    }
    put_backslashes(count, count);
    return true;
  }

  // Writes `written` backslashes for the `taken` bytes read.
  void put_backslashes(std::size_t written, std::size_t taken) {
    for (std::size_t i = 0; i < written; ++i) text_[write_++] = '\\';
    read_ += taken;
  }

  void put(char c, std::size_t taken) {
    text_[write_++] = c;
    read_ += taken;
  }

  DependencyFile& file_;
  std::string& text_;
  std::size_t read_;
  std::size_t write_;
  int line_ = 1;
};

}  // namespace

int parse_dependency_file(DependencyFile& file, std::size_t start) {
  return Scanner(file, start).parse();
}

}  // namespace tolven
