// Deep and wide makefiles: a chain of 100,000 levels, a lattice with 2^40
// paths, a target with 100,000 dependants, 100,000 macros, rules between
// every pair of a dozen suffixes and macro chains that double at each level
// are read, checked and walked by the tolven binary without running out of
// stack or time; a command beyond the system's limit is one that does not
// start. Each makefile is generated into a directory of its own;
// the inputs kept in fuzz/regressions/ are replayed as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A run that takes more processor time than this is taken for a hang (an
// algorithm that is not linear in the makefile's size).
constexpr rlim_t CPU_SECONDS_ALLOWED = 120;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class DeepGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info =
        ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("tolven-deep-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_makefile(const std::string& text) {
    std::ofstream(dir_ / "makefile", std::ios::binary) << text;
  }

  // Runs tolven in the test's directory with `args`, in the environment of
  // the end-to-end cases.
  RunResult run(const std::vector<std::string>& args) {
    const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    std::vector<std::string> words{TOLVEN_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string env_texts[] = {"PATH=/usr/local/bin:/usr/bin:/bin", "TZ=UTC",
                               "LC_ALL=C"};
    char* envp[] = {env_texts[0].data(), env_texts[1].data(),
                    env_texts[2].data(), nullptr};

    pid_t child = fork();
    if (child == 0) {
      int in = open("/dev/null", O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0 || chdir(dir_.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      struct rlimit cpu = {CPU_SECONDS_ALLOWED, CPU_SECONDS_ALLOWED};
      setrlimit(RLIMIT_CPU, &cpu);
      execve(argv[0], argv.data(), envp);
      _exit(127);
    }
    RunResult result;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return result;
    if (WIFEXITED(status))
      result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      result.status = 128 + WTERMSIG(status);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  fs::path dir_;
};

constexpr int LEVELS = 100000;

// t0 depends on t1, t1 on t2, ... down to t99999; every target has a command
// that -n neither shows nor runs.
std::string chain_makefile(const std::string& last_dependant) {
  std::string text;
  for (int i = 0; i + 1 < LEVELS; ++i)
    text +=
        "t" + std::to_string(i) + ": t" + std::to_string(i + 1) + "\n\t@x\n";
  text += "t" + std::to_string(LEVELS - 1) + ":" + last_dependant + "\n\t@x\n";
  return text;
}

TEST_F(DeepGraph, ChainOf100000LevelsIsCheckedAndWalked) {
  write_makefile(chain_makefile(""));
  RunResult r = run({"-n"});
  EXPECT_EQ("", r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0, r.status);
}

TEST_F(DeepGraph, CycleAtTheFarEndOfAChainIsFound) {
  write_makefile(chain_makefile(" t0"));
  RunResult r = run({"-n"});
  // "t0: t1" creates t1 before t0, so the check starts at t1.
  EXPECT_EQ("tolven: Circular dependency found involving t1\n", r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(1, r.status);
}

TEST_F(DeepGraph, LatticeWith2To40PathsIsDecidedOnceANode) {
  // Two names a<k> and b<k> on each of 41 levels, each depending on both
  // names of the level below: 2^40 paths from the top to the bottom.
  constexpr int DEPTH = 40;
  std::string text = "all: a0 b0\n\techo all\n";
  for (int k = 0; k < DEPTH; ++k) {
    std::string here = std::to_string(k), below = std::to_string(k + 1);
    text += "a" + here + " b" + here + ": a" + below + " b" + below +
            "\n\techo $@\n";
  }
  text += "a" + std::to_string(DEPTH) + " b" + std::to_string(DEPTH) +
          ":\n\techo $@\n";
  write_makefile(text);

  // Depth first: a<k> is finished after everything below it, b<k> right
  // after it, since by then all that b<k> depends on is decided.
  std::string expected;
  for (int k = DEPTH; k >= 0; --k)
    expected += "    echo a" + std::to_string(k) + "\n    echo b" +
                std::to_string(k) + "\n";
  expected += "    echo all\n";
  RunResult r = run({"-n"});
  EXPECT_EQ("", r.err);
  EXPECT_EQ(expected, r.out);
  EXPECT_EQ(0, r.status);
}

TEST_F(DeepGraph, TargetWith100000Dependants) {
  constexpr int PER_LINE = 100;  // a line holds at most 1022 characters
  std::string rules, leaves;
  for (int first = 0; first < LEVELS; first += PER_LINE) {
    std::string words;
    for (int i = first; i < first + PER_LINE; ++i)
      words += " d" + std::to_string(i);
    rules += "big:" + words + "\n";
    leaves += words.substr(1) + ":\n";
  }
  write_makefile("all: big\n" + rules + leaves);
  // -q walks every dependant; nothing exists, so "big" is out of date.
  RunResult r = run({"-q"});
  EXPECT_EQ("", r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(1, r.status);

  // Made for real, all 100,000 would go into "$?", which cannot hold them.
  r = run({"-n"});
  EXPECT_EQ("tolven: $? macro is too long\n", r.err);
  EXPECT_EQ(1, r.status);
}

TEST_F(DeepGraph, HundredThousandMacrosAndAChainOfThemExpand) {
  std::string text;
  for (int i = 0; i < LEVELS; ++i)
    text += "M" + std::to_string(i) + " = v" + std::to_string(i) + "\n";
  // C0 refers to C1, C1 to C2, ... and only the last has a value of its own.
  for (int i = 0; i + 1 < LEVELS; ++i)
    text += "C" + std::to_string(i) + " = $(C" + std::to_string(i + 1) + ")\n";
  text += "C" + std::to_string(LEVELS - 1) + " = end\n";
  text += "all: $(C0)\n\techo $(M0) $(M50000) $(M99999) $(C0)\nend:\n";
  write_makefile(text);
  RunResult r = run({"-n"});
  EXPECT_EQ("", r.err);
  EXPECT_EQ("    echo v0 v50000 v99999 end\n", r.out);
  EXPECT_EQ(0, r.status);
}

// Only the system limits the words and environment that a program gets.
// A command line holds at most 1,022 characters, but 7,000 exported
// macros of 1,000 characters each give an environment of 7 MB, beyond
// what Linux passes to a program under any stack limit (6 MB at most):
// the program does not start.
TEST_F(DeepGraph, CommandBeyondTheSystemLimitDoesNotStart) {
  std::string text = "B = " + std::string(1000, 'b') + "\n";
  for (int i = 0; i < 7000; ++i) text += "+V" + std::to_string(i) + " = $(B)\n";
  text += "all:\n\t-true ignored\n\ttrue stops\n\techo not reached\n";
  write_makefile(text);
  const std::string expected =
      "    true ignored\ntolven: Couldn't execute command (Ignored)\n"
      "    true stops\ntolven: Couldn't execute command\n";
  for (const char* jobs : {"-j1", "-j2"}) {
    RunResult r = run({jobs});
    EXPECT_EQ("", r.err) << jobs;
    EXPECT_EQ(expected, r.out) << jobs;
    EXPECT_EQ(255, r.status) << jobs;
  }
}

// Rules led from each of twelve suffixes to every other, and inference tried
// the chains along every order of them (12! orders) before it gave up.
TEST_F(DeepGraph, InferenceThroughRulesBetweenEveryPairOfSuffixes) {
  constexpr int SUFFIXES = 12;
  std::string list = ".SUFFIXES:", rules;
  for (int i = 1; i <= SUFFIXES; ++i) {
    std::string from = ".a" + std::to_string(i);
    list += " " + from;
    rules += from + ".t:\n\techo $@ from $<\n";
    for (int j = 1; j <= SUFFIXES; ++j)
      if (j != i)
        rules += from + ".a" + std::to_string(j) + ":\n\techo $@ from $<\n";
  }
  // Only x.a5 can be made from the one source there is, x.z.
  rules += ".z.a5:\n\techo $@ from $<\n";
  write_makefile(list + " .z\n" + rules + "all: x.t\n");
  RunResult r = run({"-r", "-n"});
  EXPECT_EQ("tolven: Don't know how to make x.t\n", r.err);
  EXPECT_EQ(1, r.status);

  // The first chain in the order of the suffix list leads through x.a1 to
  // x.a5, after every longer way round has failed.
  std::ofstream(dir_ / "x.z") << "source\n";
  r = run({"-r", "-n"});
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "    echo x.a5 from x.z\n    echo x.a4 from x.a5\n"
      "    echo x.a3 from x.a4\n    echo x.a2 from x.a3\n"
      "    echo x.a1 from x.a2\n    echo x.t from x.a1\n",
      r.out);
  EXPECT_EQ(0, r.status);
}

// Each level of these chains refers twice to the level below and all expand
// to nothing, so only remembering what a reference expanded to keeps them
// from costing 2^64 expansions. A "$(+u)" between the two references
// redefined u each time and so made the rest be expanded anew; so did
// writing the references as substitutions.
TEST_F(DeepGraph, MacroChainsThatDoubleAtEachLevelExpandInLinearTime) {
  constexpr int CHAIN = 64;
  struct Chain {
    const char* bottom;
    std::string (*level)(const std::string& below);
  };
  const Chain chains[] = {
      {"", [](const std::string& b) { return "$(" + b + ")$(" + b + ")"; }},
      {"",
       [](const std::string& b) { return "$(" + b + ")$(+u)$(" + b + ")"; }},
      {"$(EM)",
       [](const std::string& b) { return "${" + b + ":M=M}${" + b + ":M=M}"; }},
  };
  for (const Chain& chain : chains) {
    std::string text = std::string("M0 = ") + chain.bottom + "\n";
    for (int i = 1; i <= CHAIN; ++i)
      text += "M" + std::to_string(i) + " = " +
              chain.level("M" + std::to_string(i - 1)) + "\n";
    text += "all: $(M64)\n\t@echo done$(M64)\n";
    write_makefile(text);
    RunResult r = run({});
    EXPECT_EQ("", r.err) << chain.level("M");
    EXPECT_EQ("done\n", r.out) << chain.level("M");
    EXPECT_EQ(0, r.status) << chain.level("M");
  }
}

struct FuzzRegression {
  const char* file;
  const char* message;
};

// Each kept input, given to the binary as its makefile, ends at once with
// its message.
TEST_F(DeepGraph, InputsThatOnceHeldUpTheFuzzerEndAtOnce) {
  const FuzzRegression regressions[] = {
      // Inference tried every order of twelve suffixes with rules between all.
      {"inference-between-every-pair-of-suffixes",
       "tolven: Don't know how to make x.t\n"},
      // Suffixes such as "/" made a new candidate name at each step: 96,538
      // steps deep, 12 s, and a stack overflow in the fuzzer.
      {"inference-ninety-thousand-steps-deep",
       "tolven: Inferred name too long\n"},
      // The same in 689 bytes: 10 s before the name limit ended it.
      {"inference-through-slash-suffixes", "tolven: Inferred name too long\n"},
  };
  for (const FuzzRegression& regression : regressions) {
    const std::string path = std::string(FUZZ_REGRESSIONS_DIR) +
                             "/makefile_fuzzer/" + regression.file;
    ASSERT_TRUE(fs::exists(path)) << path;
    RunResult r = run({"-q", "-f", path});
    EXPECT_EQ(regression.message, r.err) << regression.file;
    EXPECT_EQ("", r.out) << regression.file;
    EXPECT_EQ(1, r.status) << regression.file;
  }
}

}  // namespace
