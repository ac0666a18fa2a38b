// Conditions and the conditional stack: what a condition compares, every
// message, the depth limit, and the states of else and endif.
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "driver/driver.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "support.h"

namespace tolven {
namespace {

using testing_support::expect_run_end;
using testing_support::Fresh;

// Checks conditions on two levels: evaluate_condition compares one text, while handle_conditional
// pushes and pops the stack of open conditionals. The macros defined before each test give the
// comparisons their left sides. Calls that must end the run go through expect_run_end, which hands
// back the message to compare. Since open conditionals outlive a call, tests that run several
// cases reset the stack before each one. The last group feeds whole makefile texts through the
// line reader, so that it also covers comment cutting, joined lines and the location in messages.
class Conditions : public Fresh {
 protected:
  void SetUp() override {
    Fresh::SetUp();
    // Makes "$$" expand to the placeholder character. The DOLLAR case depends on it: that macro
    // holds a real "$", so comparing it with "$$" gives 0.
    define_macro("$", std::string(1, DOLLAR_PLACEHOLDER));
    define_macro("X", "abc");
    define_macro("EMPTY", "");
    define_macro("B", "x");
    define_macro("A", "$(B)");
    define_macro("SP", "a b");
    define_macro("OBJS", "a.obj b.obj");
    define_macro("Q", "a\\=b");
    define_macro("DOLLAR", "$");
    // A name with "=" in it can only be reached by escaping: "X\=Y = eq" takes the second "=" as
    // the operator and looks up "X=Y".
    define_macro("X=Y", "eq");
  }

  // The letters of the plain lines of `script` that lie in live branches;
  // every other line is a directive of the kind its first word names.
  static std::string live_lines(const std::vector<std::string>& script) {
    // "#ifn" has to be tested before "#if", because every "#ifn" line also starts with "#if". Only
    // the first character of a live line is recorded, so scripts use one distinct letter per plain
    // line.
    std::string live;
    for (std::string line : script) {
      int kind = COND_NONE;
      if (line.starts_with("#ifn"))
        kind = COND_IFN;
      else if (line.starts_with("#if"))
        kind = COND_IF;
      else if (line.starts_with("#else"))
        kind = COND_ELSE;
      else if (line.starts_with("#endif"))
        kind = COND_ENDIF;
      line += '\n';
      // A directive returns 1 whether or not its branch is live; a plain line returns 0 when live
      // and COND_SKIPPING when not.
      int result = handle_conditional(line, kind);
      if (kind != COND_NONE)
        EXPECT_EQ(1, result) << line;
      else if (result == 0)
        live += line[0];
      else
        EXPECT_EQ(COND_SKIPPING, result) << line;
    }
    return live;
  }
};

// The text is what follows the directive word; 1 means that the comparison holds, before any
// reversal by "#ifn".
struct ConditionCase {
  const char* text;
  int expected;
};

TEST_F(Conditions, ComparesTheStoredValueWithTheExpandedText) {
  // The first "=" without a backslash is the operator. In "OBJS:.obj\=.o = a.o b.o" the escaped
  // one belongs to the substitution, which turns "a.obj b.obj" into "a.o b.o", so the result is 1.
  // An undefined macro compares as empty text. Only the right side is expanded: "X = $(X)" holds,
  // but "A = x" does not.
  const ConditionCase cases[] = {
      {"X = abc\n", 1},
      {"X=abc\n", 1},
      {"X =  \t abc\n", 1},
      {"X = abc \n", 0},  // a trailing blank belongs to the text
      {"X = ab\n", 0},
      {"X = ABC\n", 0},
      {"X = abc", 1},
      {"X more words = abc\n", 1},
      {"  X = abc\n", 1},
      {"X =\n abc\n", 1},  // white space after "=" includes a joint
      {"UNDEFINED =\n", 1},
      {"UNDEFINED = x\n", 0},
      {"EMPTY =\n", 1},
      {"EMPTY = \n", 1},
      {"SP = a b\n", 1},
      {"SP = a  b\n", 0},
      {"A = x\n", 0},  // A holds "$(B)", which is not expanded
      {"A = $(B)\n", 0},
      {"X = $(X)\n", 1},
      {"X = a$(EMPTY)bc\n", 1},
      {"DOLLAR = $$\n", 0},  // "$$" gives the placeholder, not "$"
      {"Q = a\\=b\n", 1},    // backslashes behind the operator stay
      {"X\\=Y = eq\n", 1},
      {"OBJS:.obj\\=.o = a.o b.o\n", 1},
      {"OBJS:.obj\\=.o = a.obj b.obj\n", 0},
      {"OBJS:.c\\=.o = a.obj b.obj\n", 1},
      {"UNDEFINED:a\\=b =\n", 1},
  };
  for (const ConditionCase& c : cases)
    EXPECT_EQ(c.expected, evaluate_condition(c.text)) << c.text;
}

// A substitution in the word must not leave its result behind for the
// next look-up of the same macro.
TEST_F(Conditions, SubstitutionServesOneComparisonOnly) {
  EXPECT_EQ(1, evaluate_condition("OBJS:.obj\\=.o = a.o b.o\n"));
  // The order matters: the plain look-up has to come second, or a result left over from the
  // substitution would go unnoticed.
  EXPECT_EQ(1, evaluate_condition("OBJS = a.obj b.obj\n"));
}

// The message is kept without the "tolven: " prefix and the newline, which the tests add. Whether
// the text carries its own newline differs between the tests that use this type.
struct ErrorCase {
  const char* text;
  const char* message;
};

TEST_F(Conditions, MalformedConditionsEndTheRun) {
  // Two faults are told apart: no operator at all, which includes an escaped "\=", and an operator
  // with no macro name before it, where blanks and tabs do not count as a name.
  const ErrorCase cases[] = {
      {"X\n", "No conditional on #if statement"},
      {"", "No conditional on #if statement"},
      {"X \\= abc\n", "No conditional on #if statement"},
      {"= x\n", "Bad conditional on #if statement"},
      {" \t= x\n", "Bad conditional on #if statement"},
  };
  for (const ErrorCase& c : cases) {
    int status = 0;
    EXPECT_EQ(std::string("tolven: ") + c.message + "\n",
              expect_run_end([&c] { evaluate_condition(c.text); }, &status))
        << c.text;
    EXPECT_EQ(1, status);
  }
}

// The kind is passed separately from the line, so the line's own first characters do not decide
// it; "%if" works here with COND_IF.
struct DirectiveCase {
  const char* line;
  int kind;
  int live;  // 1 when the line behind the directive is live
};

TEST_F(Conditions, DirectiveLineGivesItsCondition) {
  // One character behind "#if" is dropped, then the condition starts. "#ifXX = abc" loses one X
  // and compares X with "abc"; in "#ifnX = abc" the dropped character is the "n", so the condition
  // is again "X = abc", which holds and is reversed by COND_IFN.
  const DirectiveCase cases[] = {
      {"#if X = abc\n", COND_IF, 1},
      {"#ifn X = abc\n", COND_IFN, 0},
      {"#if X = no\n", COND_IF, 0},
      {"#ifn X = no\n", COND_IFN, 1},
      {"#ifn UNDEFINED =\n", COND_IFN, 0},
      // The character behind "#if" is dropped unseen.
      {"#if\tX = abc\n", COND_IF, 1},
      {"#ifnX = abc\n", COND_IFN, 0},
      {"#ifXX = abc\n", COND_IF, 1},
      {"%if X = abc\n", COND_IF, 1},
  };
  for (const DirectiveCase& c : cases) {
    // Each case leaves its conditional open. Without the reset, a skipped branch from one case
    // would keep the probe of the next one dead.
    reset_conditionals();
    std::string line = c.line;
    EXPECT_EQ(1, handle_conditional(line, c.kind)) << c.line;
    std::string probe = "x\n";
    EXPECT_EQ(c.live ? 0 : COND_SKIPPING, handle_conditional(probe, COND_NONE))
        << c.line;
  }
}

TEST_F(Conditions, DirectiveErrorsNameTheDirectiveCharacter) {
  // The dropped character explains the less obvious cases: "#ifX = y" leaves " = y", which has no
  // name and is therefore bad, while "#ifdef X" leaves "ef X", which has a name but no operator.
  const ErrorCase cases[] = {
      {"#if", "No conditional on #if statement"},
      {"#if X", "No conditional on #if statement"},
      {"#ifdef X", "No conditional on #if statement"},
      {"#ifndef X", "No conditional on #if statement"},
      {"#ifX = y", "Bad conditional on #if statement"},
      {"#if = x", "Bad conditional on #if statement"},
      {"#ifn = x", "Bad conditional on #if statement"},
      {"#else", "#else without #if"},
      {"#endif", "#endif without #if"},
  };
  for (const ErrorCase& c : cases) {
    reset_conditionals();
    std::string line = std::string(c.text) + "\n";
    int kind = line.starts_with("#ifn")   ? COND_IFN
               : line.starts_with("#if")  ? COND_IF
               : line.starts_with("#els") ? COND_ELSE
                                          : COND_ENDIF;
    EXPECT_EQ(std::string("tolven: ") + c.message + "\n",
              expect_run_end([&] { handle_conditional(line, kind); }))
        << c.text;
  }
  directive_char = '%';
  std::string line = "%else\n";
  EXPECT_EQ("tolven: %else without %if\n",
            expect_run_end([&] { handle_conditional(line, COND_ELSE); }));
  line = "%if X\n";
  EXPECT_EQ("tolven: No conditional on %if statement\n",
            expect_run_end([&] { handle_conditional(line, COND_IF); }));
  // Nothing resets the stack after the refused "%if" above, so this also expects that a condition
  // which ends the run leaves no conditional open.
  line = "%endif\n";
  EXPECT_EQ("tolven: %endif without %if\n",
            expect_run_end([&] { handle_conditional(line, COND_ENDIF); }));
}

struct ScriptCase {
  const char* name;
  std::vector<std::string> script;
  const char* live;
};

TEST_F(Conditions, BranchesTakenAndSkipped) {
  // A branch is live only if all the conditionals around it are live too. In the "endif leaves the
  // state below" case the inner "#if" fails, so "a" is skipped and "b" is live; its "#endif"
  // returns to the held outer branch, giving "c"; the outer "#else" then skips "d", and "e"
  // follows the last "#endif".
  const ScriptCase cases[] = {
      {"if held",
       {"a", "#if X = abc", "b", "#else", "c", "#endif", "d"},
       "abd"},
      {"if failed", {"#if X = no", "b", "#else", "c", "#endif", "d"}, "cd"},
      {"ifn", {"#ifn X = no", "b", "#else", "c", "#endif"}, "b"},
      {"inner else under a skipped branch stays skipped",
       {"#if X = no", "#if X = no", "a", "#else", "b", "#endif", "c", "#endif",
        "d"},
       "d"},
      {"inner held if under a skipped branch stays skipped",
       {"#if X = no", "#if X = abc", "a", "#endif", "#else", "b", "#endif"},
       "b"},
      {"endif leaves the state below as it was",
       {"#if X = abc", "#if X = no", "a", "#else", "b", "#endif", "c", "#else",
        "d", "#endif", "e"},
       "bce"},
      {"nested in the else branch",
       {"#if X = no", "#else", "#if X = abc", "a", "#else", "b", "#endif", "c",
        "#endif"},
       "ac"},
  };
  for (const ScriptCase& c : cases) {
    reset_conditionals();
    EXPECT_EQ(c.live, live_lines(c.script)) << c.name;
  }
}

TEST_F(Conditions, SecondElseIsRefused) {
  // The two conditions put the second "#else" once in a skipped branch and once in a live one. It
  // must be refused in both, so the stack has to remember that an "#else" was seen, not just
  // whether lines are live.
  for (const char* condition : {"#if X = abc\n", "#if X = no\n"}) {
    reset_conditionals();
    std::string line = condition;
    handle_conditional(line, COND_IF);
    line = "#else\n";
    handle_conditional(line, COND_ELSE);
    EXPECT_EQ("tolven: #else without #if\n",
              expect_run_end([&] { handle_conditional(line, COND_ELSE); }))
        << condition;
  }
}

TEST_F(Conditions, TenConditionalsMayBeOpen) {
  for (const char* outer : {"#if X = abc\n", "#if X = no\n"}) {
    reset_conditionals();
    std::string line = outer;
    handle_conditional(line, COND_IF);
    // Counting starts at 2 because the outer conditional is the first level. Levels opened inside
    // a skipped branch use up the depth just as live ones do.
    for (int depth = 2; depth <= MAX_CONDITIONAL_DEPTH; ++depth) {
      line = "#ifn X = no\n";
      EXPECT_EQ(1, handle_conditional(line, COND_IFN));
    }
    // The depth is checked before the condition is looked at.
    line = "#if\n";
    EXPECT_EQ("tolven: #if and #ifn statements nested too deeply\n",
              expect_run_end([&] { handle_conditional(line, COND_IF); }))
        << outer;
  }
}

TEST_F(Conditions, BadConditionInSkippedBranchEndsTheRun) {
  // X is "abc", so this opens a skipped branch. Conditions inside it are still parsed, which keeps
  // nesting and errors the same whether a branch is taken or not.
  std::string line = "#if X = no\n";
  handle_conditional(line, COND_IF);
  line = "#if X\n";
  EXPECT_EQ("tolven: No conditional on #if statement\n",
            expect_run_end([&] { handle_conditional(line, COND_IF); }));
}

TEST_F(Conditions, EndChecksCountTheOpenConditionals) {
  // With nothing open, both checks must return quietly.
  check_conditionals_at_end_of_file();
  check_conditionals_at_end_of_command_set();
  std::string line = "#if X = abc\n";
  handle_conditional(line, COND_IF);
  EXPECT_EQ("tolven: End of file - expected #endif\n",
            expect_run_end([] { check_conditionals_at_end_of_file(); }));
  directive_char = '%';
  EXPECT_EQ("tolven: End of command set - expected %endif\n",
            expect_run_end([] { check_conditionals_at_end_of_command_set(); }));
  // Two more are opened, the second within the skipped branch of the first, and both count: 1 + 2
  // = 3. The end-of-file message keeps "#" although the directive character is now "%", while the
  // command set message follows the character.
  line = "%if X = no\n";
  handle_conditional(line, COND_IF);
  handle_conditional(line, COND_IF);
  EXPECT_EQ("tolven: End of file - expected 3 #endif's\n",
            expect_run_end([] { check_conditionals_at_end_of_file(); }));
  EXPECT_EQ("tolven: End of command set - expected 3 %endif's\n",
            expect_run_end([] { check_conditionals_at_end_of_command_set(); }));
}

// Through the line reader: which lines are directives, and the location
// that their errors carry.
class ConditionalLines : public Fresh {
 protected:
  static std::string read_all(std::string text) {
    // The name given here is the one that shows up in error messages as "in file makefile".
    open_makefile_text(std::move(text), "makefile");
    std::string lines, line;
    while (read_line(line)) lines += line;
    return lines;
  }
};

TEST_F(ConditionalLines, DirectivesAreKnownByTheirLeadingCharacters) {
  // "#ifdef" takes "ef junk" as its left part, "#ifndef" takes "def".
  EXPECT_EQ("b\nc\nd\n",
            read_all("#ifdef junk = 1\na\n#elsewhere\nb\n#endiffy\n"
                     "#ifndef X = 1\nc\n#endif\nd\n"));
  reset_line_reader();
  // An indented directive is a comment; "#IF" is no directive either.
  EXPECT_EQ("a\n", read_all("  #if X = 1\n\t#if X = 1\n#IF X = 1\na\n"));
}

TEST_F(ConditionalLines, CommentIsCutBeforeTheConditionIsRead) {
  // A trailing blank would make the comparison fail, so the blanks before "# note" must be cut
  // along with the comment. In the second condition "\#" stands for a plain "#", matching the
  // value of Y.
  define_macro("X", "abc");
  define_macro("Y", "a#b");
  EXPECT_EQ("a\nb\n", read_all("#if X = abc   # note\na\n#endif\n"
                               "#if Y = a\\#b\nb\n#endif\n"));
}

TEST_F(ConditionalLines, ConditionsSeeTheDefinitionsAboveThem) {
  // Definitions are the reader's caller's business, so define by hand.
  open_makefile_text("#if X = 1\na\n#endif\n#if X = 2\nb\n#endif\n",
                     "makefile");
  // X is defined after the text is opened but before the first read, so conditions must be
  // evaluated as lines are read, not on opening. The second definition likewise has to come before
  // the read that passes "#if X = 2".
  define_macro("X", "1");
  std::string line;
  ASSERT_TRUE(read_line(line));
  EXPECT_EQ("a\n", line);
  define_macro("X", "2");
  ASSERT_TRUE(read_line(line));
  EXPECT_EQ("b\n", line);
}

TEST_F(ConditionalLines, ErrorsNameTheDirectiveLine) {
  const ErrorCase cases[] = {
      {"a\n#if X\n",
       "No conditional on #if statement in file makefile on line 2"},
      {"#if X = \\\n\n#else\n#else\n",
       "#else without #if in file makefile on line 4"},
      {"#if X = 1\n#endif\n\n#endif\n",
       "#endif without #if in file makefile on line 4"},
      {"#if X = 1\n#if = 2 \\\n\n",
       "Bad conditional on #if statement in file makefile on line 3"},
      {"#if X = 1\n", "End of file - expected #endif"},
      {"#if X = 1\n#else\n#ifn Y = 2\n# c\n",
       "End of file - expected 2 #endif's"},
  };
  for (const ErrorCase& c : cases) {
    // The reader and the stack keep separate state, and a case that ends the run can leave both in
    // the middle of a file, so both are reset.
    reset_line_reader();
    reset_conditionals();
    EXPECT_EQ(std::string("tolven: ") + c.message + "\n",
              expect_run_end([&c] { read_all(c.text); }))
        << c.text;
  }
}

TEST_F(ConditionalLines, ElevenDeepIsRefusedOnTheEleventhLine) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "#if X = no\n";
  // The eleventh line goes into a temporary string; the text itself keeps ten, so that ten
  // "#endif" lines balance it below.
  EXPECT_EQ(
      "tolven: #if and #ifn statements nested too deeply in file "
      "makefile on line 11\n",
      expect_run_end([&] { read_all(text + "#if X = no\n"); }));
  reset_line_reader();
  reset_conditionals();
  for (int i = 0; i < 10; ++i) text += "#endif\n";
  EXPECT_EQ("", read_all(text));
}

}  // namespace
}  // namespace tolven
