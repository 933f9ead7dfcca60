// Every manual page, rendered the way operators read it (man -l, plain text),
// against what the programs really print and log.
//
// The program lines of a page, by this rule, which the pages follow:
//   - a rendered line that holds nothing but one quoted text, ‘…’: how a page
//     sets off a line that a program prints (.Ql as the tag of an item in a
//     list of output lines or log records, or .Dl Ql as a display);
//   - in the EXAMPLES section of a program's page (sections 1 and 8), every
//     line of a display (indented further than the section's text) that is
//     not a command (one that begins with "$ ").
// A quoted text inside a sentence is part of a line, not a line, and is not
// looked for. A program line is found when it occurs within one line that the
// page's program printed (standard output or error) or logged, where every
// <placeholder> in it (text in angle brackets) matches any text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/program.h"
#include "testsupport/sleeper.h"
#include "testsupport/subprocess.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::WriteFile;

struct Page {
  std::string file;
  std::string program;  // whose output the page's lines are looked for in
  bool programPage;     // sections 1 and 8
};

const Page kPages[] = {
    {"loader.8", "loader", true},
    {"sentry.8", "sentry", true},
    {"stopper.1", "stopper", true},
    {"teskov.xml.5", "loader", false},
};

std::string Render(const std::string& page) {
  const testsupport::Outcome run = testsupport::RunProgram(
      {.argv = {MAN_PROGRAM, "-l", std::string(MAN_DIR) + "/" + page},
       // Wide enough that no line the pages quote is broken.
       .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "MANWIDTH=250"}});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return run.out;
}

std::string TrimLeft(const std::string& line) {
  return line.substr(std::min(line.find_first_not_of(' '), line.size()));
}

// The program lines of a rendered page, by the rule above.
std::vector<std::string> ProgramLines(const std::string& rendered, bool programPage) {
  const std::string open = "\u2018", close = "\u2019";
  std::vector<std::string> lines;
  std::string section;
  for (const std::string& line : SplitLines(rendered)) {
    if (!line.empty() && line[0] != ' ') {
      section = line;
      continue;
    }
    const std::string text = TrimLeft(line);
    const std::size_t indent = line.size() - text.size();
    if (text.starts_with(open) && text.ends_with(close) && text.size() > 6 &&
        text.find(open, open.size()) == std::string::npos) {
      lines.push_back(text.substr(open.size(), text.size() - open.size() - close.size()));
    } else if (programPage && section == "EXAMPLES" && indent > 5 && !text.empty() &&
               !text.starts_with("$ ")) {
      lines.push_back(text);
    }
  }
  return lines;
}

// The literal parts of a program line, in order, around its <placeholder>s.
std::vector<std::string> LiteralParts(const std::string& programLine) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < programLine.size(); ++i) {
    const std::size_t end = programLine.find('>', i);
    const std::size_t nested = programLine.find('<', i + 1);
    if (programLine[i] == '<' && end != std::string::npos && end > i + 1 &&
        (nested == std::string::npos || nested > end)) {
      parts.emplace_back();  // the placeholder matches any text
      i = end;
    } else {
      parts.back() += programLine[i];
    }
  }
  return parts;
}

// Whether the program line occurs within `printed`: its literal parts in
// order, anything in place of each placeholder.
bool OccursIn(const std::vector<std::string>& parts, const std::string& printed) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = printed.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// What the programs print and log, line by line, over runs that reach every
// kind of line they have.
class ProgramOutput {
 public:
  ProgramOutput() {
    Loader();
    Sentry();
    Stopper();
  }
  const std::vector<std::string>& Of(const std::string& program) { return lines_[program]; }

 private:
  void Add(const std::string& program, const std::string& text) {
    for (const std::string& line : SplitLines(text)) lines_[program].push_back(line);
  }
  // Runs argv with `env` (the test's own when absent), `shape` run in the child
  // before exec, and adds what it printed to `program`'s lines.
  void Run(const std::string& program, std::vector<std::string> argv,
           std::optional<std::vector<std::string>> env = std::nullopt,
           std::function<void()> shape = {}) {
    const testsupport::Outcome run = testsupport::RunProgram(
        {.argv = std::move(argv), .env = std::move(env), .beforeExec = std::move(shape)});
    Add(program, run.out);
    Add(program, run.err);
  }

  void Loader() {
    const fs::path home = root_ / "home";
    fs::create_directories(home / "config");
    WriteFile(home / "config" / "teskov.xml",
              "<TESKOV><LOG><PATH>log</PATH><LEVEL>INFO</LEVEL></LOG></TESKOV>\n");
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TESKOV_ROOT=" + home.string(),
                                          "RECORD_FILE=" + (home / "record").string()};
    const auto loader = [&](const std::vector<std::string>& runEnv,
                            std::function<void()> shape = {}) {
      Run("loader", {LOADER}, runEnv, std::move(shape));
    };
    loader(env);  // no check program: the launch error
    fs::create_directories(home / "bin");
    fs::copy_file(CHECK_PROGRAM, home / "bin" / "orvaneCheck");
    loader(env);  // launched
    // A bin/ that every account may write: the check program is refused.
    fs::permissions(home / "bin", fs::perms(0777));
    loader(env);
    fs::permissions(home / "bin", fs::perms(0755));
    loader(env, [] {  // the detached process dies before its report
      if (!testsupport::KillProcessAtSyscall(__NR_sendto)) _exit(99);
    });
    loader({"PATH=/usr/bin:/bin"});  // no home
    const std::string stripped = (root_ / "loader-stripped").string();
    EXPECT_EQ(testsupport::StripTo(LOADER, stripped), "");
    Run("loader", {stripped}, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    fs::create_directories(LogDir(home));
    for (const auto& entry : fs::directory_iterator(LogDir(home)))
      Add("loader", ReadFile(entry.path()));

    // The telephony service runs: a process whose executable path holds "orvane".
    {
      const testsupport::Sleeper service({.copyAt = home / "orvane" / "service"});
      WriteFile(home / "orvane.pid", service.id());
      loader(env);
    }
    fs::remove(home / "orvane.pid");

    fs::remove_all(home / "config");
    loader(env);  // no configuration: the report and the cause
  }
  static fs::path LogDir(const fs::path& home) { return home / "log"; }

  void Sentry() {
    Run("sentry", {SENTRY});
    // A child that crashes; the interrupt for sentry's starter goes to a shell
    // that ignores it.
    Run("sentry",
        {"/bin/sh", "-c", "trap '' INT; \"$@\"", "sh", CRASHING_SENTRY, "throw", "gone wrong"});
    // The wrapper fails: sentry cannot name its own executable.
    const int deep = testsupport::CopyToUnnameablePath(SENTRY, root_.string(), "sentry");
    ASSERT_GE(deep, 0);
    Run("sentry", {"./sentry"}, std::nullopt, [deep] {
      if (fchdir(deep) != 0) _exit(99);
    });
    close(deep);
  }

  void Stopper() {
    for (const char* argument : {"", "-h", "-x", "---x", "abc"}) {
      std::vector<std::string> argv = {STOPPER};
      if (*argument != '\0') argv.push_back(argument);
      Run("stopper", argv);
    }
    testsupport::Sleeper target;
    Run("stopper", {STOPPER, target.id()});  // interrupted
    (void)target.EndingSignal();             // reaped: its pid names no process
    // No such process any more: the page quotes this line whole, the lower-case
    // reason included.
    Run("stopper", {STOPPER, target.id()});
  }

  testsupport::TempDir dir_;  // removed with everything in it after the test
  fs::path root_ = dir_.path();
  std::map<std::string, std::vector<std::string>> lines_;
};

TEST(ManualPages, EveryQuotedProgramLineIsWhatTheProgramPrints) {
  ProgramOutput output;
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.file);
    const std::string rendered = Render(page.file);
    const std::vector<std::string> rendered_lines = SplitLines(rendered);
    ASSERT_FALSE(rendered_lines.empty());
    EXPECT_TRUE(rendered_lines.back().starts_with("teskov"))
        << "the footer names the system: " << rendered_lines.back();
    const std::vector<std::string> quoted = ProgramLines(rendered, page.programPage);
    if (page.programPage) {
      EXPECT_FALSE(quoted.empty()) << "no program line found: the rule matches nothing";
    }
    const std::vector<std::string>& printed = output.Of(page.program);
    for (const std::string& line : quoted) {
      const std::vector<std::string> parts = LiteralParts(line);
      const bool found = std::any_of(printed.begin(), printed.end(),
                                     [&](const std::string& out) { return OccursIn(parts, out); });
      EXPECT_TRUE(found) << "the page quotes a line that " << page.program
                         << " never printed: " << line;
    }
  }
}

}  // namespace
