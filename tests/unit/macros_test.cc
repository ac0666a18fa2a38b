// The macro table: definition, protection, export, look-up with
// substitution, and the expansion of references.
#include "store/macros.h"

#include <cstdlib>

#include "base/text.h"
#include "support.h"

namespace tolven {
namespace {

using testing_support::expect_run_end;
using testing_support::Fresh;

const std::string PLACEHOLDER(1, DOLLAR_PLACEHOLDER);

std::string expand(std::string text) {
  expand_macros(text);
  return text;
}

const char* environment(const char* name) { return std::getenv(name); }

class Macros : public Fresh {
 protected:
  void SetUp() override {
    Fresh::SetUp();
    define_macro("$", PLACEHOLDER);
    define_macro("X", "x");
    define_macro("SRC", "a.c b.c");
    define_macro("CPP", "x.cpp");
  }
};

struct ExpansionCase {
  const char* text;
  const char* expected;
};

TEST_F(Macros, ExpandsEachFormOfReference) {
  define_macro("A$(B", "odd");
  define_macro(" ", "_");
  define_macro("TAIL", "t$");
  define_macro("OUTER", "<$(INNER)>");
  define_macro("INNER", "[$X]");
  define_macro("ESCAPED", "$$(X)");
  define_macro("HASH", "#(X)");
  define_macro("FOUR", "aaaa");
  define_macro("THREE", "aaa");
  define_macro("WITH_REF", "$(X).c");
  const ExpansionCase cases[] = {
      {"$(X)", "x"},
      {"${X}", "x"},
      {"$X", "x"},
      {"$XY", "xY"},
      {"a $(X) b ${X} c $X d", "a x b x c x d"},
      {"$$", "\x01"},
      {"$$$$", "\x01\x01"},
      {"$$(X)", "\x01(X)"},
      {"cost 5$", "cost 5$"},
      {"$", "$"},
      {"$(TAIL)", "t$"},
      {"$(TAIL)z", "t$z"},
      // No nesting inside a reference: the name runs to the first ")".
      {"$(A$(B))", "odd)"},
      {"$(X", "x"},
      {"${X", "x"},
      {"$(X}", ""},
      {"a$(", "a"},
      {"a${", "a"},
      {"${X)}", ""},
      {"a$ b", "a_b"},
      {"$(OUTER)", "<[x]>"},
      // What a value expands to is never scanned again.
      {"$(ESCAPED)", "\x01(X)"},
      {"$(SRC:.c=.obj)", "a.obj b.obj"},
      {"${SRC:.c=.obj}", "a.obj b.obj"},
      {"$(SRC:.c)", "a b"},
      {"$(SRC:=.o)", "a.c b.c"},
      {"$(SRC:.x=.y)", "a.c b.c"},
      {"$(SRC:.c=:o)", "a:o b:o"},
      {"$(SRC:.c=.o=x)", "a.o=x b.o=x"},
      {"$(CPP:.c=.obj)", "x.objpp"},
      {"$(FOUR:aa=b)", "bb"},
      {"$(THREE:aa=b)", "ba"},
      // The substitution works on the raw value, which is expanded after.
      {"$(WITH_REF:.c=.o)", "x.o"},
      {"$(HASH:#=$)", "x"},
  };
  for (const ExpansionCase& c : cases)
    EXPECT_EQ(c.expected, expand(c.text)) << c.text;
}

TEST_F(Macros, UndefinedReferenceYieldsNothingAndIsDefinedEmpty) {
  EXPECT_EQ("ab", expand("a$(NOPE)b"));
  Macro* defined = first_macro();
  ASSERT_NE(nullptr, defined);
  EXPECT_EQ("NOPE", defined->name);
  EXPECT_EQ("", defined->value);
  EXPECT_EQ(0, defined->flags);

  macro_definition_flags = MACRO_PROTECTED;
  EXPECT_EQ("", expand("$(LATER:.c=.o)"));
  macro_definition_flags = 0;
  EXPECT_EQ("LATER", first_macro()->name);
  EXPECT_EQ(MACRO_PROTECTED, first_macro()->flags);

  define_macro("NOPE", "now");
  EXPECT_EQ("now", expand("$(NOPE)"));
}

TEST_F(Macros, ExpansionOf1022CharactersFitsAnd1023IsTooLong) {
  EXPECT_EQ(1022u, expand(std::string(1022, 'a')).size());
  EXPECT_EQ(1022u, expand(std::string(1022, 'a') + "$(EMPTY)").size());
  EXPECT_EQ("tolven: Macro expansion too long\n",
            expect_run_end([] { expand(std::string(1023, 'a')); }));

  define_macro("LONG", std::string(1000, 'b'));
  EXPECT_EQ(1022u, expand("$(LONG)" + std::string(22, 'c')).size());
  EXPECT_EQ("tolven: Macro expansion too long\n",
            expect_run_end([] { expand("$(LONG)" + std::string(23, 'c')); }));
  EXPECT_EQ("tolven: Macro expansion too long\n",
            expect_run_end([] { expand(std::string(23, 'c') + "$(LONG)"); }));

  // A "$" at the end is counted like any other character.
  EXPECT_EQ(1022u, expand(std::string(1021, 'a') + "$").size());
  EXPECT_EQ("tolven: Macro expansion too long\n",
            expect_run_end([] { expand(std::string(1022, 'a') + "$"); }));
}

// A substitution whose result passes 1023 characters must not overflow its
// buffer: the look-up keeps all of it and the expansion reports the length.
TEST_F(Macros, LongSubstitutionResultIsKeptWholeAndTooLongToExpand) {
  std::string value;
  for (int i = 0; i < 300; ++i) value += "a.c ";
  define_macro("MANY", value);
  std::string name = "MANY:.c=.object";
  Macro* many = find_macro(name);
  ASSERT_NE(nullptr, many);
  ASSERT_TRUE(many->substituted.has_value());
  EXPECT_EQ(300u * std::string("a.object ").size(), many->substituted->size());
  EXPECT_EQ("tolven: Macro expansion too long\n",
            expect_run_end([] { expand("$(MANY:.c=.object)"); }));
}

TEST_F(Macros, RecursionNamesTheMacroMetAgain) {
  const ExpansionCase cases[] = {
      {"$(SELF)",
       "tolven: Macro SELF cannot be expanded: infinite recursion\n"},
      {"$(PING)",
       "tolven: Macro PING cannot be expanded: infinite recursion\n"},
      {"$(PONG)",
       "tolven: Macro PONG cannot be expanded: infinite recursion\n"},
      {"$(SUBST)",
       "tolven: Macro SUBST cannot be expanded: infinite recursion\n"},
  };
  for (const ExpansionCase& c : cases) {
    // A fresh definition drops the guards that the last error left set.
    define_macro("SELF", "x $(SELF)");
    define_macro("PING", "$(PONG)");
    define_macro("PONG", "$(PING)");
    define_macro("SUBST", "$(SUBST:a=b)");
    int status = 0;
    EXPECT_EQ(c.expected, expect_run_end([&] { expand(c.text); }, &status))
        << c.text;
    EXPECT_EQ(1, status);
  }
}

// The recursion guard must be lifted once a value is done, so the same macro
// may be used twice in a row and by two branches of one value.
TEST_F(Macros, UsingAMacroTwiceIsNoRecursion) {
  define_macro("BOTH", "$(X)-$(X)");
  EXPECT_EQ("x-x x-x", expand("$(BOTH) $(BOTH)"));
  EXPECT_EQ(0, first_macro()->flags);
}

TEST_F(Macros, ProtectedDefinitionsStay) {
  macro_definition_flags = MACRO_PROTECTED;
  Macro* first = define_macro("CL", "1");
  EXPECT_EQ(first, define_macro("CL", "2"));
  macro_definition_flags = 0;
  EXPECT_EQ(first, define_macro("CL", "3"));
  EXPECT_EQ("1", first->value);
  EXPECT_EQ(MACRO_PROTECTED, first->flags);
}

TEST_F(Macros, EnvironmentMacrosAreProtectedOnlyWhenAsked) {
  macro_definition_flags = MACRO_FROM_ENVIRONMENT;
  Macro* kept = define_macro("KEPT", "env");
  Macro* replaced = define_macro("REPLACED", "env");
  macro_definition_flags = 0;
  Macro* plain = define_macro("PLAIN", "mk");

  // A later definition replaces every flag, the environment mark included.
  define_macro("REPLACED", "mk");
  EXPECT_EQ(0, replaced->flags);

  protect_environment_macros();
  EXPECT_EQ(MACRO_FROM_ENVIRONMENT | MACRO_PROTECTED, kept->flags);
  define_macro("KEPT", "mk");
  define_macro("REPLACED", "again");
  define_macro("PLAIN", "again");
  EXPECT_EQ("env", kept->value);
  EXPECT_EQ("again", replaced->value);
  EXPECT_EQ("again", plain->value);
}

TEST_F(Macros, TableListsNewestNameFirstAndRedefinitionKeepsThePlace) {
  reset_macro_table();
  define_macro("A", "1");
  define_macro("B", "2");
  define_macro("C", "3");
  define_macro("A", "4");
  expand("$(D)");
  std::string order;
  for (Macro* m = first_macro(); m; m = m->next)
    order += m->name + "=" + m->value + " ";
  EXPECT_EQ("D= C=3 B=2 A=4 ", order);
}

TEST_F(Macros, FindMacroCutsTheNameAndSetsSubstitutedOnlyWhenReplaced) {
  std::string name = "SRC:.c=.obj";
  Macro* src = find_macro(name);
  ASSERT_NE(nullptr, src);
  EXPECT_EQ("SRC", name);
  EXPECT_EQ("a.obj b.obj", src->substituted.value_or("none"));
  EXPECT_EQ("a.c b.c", src->value);

  name = "SRC";
  EXPECT_EQ(src, find_macro(name));
  EXPECT_FALSE(src->substituted.has_value());

  name = "SRC:.x=.y";
  EXPECT_EQ(src, find_macro(name));
  EXPECT_FALSE(src->substituted.has_value());

  name = "MISSING:a=b";
  EXPECT_EQ(nullptr, find_macro(name));
  EXPECT_EQ("MISSING", name);
}

TEST_F(Macros, RestoreDollarsTurnsOnlyThePlaceholderBack) {
  EXPECT_EQ("a$b$$", restore_dollars("a" + PLACEHOLDER + "b" + PLACEHOLDER +
                                     PLACEHOLDER));
  EXPECT_EQ("\xA5 plain", restore_dollars("\xA5 plain"));
  EXPECT_EQ("$(X)", restore_dollars(expand("$$(X)")));
}

TEST_F(Macros, FindSubstringFindsTheLeftmostAndNeverAnEmptyPattern) {
  EXPECT_EQ(1u, find_substring("abcabc", "bc"));
  EXPECT_EQ(0u, find_substring("abc", "abc"));
  EXPECT_EQ(std::string_view::npos, find_substring("ab", "abc"));
  EXPECT_EQ(std::string_view::npos, find_substring("abc", ""));
  EXPECT_EQ(std::string_view::npos, find_substring("", ""));
}

TEST_F(Macros, PlusNameExportsUpperCasedNameAndExpandedValue) {
  Macro* exported = define_macro("+tolven_t_out1", "$(X)/bin");
  EXPECT_EQ("tolven_t_out1", exported->name);
  EXPECT_EQ("$(X)/bin", exported->value);
  ASSERT_NE(nullptr, environment("TOLVEN_T_OUT1"));
  EXPECT_STREQ("x/bin", environment("TOLVEN_T_OUT1"));
  EXPECT_EQ(nullptr, environment("tolven_t_out1"));

  // A later export replaces the variable.
  define_macro("+TOLVEN_T_OUT1", "second");
  EXPECT_STREQ("second", environment("TOLVEN_T_OUT1"));
}

TEST_F(Macros, ExportNeedsNameAndValueShorterThan126) {
  const std::string name = "TOLVEN_T_LEN";  // 12 characters
  define_macro("+" + name + "A", std::string(125 - 13, 'v'));
  define_macro("+" + name + "B", std::string(126 - 13, 'v'));
  ASSERT_NE(nullptr, environment("TOLVEN_T_LENA"));
  EXPECT_EQ(std::string(112, 'v'), environment("TOLVEN_T_LENA"));
  EXPECT_EQ(nullptr, environment("TOLVEN_T_LENB"));
  std::string defined = name + "B";
  ASSERT_NE(nullptr, find_macro(defined));
  EXPECT_EQ(113u, find_macro(defined)->value.size());
}

TEST_F(Macros, ExportIsExpandedBeforeTheMacroIsRedefined) {
  define_macro("TOLVEN_T_PATH", "/bin");
  define_macro("+TOLVEN_T_PATH", "$(TOLVEN_T_PATH):/opt");
  EXPECT_STREQ("/bin:/opt", environment("TOLVEN_T_PATH"));
  EXPECT_EQ(
      "tolven: Macro TOLVEN_T_PATH cannot be expanded: infinite recursion\n",
      expect_run_end([] { expand("$(TOLVEN_T_PATH)"); }));
}

TEST_F(Macros, ExportHappensEvenWhenTheMacroIsProtected) {
  macro_definition_flags = MACRO_PROTECTED;
  define_macro("TOLVEN_T_PROT", "cl");
  macro_definition_flags = 0;
  Macro* kept = define_macro("+TOLVEN_T_PROT", "mk");
  EXPECT_EQ("cl", kept->value);
  EXPECT_STREQ("mk", environment("TOLVEN_T_PROT"));
}

// An undefined "+" name met during an expansion exports, and so expands,
// while the outer expansion is still in progress; neither may disturb the
// other.
TEST_F(Macros, UndefinedPlusReferenceExportsDuringAnExpansion) {
  define_macro("SURROUND", std::string(1000, 's') + "$(+tolven_t_new)$(X)");
  EXPECT_EQ(std::string(1000, 's') + "x", expand("$(SURROUND)"));
  EXPECT_STREQ("", environment("TOLVEN_T_NEW"));
  std::string name = "tolven_t_new";
  ASSERT_NE(nullptr, find_macro(name));
  EXPECT_EQ("", find_macro(name)->value);

  // The bare "+" names the macro "" and exports nothing that can be set.
  EXPECT_EQ("ab", expand("a$+b"));
}

// A "+" reference naming the macro being expanded empties it; the expansion
// in progress goes on over the text it started with.
TEST_F(Macros, PlusReferenceToTheMacroBeingExpandedKeepsItsOldText) {
  define_macro("TOLVEN_T_SELF",
               "0123456789abcdef$(+TOLVEN_T_SELF)ghijklmnopqrstuvwxyz");
  EXPECT_EQ("0123456789abcdefghijklmnopqrstuvwxyz", expand("$(TOLVEN_T_SELF)"));
  EXPECT_STREQ("", environment("TOLVEN_T_SELF"));
  EXPECT_EQ("", expand("$(TOLVEN_T_SELF)"));

  // The same with a value short enough to live inside its string, and with
  // the emptied macro one level further out.
  define_macro("TOLVEN_T_SHORT", "ab$(+TOLVEN_T_SHORT)cd");
  EXPECT_EQ("abcd", expand("$(TOLVEN_T_SHORT)"));
  define_macro("TOLVEN_T_OUTER", "12345$(INNER)67890");
  define_macro("INNER", "$(+TOLVEN_T_OUTER)x");
  EXPECT_EQ("12345x67890", expand("$(TOLVEN_T_OUTER)"));
  EXPECT_EQ("", expand("$(TOLVEN_T_OUTER)"));
}

// The export text of a "+" reference may itself refer to the macro whose
// expansion is in progress: a clean recursion error, not a crash.
TEST_F(Macros, PlusReferenceWhoseExportRefersBackIsRecursion) {
  define_macro("LOOP", "${+TOLVEN_T_LOOP$(LOOP)}");
  EXPECT_EQ("tolven: Macro LOOP cannot be expanded: infinite recursion\n",
            expect_run_end([] { expand("$(LOOP)"); }));
}

// A value that refers twice to a macro that refers twice to another, 60
// levels down to an empty value, once took time exponential in the depth.
TEST_F(Macros, DoubledReferencesDownAChainExpandOnce) {
  for (int level = 0; level < 60; ++level) {
    std::string next = "$(M" + std::to_string(level + 1) + ")";
    define_macro("M" + std::to_string(level), next + next);
  }
  define_macro("M60", "");
  EXPECT_EQ("", expand("$(M0)"));
  define_macro("M60", "-");
  EXPECT_EQ(std::string(32, '-'), expand("$(M55)"));
  EXPECT_EQ("tolven: Macro expansion too long\n",
            expect_run_end([] { expand("$(M0)"); }));
}

// What a macro expanded to is not reused once any macro changed.
TEST_F(Macros, ExpansionFollowsLaterDefinitions) {
  define_macro("A", "$(B)$(B)");
  define_macro("B", "x");
  EXPECT_EQ("xx", expand("$(A)"));
  define_macro("B", "y");
  EXPECT_EQ("yy", expand("$(A)"));
}

}  // namespace
}  // namespace tolven
