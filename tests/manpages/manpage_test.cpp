// Every manual page, rendered the way operators read it (man -l, plain text),
// against what the programs really print and log.
//
// The program lines of a page, by this rule, which the pages follow:
//   - a rendered line that holds nothing but one quoted text, ‘…’: how a page
//     sets off a line that a program prints (.Ql as the tag of an item in a
//     list of output lines or log records, or .Dl Ql as a display);
//   - in the EXAMPLES section of a program's page (sections 1 and 8), every
//     line of a display (indented further than the section's text) that is
//     not a command (one that begins with "$ ");
//   - in the subsections "Output lines" and "Log records" of a program's page,
//     every quoted text, also inside a sentence: there a quote is always a
//     part of a line that the program prints (a reason, a message, a cause),
//     and what is no program text is written without quotes.
// Elsewhere a quoted text inside a sentence is part of a line, not a line,
// and is not looked for. A program line is found when it occurs within one
// line that the page's program printed (standard output or error) or logged,
// where every <placeholder> in it (text in angle brackets) matches any text.
// The section 7 page is looked for in what any of the programs printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

// The program of a page that may quote any of them.
constexpr const char* kAnyProgram = "*";

struct Page {
  std::string file;
  std::string program;  // whose output the page's lines are looked for in
  bool programPage;     // sections 1 and 8
};

const Page kPages[] = {
    {"loader.8", "loader", true},     {"sentry.8", "sentry", true},
    {"stopper.1", "stopper", true},   {"teskov.xml.5", "loader", false},
    {"teskov.7", kAnyProgram, false},
};

std::string Render(const std::string& page) {
  const testsupport::Outcome run = testsupport::RunProgram(
      {.argv = {MAN_PROGRAM, "-l", std::string(MAN_DIR) + "/" + page},
       // Wide enough that no line the pages quote is broken.
       // No hyphenation: a word of a quoted text is never broken.
       .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "MANWIDTH=250",
                                       "MANROFFOPT=-rHY=0"}});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return run.out;
}

std::string TrimLeft(const std::string& line) {
  return line.substr(std::min(line.find_first_not_of(' '), line.size()));
}

const std::string kOpenQuote = "\u2018", kCloseQuote = "\u2019";

// Every quoted text in `text`, in order.
std::vector<std::string> QuotedTexts(const std::string& text) {
  std::vector<std::string> quoted;
  for (std::size_t at = text.find(kOpenQuote); at != std::string::npos;
       at = text.find(kOpenQuote, at)) {
    const std::size_t begin = at + kOpenQuote.size();
    const std::size_t end = text.find(kCloseQuote, begin);
    if (end == std::string::npos) break;
    quoted.push_back(text.substr(begin, end - begin));
    at = end + kCloseQuote.size();
  }
  return quoted;
}

// The program lines of a rendered page, by the rule above.
std::vector<std::string> ProgramLines(const std::string& rendered, bool programPage) {
  const std::string& open = kOpenQuote;
  const std::string& close = kCloseQuote;
  std::vector<std::string> lines;
  std::string section;
  std::string subsection;
  std::string outputText;  // the rendered text of the output subsections, joined
  for (const std::string& line : SplitLines(rendered)) {
    if (!line.empty() && line[0] != ' ') {
      section = line;
      subsection.clear();
      continue;
    }
    const std::string text = TrimLeft(line);
    const std::size_t indent = line.size() - text.size();
    if (indent == 3 && !text.empty()) {  // a subsection's heading
      subsection = text;
      continue;
    }
    if (programPage && (subsection == "Output lines" || subsection == "Log records")) {
      outputText += " " + text;
    }
    if (text.starts_with(open) && text.ends_with(close) && text.size() > 6 &&
        text.find(open, open.size()) == std::string::npos) {
      lines.push_back(text.substr(open.size(), text.size() - open.size() - close.size()));
    } else if (programPage && section == "EXAMPLES" && indent > 5 && !text.empty() &&
               !text.starts_with("$ ")) {
      lines.push_back(text);
    }
  }
  for (std::string& quoted : QuotedTexts(outputText)) lines.push_back(std::move(quoted));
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
  const std::vector<std::string>& Of(const std::string& program) {
    if (program != kAnyProgram) return lines_[program];
    std::vector<std::string>& any = lines_[kAnyProgram];
    for (const char* one : {"loader", "sentry", "stopper"})
      any.insert(any.end(), lines_[one].begin(), lines_[one].end());
    return any;
  }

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
    const std::string config = "<TESKOV><LOG><PATH>log</PATH><LEVEL>INFO</LEVEL></LOG></TESKOV>\n";
    WriteFile(home / "config" / "teskov.xml", config);
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TESKOV_ROOT=" + home.string(),
                                          "RECORD_FILE=" + (home / "record").string()};
    const auto loader = [&](const std::vector<std::string>& runEnv,
                            std::function<void()> shape = {}) {
      Run("loader", {LOADER}, runEnv, std::move(shape));
    };
    // Under a service manager: the error stream is the journal's stream, which
    // JOURNAL_STREAM names by device and inode.
    const auto underJournal = [&](const std::vector<std::string>& runEnv,
                                  std::function<void()> shape = {}) {
      Run("loader",
          {"/bin/sh", "-c",
           "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && export JOURNAL_STREAM && "
           "exec \"$0\"",
           LOADER},
          runEnv, std::move(shape));
    };
    // The detach or the launch fails at a chosen step.
    const auto failing = [&](long syscall, int err) {
      loader(env, [syscall, err] {
        if (!testsupport::FailSyscall(syscall, err)) _exit(99);
      });
    };
    const auto killDetachedBeforeItsReport = [] {
      if (!testsupport::KillProcessAtSyscall(__NR_sendto)) _exit(99);
    };

    Run("loader", {LOADER, "--help"});
    Run("loader", {LOADER, "--version"});
    for (const char* refused : {"-x", "foo", "--check=1", "---x"}) Run("loader", {LOADER, refused});
    Run("loader", {LOADER, "-t", "-h"});
    Run("loader", {LOADER, "--check"}, env);  // no check program: a start would fail
    loader(env);                              // no check program: the launch error
    underJournal(env);                        // the same, under a service manager
    fs::create_directories(home / "bin");
    const fs::path check = home / "bin" / "orvaneCheck";
    fs::copy_file(CHECK_PROGRAM, check);
    fs::permissions(check, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    loader(env);  // not executable
    fs::permissions(check, fs::perms::owner_exec, fs::perm_options::add);
    Run("loader", {LOADER, "--check"}, env);  // a start would go ahead
    loader(env);                              // launched
    // A bin/ that every account may write: the check program is refused.
    fs::permissions(home / "bin", fs::perms(0777));
    loader(env);
    fs::permissions(home / "bin", fs::perms(0755));
    // What the check program runs with: an interpreter or a preloaded library
    // in a directory that every account may write, and a malformed program.
    const fs::path open = home / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms(0777));
    const std::string program = ReadFile(check);
    WriteFile(check, "#!" + (open / "interp").string() + "\n");
    loader(env);
    std::vector<std::string> preloadEnv = env;
    preloadEnv.push_back("LD_PRELOAD=" + (open / "x.so").string());
    WriteFile(check, program);
    loader(preloadEnv);
    WriteFile(check, std::string("\x7f"
                                 "ELF\x02\x01\x01") +
                         std::string(100, '\xff'));
    loader(env);
    WriteFile(check, program);
    fs::remove_all(open);
    loader(env, killDetachedBeforeItsReport);
    underJournal(env, killDetachedBeforeItsReport);
    // The wait for the outcome runs out: with its time passing at once.
    // LD_PRELOAD splits its list at blanks and colons, and the build may lie
    // in a path with a blank: the library is named relative to its own
    // directory, which the loader starts in. The check program inherits the
    // preload, so the library is judged with it: it is copied where only
    // this test's account can change it, wherever the build lies.
    const fs::path fastclock = root_ / "fastclock" / fs::path(FASTCLOCK).filename();
    fs::create_directories(fastclock.parent_path());
    fs::copy_file(FASTCLOCK, fastclock, fs::copy_options::overwrite_existing);
    std::vector<std::string> fastEnv = env;
    fastEnv.push_back("LD_PRELOAD=./" + fastclock.filename().string());
    fastEnv.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    const std::string fastclockDir = fastclock.parent_path().string();
    loader(fastEnv, [&fastclockDir] {
      if (::chdir(fastclockDir.c_str()) != 0) _exit(99);
    });
    failing(__NR_socketpair, EMFILE);
    failing(__NR_clone, EAGAIN);  // the fork
    failing(__NR_setsid, EPERM);
    loader({"PATH=/usr/bin:/bin"});  // no home
    underJournal({"PATH=/usr/bin:/bin"});
    const std::string stripped = (root_ / "loader-stripped").string();
    EXPECT_EQ(testsupport::StripTo(LOADER, stripped), "");
    Run("loader", {stripped}, std::vector<std::string>{"PATH=/usr/bin:/bin"});

    // The telephony service runs: a process whose executable path holds "orvane".
    {
      const testsupport::Sleeper service({.copyAt = home / "orvane" / "service"});
      WriteFile(home / "orvane.pid", service.id());
      loader(env);
      underJournal(env);
    }
    fs::remove(home / "orvane.pid");

    // The configuration: empty (read, nothing in it), malformed, absent.
    WriteFile(home / "config" / "teskov.xml", "");
    loader(env);
    WriteFile(home / "config" / "teskov.xml", "<TESKOV><LOG>");
    loader(env);
    fs::remove_all(home / "config");
    loader(env);  // no configuration: the report and the cause
    underJournal(env);

    // The log directory cannot be made: a file stands in its way.
    fs::create_directories(home / "config");
    WriteFile(home / "config" / "teskov.xml",
              "<TESKOV><LOG><PATH>blocked/log</PATH><LEVEL>INFO</LEVEL></LOG></TESKOV>\n");
    WriteFile(home / "blocked", "");
    loader(env);
    Run("loader", {LOADER, "--check"}, env);  // a warning: the start goes on without a log

    fs::create_directories(LogDir(home));
    for (const auto& entry : fs::directory_iterator(LogDir(home)))
      Add("loader", ReadFile(entry.path()));
  }
  static fs::path LogDir(const fs::path& home) { return home / "log"; }

  void Sentry() {
    Run("sentry", {SENTRY});
    Run("sentry", {SENTRY, "--version"});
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
    for (const char* argument :
         {"", "-h", "-x", "---x", "abc", "0", "2147483648", "1", "--version"}) {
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
