// Runs the end-to-end cases: each case of tests/e2e/cases/*.cases is a small
// fixture (makefile, files with chosen times, arguments, environment, input)
// with the exact output, status and files that tolven must produce.
//
// Case file format (one or more cases per file):
//
//   === case_name
//   --- makefile [mtime=N|now] [mode=OCTAL] [noeol] [escaped]
//                                         the file "makefile"
//   --- file PATH [mtime=N|now] [mode=OCTAL] [noeol] [escaped]
//   --- dir PATH [mtime=N|now] [mode=OCTAL]
//   --- fifo PATH
//   --- args WORD...                      arguments split at blanks
//   --- argv                              one argument per line
//   --- env                               NAME=value per line; -NAME removes
//   --- stdin [noeol] [escaped]
//   --- unprivileged                      run as an ordinary user
//   --- one-pipe                          standard error on the pipe of the
//                                         standard output: "--- stdout" is
//                                         what both wrote, in their order
//   --- serial-order                      not run again under TOLVEN_E2E_JOBS
//                                         (its output is that of a run
//                                         without -j: order, MAKEFLAGS)
//   --- signal NAME WHEN-FILE [group|alone]   send NAME once WHEN-FILE
//                                         exists (alone: to tolven only,
//                                         also on Windows)
//   --- stdout [noeol] [escaped]          expected, exactly (default: empty)
//   --- stderr [noeol] [escaped]          expected, exactly (default: empty)
//   --- status N                          expected (default: 0)
//   --- content PATH [noeol] [escaped] [text] [json]   expected content
//                                         of a file (text: written in text
//                                         mode; json: "@CWD@" as a JSON
//                                         string holds it)
//   --- absent PATH / --- present PATH
//   --- mtime PATH == N | > N | < N
//   --- platform posix|windows            run the case on that system only
//
// A section of another kind, a word that its kind does not take, or another
// comparison fails the case.
//
// Content runs to the next line that starts with "--- " or "=== "; the
// empty lines that end a case (before "=== " or the end of the file) only
// separate cases and are not content. In
// expected texts "@CWD@" stands for the case's directory, and a line that is
// exactly "@ANY@" matches any one line. Escaped content knows \t \n \r \\ \0
// and \xHH. In the makefile and in files "@TOLVEN@" stands for the path of
// the tolven binary under test, for nested runs (`MAKE = @TOLVEN@`). tolven
// starts with its standard streams open and no other descriptor. Files get
// the time 1000000000 unless told otherwise. A time N
// is in seconds and may have a decimal fraction of up to nine digits
// (mtime=1000000000.5); files get it to the nanosecond, and "--- mtime"
// compares to the nanosecond.
//
// Another binary, another system. TOLVEN_E2E_COMMAND, when set, is the
// command (words split at blanks) that runs in place of the built tolven,
// binary included: "wine launch.exe tolven.exe" runs the cases against the
// Windows build. TOLVEN_E2E_PLATFORM=windows says that the binary is the
// Windows one; then
//   - cases marked "--- platform posix" are skipped, and those marked
//     "--- platform windows" run (they are skipped everywhere else): a case
//     that tests a POSIX-only rule carries the first mark, its Windows
//     counterpart, when there is one, the second;
//   - the environment goes to the launcher in a file (TOLVEN_E2E_ENV_FILE),
//     with TOLVEN_E2E_PATH in place of the default PATH; expected texts
//     read that PATH where they show the default one, and "@CWD@" is the
//     directory as Windows names it (Z:\tmp\...);
//   - the standard output and error are compared with each CR-LF read as
//     a line feed (text mode), and without the lines that list the
//     variables wine adds to every environment (SYSTEMROOT, SYSTEMDRIVE,
//     WINE...); file contents exactly, where a "text" file has a CR-LF for
//     each line feed of the expected content;
//   - "--- signal INT FILE" interrupts every process of the case (the
//     Ctrl-C of a console, which wine delivers for SIGINT), "--- signal
//     INT FILE alone" tolven.exe alone, "--- signal KILL FILE" kills
//     tolven.exe alone;
//     "--- signal BREAK FILE" has the launcher send a Ctrl-Break to
//     tolven's process group (TOLVEN_E2E_BREAK_WHEN); a case that the
//     launcher cannot interrupt so (exit status 125) is skipped.
// wine's services must be up before the cases start (scripts/windows-ci.sh
// keeps them up): those that a case's program starts inherit its streams.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file time to the nanosecond, as utimensat sets it and stat reports it.
struct FileTime {
  long long seconds = 0;
  long nanoseconds = 0;  // 0 to 999,999,999
  auto operator<=>(const FileTime&) const = default;
};

constexpr FileTime DEFAULT_MTIME = {1000000000, 0};
constexpr int TIMEOUT_SECONDS = 60;
constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

// ---- another binary, another system (see the top of the file)

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool windows_platform() {
  static const bool windows =
      environment_text("TOLVEN_E2E_PLATFORM") == "windows";
  return windows;
}

std::string platform_name() { return windows_platform() ? "windows" : "posix"; }

// A path of this machine as Windows programs under wine see it.
std::string windows_path(const std::string& path) {
  std::string converted = "Z:" + path;
  for (char& c : converted)
    if (c == '/') c = '\\';
  return converted;
}

// The PATH that cases get: the default one, or the Windows tools' one.
std::string default_path() {
  if (!windows_platform()) return DEFAULT_PATH;
  return environment_text("TOLVEN_E2E_PATH");
}

// An expected text as the case's system shows it.
std::string for_platform(std::string expected) {
  if (!windows_platform()) return expected;
  std::string path = default_path();
  for (std::size_t at = 0;
       (at = expected.find(DEFAULT_PATH, at)) != std::string::npos;
       at += path.size())
    expected.replace(at, std::strlen(DEFAULT_PATH), path);
  return expected;
}

// Whether `line` shows a variable that wine puts into the environment of
// every Windows program, whatever environment it was given.
bool shows_wine_variable(const std::string& line) {
  for (const char* name : {"SYSTEMROOT", "SYSTEMDRIVE", "WINE"}) {
    std::size_t length = std::strlen(name);
    if (line.compare(0, length, name) != 0) continue;
    std::size_t end = line.find_first_of(" =", length);
    if (end == std::string::npos) continue;
    std::string rest = line.substr(length, end - length);
    bool word =
        rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
        std::string::npos;
    if (word && (std::strcmp(name, "WINE") == 0 || rest.empty())) return true;
  }
  return false;
}

// The standard output or error as text mode reads it.
std::string read_as_text(const std::string& actual) {
  if (!windows_platform()) return actual;
  std::string text, line;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] == '\r' && i + 1 < actual.size() && actual[i + 1] == '\n')
      continue;
    line += actual[i];
    if (actual[i] != '\n' && i + 1 < actual.size()) continue;
    if (!shows_wine_variable(line)) text += line;
    line.clear();
  }
  return text;
}

// The expected content of a file that was written in text mode.
std::string as_text_file(const std::string& expected) {
  if (!windows_platform()) return expected;
  std::string text;
  for (char c : expected) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

// The processes of one case: wine starts every Windows process in a session
// of its own, so they are found by the mark in their environment. With a
// `program`, only those whose program file has that name.
std::vector<pid_t> marked_processes(const std::string& mark,
                                    const std::string& program = "") {
  std::vector<pid_t> found;
  std::string wanted = "TOLVEN_E2E_CASE=" + mark;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable != wanted) continue;
      std::ifstream command(entry.path() / "cmdline", std::ios::binary);
      std::string file;
      std::getline(command, file, '\0');
      std::string base = file.substr(file.find_last_of("/\\") + 1);
      // wine's own server is shared by every case.
      if (base.find("wineserver") == std::string::npos &&
          (program.empty() || base == program))
        found.push_back(static_cast<pid_t>(std::stol(name)));
      break;
    }
  }
  return found;
}

void signal_marked(const std::string& mark, int number,
                   const std::string& program = "") {
  for (pid_t process : marked_processes(mark, program)) kill(process, number);
}

struct Section {
  std::string kind;
  std::vector<std::string> words;  // the words after the kind
  std::string content;
  int line = 0;
};

struct Case {
  std::string name;
  std::string file;
  int line = 0;
  std::vector<Section> sections;
};

bool has_word(const Section& s, const std::string& word) {
  for (const std::string& w : s.words)
    if (w == word) return true;
  return false;
}

std::string option_value(const Section& s, const std::string& key) {
  for (const std::string& w : s.words)
    if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
  return {};
}

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case 'x':
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// The content of a section as the case means it.
std::string content_of(const Section& s) {
  std::string text = s.content;
  if (has_word(s, "escaped")) {
    // Escapes may stand for line ends; the section's own lines still end
    // with real ones.
    text = unescape(text);
  }
  if (has_word(s, "noeol") && !text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// Drops the empty lines at the end of the last section of a case.
void end_case(std::vector<Case>& cases) {
  if (cases.empty() || cases.back().sections.empty()) return;
  std::string& content = cases.back().sections.back().content;
  while (content.size() >= 2 &&
         content.compare(content.size() - 2, 2, "\n\n") == 0)
    content.pop_back();
  if (content == "\n") content.clear();
}

std::vector<Case> parse_case_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Case> cases;
  std::string line;
  int number = 0;
  Section* section = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("=== ", 0) == 0) {
      end_case(cases);
      cases.push_back({line.substr(4), path.filename().string(), number, {}});
      section = nullptr;
      continue;
    }
    if (cases.empty()) continue;
    if (line.rfind("--- ", 0) == 0) {
      std::vector<std::string> words = split_blanks(line.substr(4));
      Section s;
      s.kind = words.empty() ? "" : words[0];
      if (!words.empty()) words.erase(words.begin());
      s.words = words;
      s.line = number;
      cases.back().sections.push_back(s);
      section = &cases.back().sections.back();
      continue;
    }
    if (section) section->content += line + "\n";
  }
  end_case(cases);
  return cases;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reads a time written as seconds with an optional decimal fraction of up
// to nine digits ("1000000000", "1000000000.5", "-1.25").
bool parse_time(const std::string& text, FileTime& time) {
  std::size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
  std::size_t dot = text.find('.');
  std::string whole =
      text.substr(at, dot == std::string::npos ? dot : dot - at);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  const char* digits = "0123456789";
  if (whole.empty() || whole.size() > 18 ||
      whole.find_first_not_of(digits) != std::string::npos)
    return false;
  if (dot != std::string::npos &&
      (fraction.empty() || fraction.size() > 9 ||
       fraction.find_first_not_of(digits) != std::string::npos))
    return false;
  fraction.resize(9, '0');
  time.seconds = std::stoll(whole);
  time.nanoseconds = std::stol(fraction);
  if (at == 1) {
    // -1.25 is 1.25 seconds before the epoch: second -2, plus 0.75.
    time.seconds = -time.seconds;
    if (time.nanoseconds > 0) {
      time.seconds -= 1;
      time.nanoseconds = 1000000000 - time.nanoseconds;
    }
  }
  return true;
}

FileTime time_option(const Section& s) {
  FileTime time = DEFAULT_MTIME;
  std::string text = option_value(s, "mtime");
  if (!text.empty()) parse_time(text, time);
  return time;
}

// The time as parse_time reads it.
std::string time_text(const FileTime& time) {
  if (time.nanoseconds == 0) return std::to_string(time.seconds);
  bool before_epoch = time.seconds < 0;
  long long whole = before_epoch ? -(time.seconds + 1) : time.seconds;
  long nanoseconds =
      before_epoch ? 1000000000 - time.nanoseconds : time.nanoseconds;
  std::string fraction = std::to_string(nanoseconds);
  fraction.insert(0, 9 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return (before_epoch ? "-" : "") + std::to_string(whole) + "." + fraction;
}

void set_mtime(const fs::path& path, const FileTime& time) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(time.seconds);
  times[0].tv_nsec = time.nanoseconds;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int signal_number(const std::string& name) {
  static const std::map<std::string, int> known = {{"INT", SIGINT},
                                                   {"TERM", SIGTERM},
                                                   {"HUP", SIGHUP},
                                                   {"QUIT", SIGQUIT},
                                                   {"KILL", SIGKILL}};
  auto found = known.find(name);
  return found == known.end() ? 0 : found->second;
}

// What a section may hold after its kind: so many positional words, then
// only the listed options ("key=" takes a value). A misspelt kind, option or
// comparison fails the case instead of switching a part of it off.
struct SectionShape {
  std::size_t positional;
  std::vector<std::string> options;
  bool any_words = false;  // "args": the words are tolven's
};

const std::map<std::string, SectionShape>& section_shapes() {
  static const std::map<std::string, SectionShape> shapes = {
      {"makefile", {0, {"mtime=", "mode=", "noeol", "escaped"}}},
      {"file", {1, {"mtime=", "mode=", "noeol", "escaped"}}},
      {"dir", {1, {"mtime=", "mode="}}},
      {"fifo", {1, {}}},
      {"args", {0, {}, true}},
      {"argv", {0, {}}},
      {"env", {0, {}}},
      {"stdin", {0, {"noeol", "escaped"}}},
      {"unprivileged", {0, {}}},
      {"serial-order", {0, {}}},
      {"one-pipe", {0, {}}},
      {"platform", {1, {}}},
      {"signal", {2, {"group", "alone"}}},
      {"stdout", {0, {"noeol", "escaped"}}},
      {"stderr", {0, {"noeol", "escaped"}}},
      {"status", {1, {}}},
      {"content", {1, {"noeol", "escaped", "text", "json"}}},
      {"absent", {1, {}}},
      {"present", {1, {}}},
      {"mtime", {3, {}}},
  };
  return shapes;
}

bool is_integer(const std::string& text) {
  std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > digits &&
         text.find_first_not_of("0123456789", digits) == std::string::npos;
}

bool is_octal(const std::string& text) {
  return !text.empty() &&
         text.find_first_not_of("01234567") == std::string::npos;
}

// What is wrong with a section's words, or "" when nothing is.
std::string section_error(const Section& s) {
  auto shape = section_shapes().find(s.kind);
  if (shape == section_shapes().end())
    return "unknown section kind \"" + s.kind + "\"";
  const SectionShape& expected = shape->second;
  if (s.words.size() < expected.positional)
    return "\"--- " + s.kind + "\" needs " +
           std::to_string(expected.positional) + " word(s)";
  if (expected.any_words) return {};
  for (std::size_t i = expected.positional; i < s.words.size(); ++i) {
    const std::string& word = s.words[i];
    std::size_t eq = word.find('=');
    std::string key = eq == std::string::npos ? word : word.substr(0, eq + 1);
    if (std::find(expected.options.begin(), expected.options.end(), key) ==
        expected.options.end())
      return "unknown word \"" + word + "\" in \"--- " + s.kind + "\"";
    std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (key == "mode=" && !is_octal(value))
      return "mode is not octal: \"" + value + "\"";
    FileTime ignored;
    if (key == "mtime=" && value != "now" && !parse_time(value, ignored))
      return "bad time \"" + value + "\"";
  }
  if (s.kind == "status" && !is_integer(s.words[0]))
    return "status is no number: \"" + s.words[0] + "\"";
  if (s.kind == "signal" && s.words[0] != "BREAK" &&
      signal_number(s.words[0]) == 0)
    return "unknown signal \"" + s.words[0] + "\"";
  if (s.kind == "mtime") {
    const std::string& op = s.words[1];
    if (op != "==" && op != ">" && op != "<")
      return "unknown comparison \"" + op + "\" (==, > or <)";
    FileTime ignored;
    if (!parse_time(s.words[2], ignored))
      return "bad time \"" + s.words[2] + "\"";
  }
  return {};
}

// `text` as it stands inside a JSON string: Windows' backslashes doubled.
std::string json_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Expected text against actual: "@CWD@" is the directory, "@ANY@" lines
// match any line.
bool matches(std::string expected, const std::string& actual,
             const std::string& cwd) {
  expected = for_platform(expected);
  for (std::size_t at; (at = expected.find("@CWD@")) != std::string::npos;)
    expected.replace(at, 5, cwd);
  if (expected.find("@ANY@") == std::string::npos) return expected == actual;
  std::istringstream e(expected), a(actual);
  std::string el, al;
  for (;;) {
    bool more_e = static_cast<bool>(std::getline(e, el));
    bool more_a = static_cast<bool>(std::getline(a, al));
    if (!more_e || !more_a)
      return more_e == more_a && (expected.back() == '\n') ==
                                     (actual.empty() || actual.back() == '\n');
    if (el != "@ANY@" && el != al) return false;
  }
}

struct RunResult {
  std::string out, err;
  int status = -1;
  bool timed_out = false;
};

void make_tree_removable(const fs::path& root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
  }
}

void chown_tree(const fs::path& root, uid_t user, gid_t group) {
  if (lchown(root.c_str(), user, group) != 0) return;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (lchown(it->path().c_str(), user, group) != 0) return;
}

// The binary as the ordinary user of an unprivileged case can start it. The
// build tree may lie under a directory that only its owner can enter (a
// checkout in a 0700 temporary directory), so such a run gets a copy of the
// binary in a directory of its own that every user can enter, made once per
// runner process and removed when the process ends.
class ReachableBinary {
 public:
  ReachableBinary() {
    char pattern[] = "/tmp/tolven-e2e-bin-XXXXXX";
    char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    chmod(dir_.c_str(), 0755);
    path_ = dir_ / "tolven";
    fs::copy_file(TOLVEN_BINARY, path_);
    chmod(path_.c_str(), 0755);
  }
  ~ReachableBinary() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  ReachableBinary(const ReachableBinary&) = delete;
  ReachableBinary& operator=(const ReachableBinary&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path dir_, path_;
};

const std::string& unprivileged_binary() {
  static const ReachableBinary copy;
  static const std::string path = copy.path().string();
  return path;
}

class CaseRun {
 public:
  explicit CaseRun(const Case& c) : case_(c) {
    char pattern[] = "/tmp/tolven-e2e-XXXXXX";
    char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    root_ = made;
    dir_ = root_ / "work";
    fs::create_directory(dir_);
    chmod(root_.c_str(), 0755);
  }
  ~CaseRun() {
    if (std::getenv("TOLVEN_E2E_KEEP")) return;
    make_tree_removable(root_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void run() {
    for (const Section& s : case_.sections) {
      std::string error = section_error(s);
      if (!error.empty())
        ADD_FAILURE() << case_.file << ":" << s.line << ": " << error;
    }
    if (::testing::Test::HasFailure()) return;
    for (const Section& s : case_.sections)
      if (s.kind == "platform" && s.words.at(0) != platform_name())
        GTEST_SKIP() << "a case for " << s.words.at(0) << " only";
    prepare_files();
    RunResult result = execute();
    if (windows_platform() && result.status == 125 && breaks())
      GTEST_SKIP() << "the launcher cannot send a Ctrl-Break here: "
                   << result.err;
    check(result);
  }

 private:
  void prepare_files() {
    for (const Section& s : case_.sections)
      if (s.kind == "unprivileged") unprivileged_ = true;
    for (const Section& s : case_.sections) {
      if (s.kind == "makefile" || s.kind == "file") {
        fs::path path =
            dir_ / (s.kind == "makefile" ? "makefile" : s.words.at(0));
        write_file(path, with_binary_path(content_of(s)));
        std::string mode = option_value(s, "mode");
        if (!mode.empty()) chmod(path.c_str(), std::stoi(mode, nullptr, 8));
        if (option_value(s, "mtime") != "now") set_mtime(path, time_option(s));
      } else if (s.kind == "dir") {
        fs::path path = dir_ / s.words.at(0);
        fs::create_directories(path);
        if (option_value(s, "mtime") != "now") set_mtime(path, time_option(s));
        std::string mode = option_value(s, "mode");
        if (!mode.empty()) chmod(path.c_str(), std::stoi(mode, nullptr, 8));
      } else if (s.kind == "fifo") {
        fs::path path = dir_ / s.words.at(0);
        mkfifo(path.c_str(), 0644);
        set_mtime(path, DEFAULT_MTIME);
      } else if (s.kind == "serial-order") {
        serial_order_ = true;
      }
    }
    if (drops_privileges()) chown_tree(root_, 65534, 65534);
  }

  // "@TOLVEN@" replaced by the binary that the case runs.
  std::string with_binary_path(std::string text) const {
    const std::string binary =
        drops_privileges() ? unprivileged_binary() : TOLVEN_BINARY;
    for (std::size_t at; (at = text.find("@TOLVEN@")) != std::string::npos;)
      text.replace(at, 8, binary);
    return text;
  }

  // Whether the case runs tolven as another user than the runner's own.
  bool drops_privileges() const { return unprivileged_ && geteuid() == 0; }

  std::vector<std::string> arguments() const {
    std::vector<std::string> args = {drops_privileges() ? unprivileged_binary()
                                                        : TOLVEN_BINARY};
    std::string command = environment_text("TOLVEN_E2E_COMMAND");
    if (!command.empty()) args = split_blanks(command);
    // The whole suite can run again with parallel jobs (TOLVEN_E2E_JOBS=4):
    // the cases whose output order is not that of one job at a time are
    // marked "--- serial-order".
    if (const char* jobs = std::getenv("TOLVEN_E2E_JOBS");
        jobs && !serial_order_)
      args.push_back(std::string("-j") + jobs);
    for (const Section& s : case_.sections) {
      if (s.kind == "args")
        args.insert(args.end(), s.words.begin(), s.words.end());
      if (s.kind == "argv") {
        std::istringstream in(s.content);
        for (std::string line; std::getline(in, line);) args.push_back(line);
      }
    }
    return args;
  }

  std::vector<std::string> environment() const {
    std::map<std::string, std::string> env = {
        {"PATH", default_path()}, {"TZ", "UTC"}, {"LC_ALL", "C"}};
    std::vector<std::string> order = {"PATH", "TZ", "LC_ALL"};
    for (const Section& s : case_.sections) {
      if (s.kind != "env") continue;
      std::istringstream in(s.content);
      for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] == '-') {
          env.erase(line.substr(1));
          continue;
        }
        std::size_t eq = line.find('=');
        std::string name = eq == std::string::npos ? line : line.substr(0, eq);
        if (!env.count(name)) order.push_back(name);
        env[name] = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (eq == std::string::npos) raw_entries_.push_back(line);
      }
    }
    std::vector<std::string> entries;
    for (const std::string& name : order) {
      if (!env.count(name)) continue;
      bool raw = false;
      for (const std::string& r : raw_entries_) raw = raw || r == name;
      entries.push_back(raw ? name : name + "=" + env[name]);
    }
    return entries;
  }

  bool one_pipe() const {
    for (const Section& s : case_.sections)
      if (s.kind == "one-pipe") return true;
    return false;
  }

  bool breaks() const {
    for (const Section& s : case_.sections)
      if (s.kind == "signal" && s.words.at(0) == "BREAK") return true;
    return false;
  }

  // For the Windows binary: the case's environment goes into a file that
  // the launcher makes the whole environment of tolven; the launcher itself
  // runs in the runner's environment (wine needs its own variables).
  std::vector<std::string> launch_environment(
      const std::vector<std::string>& case_environment) const {
    fs::path file = root_ / "environment";
    std::string text;
    for (const std::string& entry : case_environment) text += entry + "\n";
    write_file(file, text);
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry)
      if (std::strncmp(*entry, "TOLVEN_E2E_", 11) != 0)
        entries.push_back(*entry);
    entries.push_back("TOLVEN_E2E_ENV_FILE=" + windows_path(file.string()));
    entries.push_back("TOLVEN_E2E_CASE=" + root_.string());
    for (const Section& s : case_.sections)
      if (s.kind == "signal" && s.words.at(0) == "BREAK")
        entries.push_back("TOLVEN_E2E_BREAK_WHEN=" +
                          windows_path((dir_ / s.words.at(1)).string()));
    return entries;
  }

  // Sends the case's signal; true once it is sent.
  bool send_signal(const Section& s, pid_t child) const {
    if (!fs::exists(dir_ / s.words.at(1))) return false;
    const std::string& name = s.words.at(0);
    if (windows_platform()) {
      // A Ctrl-C reaches every process of the console; a Ctrl-Break is the
      // launcher's to send; KILL ends tolven.exe alone.
      if (name == "INT")
        signal_marked(root_.string(), SIGINT,
                      has_word(s, "alone") ? "tolven.exe" : "");
      if (name == "KILL") signal_marked(root_.string(), SIGKILL, "tolven.exe");
      return true;
    }
    kill(has_word(s, "group") ? -child : child, signal_number(name));
    return true;
  }

  RunResult execute() {
    std::string input;
    bool has_input = false;
    const Section* signal_section = nullptr;
    for (const Section& s : case_.sections) {
      if (s.kind == "stdin") {
        input = content_of(s);
        has_input = true;
      }
      if (s.kind == "signal") signal_section = &s;
    }
    fs::path input_path = root_ / "stdin";
    write_file(input_path, input);

    std::vector<std::string> args = arguments();
    std::vector<std::string> env = environment();
    if (windows_platform()) env = launch_environment(env);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
      throw std::runtime_error("pipe failed");
    pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int in = open(has_input ? input_path.c_str() : "/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out_pipe[1], 1);
      dup2(one_pipe() ? out_pipe[1] : err_pipe[1], 2);
      // Nothing else of the runner's leaks into the case: the descriptors
      // that a jobserver case names must be closed unless tolven opens them.
      for (int descriptor = 3; descriptor < 1024; ++descriptor)
        close(descriptor);
      if (drops_privileges()) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
      }
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    setpgid(child, child);
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(TIMEOUT_SECONDS);
    bool signalled = false;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0) {
      if (signal_section && !signalled)
        signalled = send_signal(*signal_section, child);
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-child, SIGKILL);
        if (windows_platform()) signal_marked(root_.string(), SIGKILL);
        result.timed_out = true;
        break;
      }
      if (poll(fds, 2, 20) < 0) continue;
      for (struct pollfd& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        ssize_t got = read(p.fd, buffer, sizeof buffer);
        if (got <= 0) {
          close(p.fd);
          p.fd = -1;
          --open_streams;
          continue;
        }
        (p.fd == out_pipe[0] ? result.out : result.err).append(buffer, got);
      }
    }
    for (struct pollfd& p : fds)
      if (p.fd >= 0) close(p.fd);
    int status = 0;
    waitpid(child, &status, 0);
    // Whatever the case started in its group goes with it.
    kill(-child, SIGKILL);
    if (windows_platform()) signal_marked(root_.string(), SIGKILL);
    result.status =
        WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
  }

  void check(const RunResult& result) {
    std::string where = case_.file + ":" + std::to_string(case_.line);
    std::string cwd =
        windows_platform() ? windows_path(dir_.string()) : dir_.string();
    ASSERT_FALSE(result.timed_out) << where << ": timed out";
    std::string expected_out, expected_err;
    int expected_status = 0;
    for (const Section& s : case_.sections) {
      if (s.kind == "stdout") expected_out = content_of(s);
      if (s.kind == "stderr") expected_err = content_of(s);
      if (s.kind == "status") expected_status = std::stoi(s.words.at(0));
    }
    EXPECT_TRUE(matches(expected_out, read_as_text(result.out), cwd))
        << where << ": standard output\n--- expected\n"
        << expected_out << "--- actual\n"
        << result.out;
    EXPECT_TRUE(matches(expected_err, read_as_text(result.err), cwd))
        << where << ": standard error\n--- expected\n"
        << expected_err << "--- actual\n"
        << result.err;
    EXPECT_EQ(expected_status, result.status) << where << ": exit status";
    for (const Section& s : case_.sections) check_file(s, where, cwd);
  }

  void check_file(const Section& s, const std::string& where,
                  const std::string& cwd) {
    if (s.kind == "content") {
      fs::path path = dir_ / s.words.at(0);
      EXPECT_TRUE(fs::exists(path)) << where << ": " << path << " missing";
      std::string actual = read_file(path);
      std::string expected = content_of(s);
      if (has_word(s, "text")) expected = as_text_file(expected);
      EXPECT_TRUE(
          matches(expected, actual, has_word(s, "json") ? json_text(cwd) : cwd))
          << where << ": content of " << s.words.at(0) << "\n--- expected\n"
          << expected << "--- actual\n"
          << actual;
    } else if (s.kind == "absent") {
      struct stat st;
      EXPECT_NE(0, lstat((dir_ / s.words.at(0)).c_str(), &st))
          << where << ": " << s.words.at(0) << " should not exist";
    } else if (s.kind == "present") {
      EXPECT_TRUE(fs::exists(dir_ / s.words.at(0)))
          << where << ": " << s.words.at(0) << " should exist";
    } else if (s.kind == "mtime") {
      struct stat st;
      std::string path = s.words.at(0);
      ASSERT_EQ(0, stat((dir_ / path).c_str(), &st)) << where << ": " << path;
      FileTime expected;
      parse_time(s.words.at(2), expected);
      const std::string& op = s.words.at(1);
      FileTime actual = {static_cast<long long>(st.st_mtim.tv_sec),
                         static_cast<long>(st.st_mtim.tv_nsec)};
      bool holds = op == "=="  ? actual == expected
                   : op == ">" ? actual > expected
                               : actual < expected;
      EXPECT_TRUE(holds) << where << ": mtime of " << path << " is "
                         << time_text(actual) << ", expected " << op << " "
                         << time_text(expected);
    }
  }

  const Case& case_;
  fs::path root_, dir_;
  bool unprivileged_ = false;
  bool serial_order_ = false;
  mutable std::vector<std::string> raw_entries_;
};

std::string test_name(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

void register_cases() {
  std::vector<fs::path> files;
  // TOLVEN_E2E_CASES_DIR names another directory of cases (the runner's own
  // check of the cases it must reject).
  const char* other = std::getenv("TOLVEN_E2E_CASES_DIR");
  for (const auto& entry :
       fs::directory_iterator(other ? other : E2E_CASES_DIR))
    if (entry.path().extension() == ".cases") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::string suite = test_name(file.stem().string());
    for (Case& c : parse_case_file(file)) {
      auto shared = std::make_shared<Case>(std::move(c));
      testing::RegisterTest(
          suite.c_str(), test_name(shared->name).c_str(), nullptr, nullptr,
          shared->file.c_str(), shared->line, [shared]() -> testing::Test* {
            struct CaseTest : testing::Test {
              std::shared_ptr<Case> c;
              explicit CaseTest(std::shared_ptr<Case> c) : c(std::move(c)) {}
              void TestBody() override { CaseRun(*c).run(); }
            };
            return new CaseTest(shared);
          });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  register_cases();
  return RUN_ALL_TESTS();
}
