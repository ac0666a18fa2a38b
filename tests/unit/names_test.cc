// The name table's rule checks and the cycle check.
#include "store/names.h"

#include "support.h"

namespace tolven {
namespace {

using testing_support::expect_run_end;
using testing_support::Fresh;

class Names : public Fresh {};

TEST_F(Names, FindNameIsCaseSensitiveAndStable) {
  Name* lower = find_name("foo");
  EXPECT_EQ(lower, find_name("foo"));
  EXPECT_NE(lower, find_name("Foo"));
  EXPECT_EQ(lower, first_name());
}

// What caches a look-up relies on: the version moves whenever the answer
// of a look-up could.
TEST_F(Names, VersionMovesWhenANameIsMadeForgottenOrTheTableEmptied) {
  std::uint64_t before = name_table_version();
  Name* made = find_name("made");
  std::uint64_t after_making = name_table_version();
  EXPECT_NE(before, after_making);
  find_name("made");
  look_up_name("missing");
  EXPECT_EQ(after_making, name_table_version());
  forget_newest_name(made);
  std::uint64_t after_forgetting = name_table_version();
  EXPECT_NE(after_making, after_forgetting);
  reset_name_table();
  EXPECT_NE(after_forgetting, name_table_version());
}

TEST_F(Names, CycleReportsTheFirstNameMetTwice) {
  Name* b = find_name("b");
  Name* a = find_name("a");
  add_dependency_line(a, add_dependant(b, nullptr), nullptr, false);
  add_dependency_line(b, add_dependant(a, nullptr), nullptr, false);
  EXPECT_EQ("tolven: Circular dependency found involving b\n",
            expect_run_end([] { check_all_cycles(); }));
}

// A lattice of diamonds has 2^40 paths; checking it must still be quick.
TEST_F(Names, CycleCheckOfADiamondLatticeIsLinear) {
  Name* below = find_name("bottom");
  for (int level = 0; level < 40; ++level) {
    Name* left = find_name("l" + std::to_string(level));
    Name* right = find_name("r" + std::to_string(level));
    add_dependency_line(left, add_dependant(below, nullptr), nullptr, false);
    add_dependency_line(right, add_dependant(below, nullptr), nullptr, false);
    Name* top = find_name("t" + std::to_string(level));
    Dependant* both = add_dependant(left, nullptr);
    add_dependant(right, both);
    add_dependency_line(top, both, nullptr, false);
    below = top;
  }
  check_all_cycles();
  SUCCEED();
}

}  // namespace
}  // namespace tolven
