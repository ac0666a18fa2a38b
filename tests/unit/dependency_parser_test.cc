// The lines of dependency files: rule lines of any length, continuations,
// the escapes compilers write, comments, and the lines that are no rule.
#include <string>
#include <vector>

#include "reader/reader.h"
#include "support.h"

namespace tolven {
namespace {

// A rule line as text: the line it ends on, its targets, "|", its
// prerequisites ("3: a.o | a.c a.h").
using Rules = std::vector<std::string>;

// Turns the parser's result into short strings that the tests can compare at a glance. Parsing
// appends names to one flat list in the DependencyFile, and each rule refers to its stretch of
// that list by a start and two counts. The return value is 0 on success, or the number of the line
// that is no rule. Tests that look at the list itself, at rules kept before a bad line, or at
// several texts in one object call the parser directly.
struct Parsed {
  Rules rules;
  int bad_line;
};

Parsed parse(std::string text) {
  DependencyFile file;
  file.text = std::move(text);
  Parsed parsed{{}, parse_dependency_file(file)};
  for (const DependencyRule& rule : file.rules) {
    std::string shown = std::to_string(rule.line_number) + ":";
    // A rule's targets come first and its prerequisites follow directly, so one index range covers
    // both.
    std::size_t end =
        rule.first_name + rule.target_count + rule.prerequisite_count;
    for (std::size_t i = rule.first_name; i < end; ++i) {
      if (i == rule.first_name + rule.target_count) shown += " |";
      shown += " ";
      shown += file.name(i);
    }
    // Without prerequisites the loop never reaches the place for the bar, so it is added here, as
    // in "3: a.h |".
    if (rule.prerequisite_count == 0) shown += " |";
    parsed.rules.push_back(shown);
  }
  return parsed;
}

TEST(DependencyParser, LinesOfTheFormCompilersWrite) {
  // A continued rule carries the number of its last line, 3 for the one spread over three lines; a
  // backslash with nothing after it adds no line. Colons after the separating one belong to names,
  // as in "c:/dir/x.c". A comment ending in a backslash swallows the next line too.
  struct Case {
    const char* text;
    Rules rules;
  } cases[] = {
      {"x.o: x.c x.h\n", {"1: x.o | x.c x.h"}},
      {"x.o: x.c \\\n  a.h \\\n  b.h\n", {"3: x.o | x.c a.h b.h"}},
      {"x.o x.d: x.c\n", {"1: x.o x.d | x.c"}},
      {"x.o:x.c\n", {"1: x.o | x.c"}},
      {"x.o : x.c\n", {"1: x.o | x.c"}},
      {"x.o: x.c\n\na.h:\n\nb.h:\n", {"1: x.o | x.c", "3: a.h |", "5: b.h |"}},
      {"# by hand\n  \nx.o: x.c # the source\n\t\n", {"3: x.o | x.c"}},
      {"x.o: x.c \\\n", {"1: x.o | x.c"}},
      {"x.o: x.c \\", {"1: x.o | x.c"}},
      {"x.o: x.c", {"1: x.o | x.c"}},
      {"x.o: c:/dir/x.c a:b\n", {"1: x.o | c:/dir/x.c a:b"}},
      {"x.o: a=b.h\n", {"1: x.o | a=b.h"}},
      {"", {}},
      {"# a comment \\\nx.o: x.c\n", {}},
  };
  for (const Case& c : cases) {
    Parsed parsed = parse(c.text);
    EXPECT_EQ(parsed.rules, c.rules) << c.text;
    EXPECT_EQ(parsed.bad_line, 0) << c.text;
  }
}

TEST(DependencyParser, EscapesAsCompilersWriteThem) {
  // Three backslashes before a blank give one backslash and a blank within the name; before "#"
  // only one backslash is removed, and before other characters they stay. Each "$$" becomes the
  // byte 0x01. The expected literal is split after "\x01" because a following "b" would be read as
  // another hex digit.
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"x.o: my\\ file.c\n", "my file.c"},
      {"x.o: tab\\\tbed.h\n", "tab\tbed.h"},
      {"x.o: dir\\#1.h\n", "dir#1.h"},
      {"x.o: a\\\\#b.h\n", "a\\#b.h"},
      {"x.o: cost$$.h\n", "cost\x01.h"},
      {"x.o: a$$$$b.h\n",
       "a\x01\x01"
       "b.h"},
      {"x.o: a\\\\\\ b.h\n", "a\\ b.h"},
      {"x.o: c:\\dir\\x.h\n", "c:\\dir\\x.h"},
      {"x.o: a\\:b\n", "a\\:b"},
  };
  for (const Case& c : cases) {
    Parsed parsed = parse(c.text);
    EXPECT_EQ(parsed.rules, Rules{std::string("1: x.o | ") + c.name}) << c.text;
  }
  // An even run of backslashes before a blank ends the name after half
  // of them.
  DependencyFile file;
  file.text = "x.o: a\\\\ b.h\n";
  EXPECT_EQ(parse_dependency_file(file), 0);
  ASSERT_EQ(file.names.size(), 3u);
  EXPECT_EQ(file.name(1), "a\\");
  EXPECT_EQ(file.name(2), "b.h");
  EXPECT_EQ(parse("two\\ words.o: x.c\n").rules, Rules{"1: two words.o | x.c"});
}

TEST(DependencyParser, LinesThatAreNoRule) {
  // A single "$" is refused wherever it stands, as is "=" right after the colon. Rules read before
  // the bad line stay in the list, so a failed parse can leave a partial result.
  struct Case {
    const char* text;
    int bad_line;
    std::size_t rules_before;
  } cases[] = {
      {"x.o: x.c\n\tcc -c x.c\n", 2, 1},
      {"CC = gcc\n", 1, 0},
      {"CC := gcc\n", 1, 0},
      {"x.o:: x.c\n", 1, 0},
      {"x.o x.c\n", 1, 0},
      {": x.c\n", 1, 0},
      {"x.o: $(CC).h\n", 1, 0},
      {"x.o: x.c$\n", 1, 0},
      {"a.o: a.c\nx.o \\\nx.c\n", 3, 1},
      {"a.o: a.c\nx.o", 2, 1},
  };
  for (const Case& c : cases) {
    DependencyFile file;
    file.text = c.text;
    EXPECT_EQ(parse_dependency_file(file), c.bad_line) << c.text;
    EXPECT_EQ(file.rules.size(), c.rules_before) << c.text;
  }
}

TEST(DependencyParser, FilesOneAfterAnother) {
  DependencyFile file;
  file.text = "a.o: a\\ b.c\n";
  EXPECT_EQ(parse_dependency_file(file), 0);
  // Taken before appending, so the second parse begins at the new text. Its line numbers start
  // again at 1, while its names and rules are added behind the earlier ones; names from the first
  // text must stay readable after the text has grown.
  std::size_t start = file.text.size();
  file.text += "b.o: $$b.c\nbad\n";
  EXPECT_EQ(parse_dependency_file(file, start), 2);
  ASSERT_EQ(file.rules.size(), 2u);
  EXPECT_EQ(file.rules[1].line_number, 1);
  EXPECT_EQ(file.name(1), "a b.c");
  EXPECT_EQ(file.name(3),
            "\x01"
            "b.c");
}

TEST(DependencyParser, ALineOfThousandsOfNames) {
  std::string text = "x.o: x.c";
  for (int i = 0; i < 5000; ++i) text += " h" + std::to_string(i) + ".h";
  text += "\n";
  DependencyFile file;
  file.text = text;
  EXPECT_EQ(parse_dependency_file(file), 0);
  ASSERT_EQ(file.rules.size(), 1u);
  // The source x.c plus h0.h to h4999.h makes 5001.
  EXPECT_EQ(file.rules[0].prerequisite_count, 5001u);
  EXPECT_EQ(file.name(file.names.size() - 1), "h4999.h");
}

}  // namespace
}  // namespace tolven
