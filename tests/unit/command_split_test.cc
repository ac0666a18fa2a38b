// Taking a direct command apart into redirections and words, and telling
// which commands go to the command interpreter.
#include <string>
#include <vector>

#include "exec/internal.h"
#include "support.h"

namespace tolven {
namespace {

// One redirection written as "<stream><mode>:<name>", e.g. "1w:log.txt".
std::string describe(const Redirection& r) {
  return std::to_string(r.stream) + r.mode + ":" + r.name;
}

struct SplitCase {
  std::string text;
  std::vector<std::string> redirections;
  std::vector<std::string> words;
};

TEST(SplitCommand, TakesRedirectionsOutAndSplitsTheRest) {
  const std::string long_name(70, 'n');
  const SplitCase cases[] = {
      {"cl -c x.c >log.txt", {"1w:log.txt"}, {"cl", "-c", "x.c"}},
      {"cl -c x.c >>log.txt", {"1a:log.txt"}, {"cl", "-c", "x.c"}},
      {"cl >> log.txt -c", {"1a:log.txt"}, {"cl", "-c"}},
      {"prog < in.txt 2>> err.txt > out.txt",
       {"0r:in.txt", "2a:err.txt", "1w:out.txt"},
       {"prog"}},
      {"prog > out.txt 2> err.txt <in.txt",
       {"0r:in.txt", "2w:err.txt", "1w:out.txt"},
       {"prog"}},
      {"prog 2> err.txt", {"2w:err.txt"}, {"prog"}},
      {"prog <", {"0r:"}, {"prog"}},
      {"prog >", {"1w:"}, {"prog"}},
      {"prog a<b", {"0r:b"}, {"prog", "a"}},
      {"prog x=a>b c", {"1w:b"}, {"prog", "x=a", "c"}},
      // "2>" is found anywhere, also at the end of a word.
      {"prog x2>e", {"2w:e"}, {"prog", "x"}},
      // The input name is taken first and swallows the other operators.
      {"prog <a2>b>c", {"0r:a2>b>c"}, {"prog"}},
      // Only the first occurrence of each operator counts.
      {"prog <a <b", {"0r:a"}, {"prog", "<b"}},
      {"prog >a >b", {"1w:a"}, {"prog", ">b"}},
      {"prog 2>e 2>f", {"2w:e", "1w:f"}, {"prog", "2"}},
      // Blanks before a name are skipped; a tab ends the (empty) name.
      {"prog >   out", {"1w:out"}, {"prog"}},
      {"prog >\tout", {"1w:"}, {"prog", "out"}},
      {"prog\t>out\targ", {"1w:out"}, {"prog", "arg"}},
      // A name is taken whole, however long.
      {"prog >" + long_name + " x", {"1w:" + long_name}, {"prog", "x"}},
      {"> x", {"1w:x"}, {}},
      {"< in > out", {"0r:in", "1w:out"}, {}},
      {"", {}, {}},
      {" \t\n", {}, {}},
      {"a\tb\nc\vd\fe\rf", {}, {"a", "b", "c", "d", "e", "f"}},
  };
  for (const SplitCase& c : cases) {
    CommandParts parts = split_command(c.text);
    std::vector<std::string> found;
    for (const Redirection& r : parts.redirections)
      found.push_back(describe(r));
    EXPECT_EQ(c.redirections, found) << c.text;
    EXPECT_EQ(c.words, parts.words) << c.text;
  }
}

TEST(SplitCommand, KeepsEveryWord) {
  std::string text = "prog";
  for (int i = 1; i < 70; ++i) text += " w" + std::to_string(i);
  CommandParts parts = split_command(text);
  ASSERT_EQ(70u, parts.words.size());
  EXPECT_EQ("prog", parts.words.front());
  EXPECT_EQ("w69", parts.words.back());
}

struct InterpreterCase {
  std::string text;
  int expected;
};

TEST(NeedsInterpreter, FirstWordMustBeAnInterpreterCommandFollowedByABlank) {
  const InterpreterCase cases[] = {
      // Case does not matter; leading blanks are skipped, a tab is not.
      {"echo hi", 1},
      {"Echo hi", 1},
      {"eChO hi", 1},
      {"   echo hi", 1},
      {"\techo hi", 0},
      // The word must end in a blank: not alone, not before a tab or a dot.
      {"ECHO ", 1},
      {"ECHO", 0},
      {"ECHO.", 0},
      {"ECHO. hi", 0},
      {"echo\thi", 0},
      {"echoes hi", 0},
      {"ech hi", 0},
      {"x echo hi", 0},
      {"", 0},
      {"   ", 0},
      // Each of the eight words, and prefixes of the longer ones.
      {"DEL x", 1},
      {"ERASE x", 1},
      {"MD x", 1},
      {"MKDIR x", 1},
      {"REN a b", 1},
      {"RENAME a b", 1},
      {"COPY a b", 1},
      {"md x", 1},
      {"rename a b", 1},
      {"M x", 0},
      {"RE a b", 0},
      {"MKDI x", 0},
      // The interpreter's other commands are started directly.
      {"dir", 0},
      {"dir x", 0},
      {"type x", 0},
      {"cd x", 0},
      {"cl -c x.c", 0},
      // Each byte is masked with 0x5F before the comparison.
      {std::string(1, '\xC5') + "CHO hi", 1},
  };
  for (const InterpreterCase& c : cases)
    EXPECT_EQ(c.expected, needs_interpreter(c.text)) << c.text;
}

}  // namespace
}  // namespace tolven
