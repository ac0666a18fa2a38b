// Random makefiles built serially and with -j2 and -j4 must come out the
// same: the same commands run (each shows its target and "$?"), the same
// files, the same messages and status; only the order of the output may
// differ. The makefiles are generated from fixed seeds, so a divergence is
// found again with the seed that the failure names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr unsigned SEEDS = 300;

struct RunResult {
  int status = -1;
  std::vector<std::string> out;  ///< its lines, sorted
  std::string err;
  std::set<std::string> files;

  bool operator==(const RunResult&) const = default;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// One generated project: a makefile, the files that exist at the start
// with their times, and the targets asked for.
struct Project {
  std::string makefile;
  std::vector<std::pair<std::string, long>> files;
  std::vector<std::string> targets;
};

// Targets t0..tN-1 depend only on targets of higher numbers and on leaves
// (so no cycle), on one or more lines; some are double-colon targets, some
// have no commands, some exist already, as do some leaves.
Project generate(unsigned seed) {
  std::mt19937 random(seed);
  auto below = [&](int n) {
    return static_cast<int>(random() % static_cast<unsigned>(n));
  };
  Project project;
  int targets = 3 + below(10);
  int leaves = 1 + below(4);
  auto pick_dependants = [&](int from) {
    std::string text;
    int count = below(4);
    for (int k = 0; k < count; ++k) {
      int choice = below(targets - from + leaves);
      text += choice < targets - from - 1
                  ? " t" + std::to_string(from + 1 + choice)
                  : " l" + std::to_string(below(leaves));
    }
    return text;
  };
  const std::string command = "\t+touch $@ # $?\n";
  for (int i = 0; i < targets; ++i) {
    std::string name = "t" + std::to_string(i);
    if (below(4) == 0) {
      int lines = 1 + below(3);
      for (int k = 0; k < lines; ++k) {
        project.makefile += name + "::" + pick_dependants(i) + "\n";
        if (below(4) != 0) project.makefile += command;
      }
    } else {
      project.makefile += name + ":" + pick_dependants(i) + "\n";
      if (below(5) != 0) project.makefile += command;
      if (below(3) == 0)
        project.makefile += name + ":" + pick_dependants(i) + "\n";
    }
    if (below(2) == 0) project.files.emplace_back(name, 1000000000 + below(20));
  }
  for (int k = 0; k < leaves; ++k)
    project.files.emplace_back("l" + std::to_string(k), 1000000000 + below(20));
  int requested = 1 + below(3);
  for (int k = 0; k < requested; ++k)
    project.targets.push_back("t" + std::to_string(below(targets)));
  return project;
}

class SerialAndParallel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tolven-serial-parallel-" + std::to_string(getpid()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds `project` afresh with `jobs` ("" for none).
  RunResult build(const Project& project, const std::string& jobs) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "makefile", std::ios::binary) << project.makefile;
    for (const auto& [name, seconds] : project.files) {
      fs::path path = dir_ / name;
      std::ofstream(path, std::ios::binary) << "";
      struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
      utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    std::vector<std::string> words{TOLVEN_BINARY};
    if (!jobs.empty()) words.push_back(jobs);
    words.insert(words.end(), project.targets.begin(), project.targets.end());
    RunResult result = run(words);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (name[0] != '.') result.files.insert(name);
    }
    return result;
  }

  RunResult run(std::vector<std::string> words) {
    const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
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
      execve(argv[0], argv.data(), envp);
      _exit(127);
    }
    RunResult result;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    result.out = sorted_lines(read_file(out));
    result.err = read_file(err);
    return result;
  }

  fs::path dir_;
};

std::string describe(const RunResult& r) {
  std::string text = "status " + std::to_string(r.status) + "\n";
  for (const std::string& line : r.out) text += "  " + line + "\n";
  text += r.err + "files:";
  for (const std::string& file : r.files) text += " " + file;
  return text + "\n";
}

TEST_F(SerialAndParallel, RandomMakefilesComeOutTheSame) {
  for (unsigned seed = 1; seed <= SEEDS; ++seed) {
    Project project = generate(seed);
    RunResult serial = build(project, "");
    for (const char* jobs : {"-j2", "-j4"}) {
      RunResult parallel = build(project, jobs);
      ASSERT_EQ(serial, parallel)
          << "seed " << seed << " " << jobs << "\n--- makefile\n"
          << project.makefile << "--- serial\n"
          << describe(serial) << "--- parallel\n"
          << describe(parallel);
    }
  }
}

}  // namespace
