// The line reader: logical lines, comments, blank lines, the line limits,
// include files and their locations, and makefiles deep enough to strain
// the reading and the cycle check.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "driver/driver.h"
#include "reader/reader.h"
#include "store/macros.h"
#include "store/names.h"
#include "support.h"

namespace tolven {
namespace {

using testing_support::expect_run_end;
using testing_support::Fresh;
using Lines = std::vector<std::string>;

class LineReader : public Fresh {
 protected:
  // Every logical line that the reader returns for a makefile `text`.
  static Lines read_all(std::string text) {
    open_makefile_text(std::move(text), "makefile");
    Lines lines;
    std::string line;
    while (read_line(line)) lines.push_back(line);
    return lines;
  }

  // What the run printed when reading `text` ended it.
  static std::string read_error(std::string text) {
    return expect_run_end([&text] { read_all(text); });
  }
};

struct LogicalLineCase {
  const char* name;
  std::string text;
  Lines expected;
};

TEST_F(LineReader, ReturnsLogicalLines) {
  const LogicalLineCase cases[] = {
      {"continuation joint becomes a newline",
       "OBJS = a.obj \\\nb.obj\n",
       {"OBJS = a.obj \nb.obj\n"}},
      {"three physical lines", "a \\\nb \\\nc\nd\n", {"a \nb \nc\n", "d\n"}},
      {"a lone backslash line continues", "\\\nx\n", {"\nx\n"}},
      {"an empty line ends a continuation", "a \\\n\nb\n", {"a \n\n", "b\n"}},
      {"leading white space stays",
       "\tcc x.c\n  y = 1\n",
       {"\tcc x.c\n", "  y = 1\n"}},
      {"trailing white space stays without a comment",
       "X = a  \t\n",
       {"X = a  \t\n"}},
      {"comment takes the blanks before it",
       "CFLAGS = -O   \t# opt\n",
       {"CFLAGS = -O\n"}},
      {"escaped hash is plain", "V = a\\#b\n", {"V = a#b\n"}},
      {"comment after an escaped hash", "V = a\\#b # c \\# d\n", {"V = a#b\n"}},
      {"only the backslash right before the hash goes",
       "V = a\\\\#b\n",
       {"V = a\\#b\n"}},
      {"comment cuts the continuation behind it",
       "X = a # c \\\n b\nY\n",
       {"X = a\n", "Y\n"}},
      {"comment line continued swallows a definition",
       "# note \\\nX = 1\nY = 2\n",
       {"Y = 2\n"}},
      {"blank and comment lines are dropped",
       "\n   \n\t\n\f\v\r\n# c\n   # indented\n\t# tab\na\n",
       {"a\n"}},
      {"indented include is a comment", "  #include nowhere.mk\na\n", {"a\n"}},
      {"missing final newline", "all:\n\techo hi", {"all:\n", "\techo hi\n"}},
      {"unfinished continuation at the end is dropped",
       "X = 1\nY = a \\",
       {"X = 1\n"}},
      {"bytes from 0x80 up are not white space",
       "\xA0\n  \x85  \n",
       {"\xA0\n", "  \x85  \n"}},
      {"comment keeps a byte from 0x80 up before it",
       "X = a\xA0 # c\n",
       {"X = a\xA0\n"}},
      {"a NUL byte ends its line's text",
       std::string("a\0b \\\nc\n\0\nd\n", 12),
       {"a\n", "c\n", "d\n"}},
  };
  for (const LogicalLineCase& c : cases) {
    reset_line_reader();
    EXPECT_EQ(c.expected, read_all(c.text)) << c.name;
  }
}

TEST_F(LineReader, EndedInputStaysEnded) {
  open_makefile_text("a\n", "makefile");
  std::string line;
  EXPECT_TRUE(read_line(line));
  EXPECT_FALSE(read_line(line));
  EXPECT_FALSE(read_line(line));
}

TEST_F(LineReader, LineNumberIsTheLastPhysicalLine) {
  open_makefile_text("\n# c\nX = a \\\n b\n\n\nY = 1", "makefile");
  std::string line;
  ASSERT_TRUE(read_line(line));
  EXPECT_EQ(4, current_line_number());
  ASSERT_TRUE(read_line(line));
  EXPECT_EQ(7, current_line_number());
  EXPECT_EQ("makefile", current_file_name());
}

// Line numbers are not cut to 16 bits: a long generated makefile still
// gets the right location.
TEST_F(LineReader, LineNumbersGoOnPast32767) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "X = 1\n";
  EXPECT_EQ("tolven: Input line is too long in file makefile on line 40001\n",
            read_error(text + std::string(1023, 'a') + "\n"));
}

TEST_F(LineReader, PhysicalLineLimit) {
  EXPECT_EQ(Lines({"x\n", std::string(1022, 'a') + "\n"}),
            read_all("x\n" + std::string(1022, 'a') + "\n"));
  EXPECT_EQ("tolven: Input line is too long in file makefile on line 2\n",
            read_error("x\n" + std::string(1023, 'a') + "\nz\n"));
  // The last line without a newline has the same room.
  EXPECT_EQ(Lines({std::string(1022, 'a') + "\n"}),
            read_all(std::string(1022, 'a')));
  EXPECT_EQ("tolven: Input line is too long in file makefile on line 1\n",
            read_error(std::string(1023, 'a')));
}

TEST_F(LineReader, LogicalLineLimitCountsTheJoints) {
  // 499 characters and a backslash, then a second physical line: together
  // at most 1022 characters before the final newline.
  std::string first = std::string(499, 'a') + "\\\n";
  std::string joined = std::string(499, 'a') + "\n";
  EXPECT_EQ(Lines({joined + std::string(522, 'b') + "\n"}),
            read_all(first + std::string(522, 'b') + "\n"));
  EXPECT_EQ("tolven: Input line is too long in file makefile on line 3\n",
            read_error("x\n" + first + std::string(523, 'b') + "\n"));
  // A comment line is read whole before it is cut, so it counts too.
  EXPECT_EQ("tolven: Input line is too long in file makefile on line 1\n",
            read_error("# " + std::string(1021, 'c') + "\n"));
}

// Include files are real files in a fresh directory, named through the
// macro D so that each test names them the same way.
class IncludeFiles : public LineReader {
 protected:
  void SetUp() override {
    LineReader::SetUp();
    char pattern[] = "/tmp/tolven-reader-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir = pattern;
    define_macro("D", dir);
    define_macro("$", std::string(1, DOLLAR_PLACEHOLDER));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }

  std::string dir;
};

TEST_F(IncludeFiles, ThreeNestedLevelsAreReadInPlace) {
  write("one.mk", "A = 1\n#include $(D)/two.mk\nZ = 1\n");
  write("two.mk", "#include $(D)/three.mk\nB = 2\n");
  write("three.mk", "C = 3\n");
  EXPECT_EQ(
      Lines({"A = 0\n", "A = 1\n", "C = 3\n", "B = 2\n", "Z = 1\n", "Z = 0\n"}),
      read_all("A = 0\n#include $(D)/one.mk\nZ = 0\n"));
}

TEST_F(IncludeFiles, FourthLevelIsRefusedBeforeItIsOpened) {
  write("one.mk", "#include $(D)/two.mk\n");
  write("two.mk", "#include $(D)/three.mk\n");
  write("three.mk", "X = 3\n#include $(D)/missing.mk\n");
  EXPECT_EQ("tolven: Include files nested too deeply\n",
            read_error("#include $(D)/one.mk\n"));
}

TEST_F(IncludeFiles, LevelsAreReusedOnceClosed) {
  write("a.mk", "#include $(D)/b.mk\n");
  write("b.mk", "#include $(D)/c.mk\n");
  write("c.mk", "C\n");
  EXPECT_EQ(Lines({"C\n", "C\n", "C\n"}),
            read_all("#include $(D)/a.mk\n#include $(D)/a.mk\n"
                     "#include $(D)/b.mk\n"));
}

TEST_F(IncludeFiles, IncludeInSkippedBranchOpensNothing) {
  EXPECT_EQ(Lines({"a\n"}),
            read_all("#if D = no\n#include $(D)/missing.mk\n#endif\na\n"));
}

TEST_F(IncludeFiles, NameEndsAtTheLineOrItsComment) {
  write("one.mk", "A = 1\n");
  EXPECT_EQ(Lines({"A = 1\n"}), read_all("#include \t$(D)/one.mk   # c\n"));
  reset_line_reader();
  // Blanks before the end of the line belong to the name.
  EXPECT_EQ("tolven: Unable to open include file " + dir + "/one.mk  \n",
            read_error("#include $(D)/one.mk  \n"));
}

TEST_F(IncludeFiles, UnopenableFilesAreRefused) {
  write("d$.mk", "X = $$\n");
  EXPECT_EQ(Lines({"X = $$\n"}), read_all("#include $(D)/d$$.mk\n"));
  const std::string cases[] = {"missing.mk", ""};
  for (const std::string& name : cases) {
    reset_line_reader();
    // A directory cannot be read as an include file either.
    std::string shown = name.empty() ? dir + "/" : dir + "/" + name;
    EXPECT_EQ("tolven: Unable to open include file " + shown + "\n",
              read_error("x\n#include $(D)/" + name + "\n"));
  }
}

TEST_F(IncludeFiles, ErrorsNameTheFileAndLineBeingRead) {
  write("one.mk", "A = 1\n\n" + std::string(1023, 'a') + "\n");
  EXPECT_EQ(
      "tolven: Input line is too long in file " + dir + "/one.mk on line 3\n",
      read_error("x\n#include $(D)/one.mk\n"));
}

TEST_F(IncludeFiles, ReadingGoesOnInTheIncludingFile) {
  write("one.mk", "A = 1\n");
  open_makefile_text("x\n#include $(D)/one.mk\n\ny\n", "makefile");
  std::string line;
  ASSERT_TRUE(read_line(line));
  ASSERT_TRUE(read_line(line));
  EXPECT_EQ(dir + "/one.mk", current_file_name());
  EXPECT_EQ(1, current_line_number());
  ASSERT_TRUE(read_line(line));
  EXPECT_EQ("y\n", line);
  EXPECT_EQ("makefile", current_file_name());
  EXPECT_EQ(4, current_line_number());
}

TEST_F(IncludeFiles, ContinuationAtTheEndJoinsTheIncludingFile) {
  write("one.mk", "X = a \\\n");
  write("two.mk", "Y = b \\");
  EXPECT_EQ(Lines({"X = a \nb\n", "Y = b \nc\n"}),
            read_all("#include $(D)/one.mk\nb\n#include $(D)/two.mk\nc\n"));
}

TEST_F(IncludeFiles, ConditionalMayCloseInTheIncludingFile) {
  write("open.mk", "#if D = no\nhidden\n");
  EXPECT_EQ(Lines({"shown\n"}),
            read_all("#include $(D)/open.mk\nskipped\n#endif\nshown\n"));
}

// Text mode: the platform drops a carriage return before a line feed, also
// when the two lie in different pieces of a long file. The comment line in
// front puts a carriage return at the last byte of the first 64 KiB.
TEST_F(IncludeFiles, CarriageReturnsBeforeLineFeedsAreDropped) {
  const std::string unit = std::string(997, 'x') + " \\\r\n\r\n";
  std::string text = "#" + std::string(342, 'y') + "\n";
  int units = 0;
  for (; units < 200; ++units) text += unit;
  ASSERT_EQ('\r', text[65535]);
  text += "last\r\r\n";
  write("crlf.mk", text);
  Lines expected(units, std::string(997, 'x') + " \n\n");
  expected.push_back("last\r\n");
  EXPECT_EQ(expected, read_all("#include $(D)/crlf.mk\n"));
}

TEST_F(IncludeFiles, PhysicalLineLimitIsCountedWithoutTheCarriageReturn) {
  write("long.mk",
        std::string(1022, 'a') + "\r\n" + std::string(1023, 'b') + "\r\n");
  EXPECT_EQ(
      "tolven: Input line is too long in file " + dir + "/long.mk on line 2\n",
      read_error("#include $(D)/long.mk\n"));
}

TEST_F(IncludeFiles, CtrlZEndsTheFile) {
  write("z.mk", "A = 1\nB = 2\x1A\nC = 3\n");
  EXPECT_EQ(Lines({"A = 1\n", "B = 2\n", "after\n"}),
            read_all("#include $(D)/z.mk\nafter\n"));
}

// A makefile of a 100,000-level chain is read, and the cycle check walks it
// without running out of stack.
class DeepMakefile : public LineReader {
 protected:
  static std::string chain(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i)
      text += "n" + std::to_string(i) + ": n" + std::to_string(i + 1) + "\n";
    return text;
  }
};

TEST_F(DeepMakefile, ChainWithoutCycleIsChecked) {
  open_makefile_text(chain(100000), "makefile");
  parse_makefile();
  check_all_cycles();
  EXPECT_EQ("n0", main_name()->text);
  EXPECT_EQ(100001u, name_count());
}

TEST_F(DeepMakefile, CycleAtTheBottomIsFoundFromTheFirstName) {
  // n1 is created first (as the first line's dependant), so the walk
  // starts there and meets it again at the bottom.
  open_makefile_text(chain(100000) + "n100000: n0\n", "makefile");
  parse_makefile();
  EXPECT_EQ("tolven: Circular dependency found involving n1\n",
            expect_run_end([] { check_all_cycles(); }));
}

}  // namespace
}  // namespace tolven
