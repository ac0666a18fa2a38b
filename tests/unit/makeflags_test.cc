// Reading MAKEFLAGS in the form GNU make writes: which words are letters,
// the job count, the jobserver and definitions, and what is ignored.
#include <optional>
#include <string>
#include <vector>

#include "driver/internal.h"
#include "support.h"

namespace tolven {
namespace {

struct MakeflagsCase {
  std::string value;
  std::string letters;
  std::optional<std::string> jobs;
  std::string jobserver;
  std::vector<std::string> definitions;
};

TEST(GnuMakeflags, TakesLettersJobsJobserverAndDefinitions) {
  const MakeflagsCase cases[] = {
      {"", "", std::nullopt, "", {}},
      {"s", "s", std::nullopt, "", {}},
      {"ks -j4 --jobserver-auth=3,4", "ks", "4", "--jobserver-auth=3,4", {}},
      {" -j1", "", "1", "", {}},
      {"-j", "", "", "", {}},
      {"--jobserver-fds=5,6 -j2", "", "2", "--jobserver-fds=5,6", {}},
      {" -j3 --jobserver-auth=fifo:/tmp/GMfifo9",
       "",
       "3",
       "--jobserver-auth=fifo:/tmp/GMfifo9",
       {}},
      {"ik -- CFLAGS=-O2 X=a=b",
       "ik",
       std::nullopt,
       "",
       {"CFLAGS=-O2", "X=a=b"}},
      // After "--" only definitions: "-s" and "all" there are not letters.
      {"-- X=1 -s all", "", std::nullopt, "", {"X=1"}},
      // Letters that tolven does not share are dropped, in any word.
      {"wBksv -e -L -R", "kse", std::nullopt, "", {}},
      // Only the first word may do without "-".
      {"k ns", "k", std::nullopt, "", {}},
      // Attached values are no letters: "-Iinclude" holds i, n and e.
      {"-Iinclude -l2.5 -Otarget -ofile -Wsrc.c -Ctree",
       "",
       std::nullopt,
       "",
       {}},
      {"-kIinclude", "k", std::nullopt, "", {}},
      // A "-j" with something else than digits is no count.
      {"-jx --no-print-directory --debug=b", "", std::nullopt, "", {}},
      {"--keep-going --silent", "", std::nullopt, "", {}},
  };
  for (const MakeflagsCase& c : cases) {
    GnuMakeflags flags = read_gnu_makeflags(c.value);
    EXPECT_EQ(c.letters, flags.letters) << c.value;
    EXPECT_EQ(c.jobs, flags.jobs) << c.value;
    EXPECT_EQ(c.jobserver, flags.jobserver) << c.value;
    EXPECT_EQ(c.definitions, flags.definitions) << c.value;
  }
}

TEST(GnuMakeflags, ReadUnderAnotherMakeOrWithALongOption) {
  EXPECT_TRUE(makeflags_in_gnu_form("s", true));
  EXPECT_TRUE(makeflags_in_gnu_form("", true));
  EXPECT_TRUE(makeflags_in_gnu_form("-s --jobserver-auth=3,4", false));
  EXPECT_TRUE(makeflags_in_gnu_form("-- X=1", false));
  EXPECT_FALSE(makeflags_in_gnu_form("-s", false));
  EXPECT_FALSE(makeflags_in_gnu_form("all", false));
  EXPECT_FALSE(makeflags_in_gnu_form("-f x", false));
  EXPECT_FALSE(makeflags_in_gnu_form("X=--y", false));
}

}  // namespace
}  // namespace tolven
