/*
 * Runs argument lists through the flag parser and checks what comes back. A table of cases goes
 * through Parse one row at a time, which classifies a command line by its first argument and stops
 * there. SplitOptions is then checked on longer lists, where it collects options until an operand,
 * "--" or bad syntax ends them. The last tests feed parsed results into the text and exit status
 * functions, so they depend on the outcomes that the table pins down.
 */
#include "flagparse/flagparse.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace flagparse {
namespace {

using Args = std::vector<std::string>;

// The views borrow the strings in args only for the length of the call. Tests pass temporary lists
// and read the result after those are gone, so the result has to hold its own strings.
Result ParseArgs(const Args& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return Parse(std::span<const std::string_view>(views));
}

// One row: arguments after the program name, expected outcome, expected
// option text, expected remaining arguments.
struct Row {
  Args args;
  Outcome outcome;
  // For an undefined option this is the bare name, so "--x=a=b" gives "x". For bad syntax it is
  // the whole argument, so "---x" stays "---x". For the other outcomes it is empty.
  std::string option;
  // Filled only for kArgs. After "-h", a following "42" is not reported.
  Args rest;
};

std::string Describe(const Args& args) {
  std::string out = "[";
  // The separator is added together with the opening quote, so {"42", "-x"} reads ["42", "-x"]. An
  // empty list reads [] and a single empty argument reads [""], which keeps those two rows apart
  // in a failure message.
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", \"" : "\"") + args[i] + "\"";
  return out + "]";
}

const std::vector<Row>& Table() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Row> rows = {
      // No arguments, plain arguments.
      {{}, Outcome::kArgs, "", {}},
      {{"42"}, Outcome::kArgs, "", {"42"}},
      {{"42", "77"}, Outcome::kArgs, "", {"42", "77"}},
      {{"42", "-x", "--", "-h"}, Outcome::kArgs, "", {"42", "-x", "--", "-h"}},
      {{"abc"}, Outcome::kArgs, "", {"abc"}},
      {{""}, Outcome::kArgs, "", {""}},
      {{"", "-x"}, Outcome::kArgs, "", {"", "-x"}},
      {{" -x"}, Outcome::kArgs, "", {" -x"}},
      // "-" alone is not an option.
      {{"-"}, Outcome::kArgs, "", {"-"}},
      {{"-", "-x"}, Outcome::kArgs, "", {"-", "-x"}},
      // "--" ends the options and is dropped (only the first one).
      {{"--"}, Outcome::kArgs, "", {}},
      {{"--", "42"}, Outcome::kArgs, "", {"42"}},
      {{"--", "-1"}, Outcome::kArgs, "", {"-1"}},
      {{"--", "--"}, Outcome::kArgs, "", {"--"}},
      {{"--", "-h"}, Outcome::kArgs, "", {"-h"}},
      {{"--", "---x"}, Outcome::kArgs, "", {"---x"}},
      // Help: h and help, one or two dashes, with or without a value.
      {{"-h"}, Outcome::kHelp, "", {}},
      {{"--h"}, Outcome::kHelp, "", {}},
      {{"-help"}, Outcome::kHelp, "", {}},
      {{"--help"}, Outcome::kHelp, "", {}},
      {{"-h=1"}, Outcome::kHelp, "", {}},
      {{"-h="}, Outcome::kHelp, "", {}},
      {{"--help=yes=no"}, Outcome::kHelp, "", {}},
      {{"-h", "42"}, Outcome::kHelp, "", {}},
      {{"-h", "-x"}, Outcome::kHelp, "", {}},
      {{"-h", "---"}, Outcome::kHelp, "", {}},
      // Version: one or two dashes, with or without a value; first come, first served.
      {{"--version"}, Outcome::kVersion, "", {}},
      {{"-version"}, Outcome::kVersion, "", {}},
      {{"--version=x"}, Outcome::kVersion, "", {}},
      {{"--version", "-h"}, Outcome::kVersion, "", {}},
      {{"-h", "--version"}, Outcome::kHelp, "", {}},
      {{"--", "--version"}, Outcome::kArgs, "", {"--version"}},
      {{"-v"}, Outcome::kUndefined, "v", {}},
      {{"--versions"}, Outcome::kUndefined, "versions", {}},
      // Not help: other spellings are undefined options.
      {{"-H"}, Outcome::kUndefined, "H", {}},
      {{"-hh"}, Outcome::kUndefined, "hh", {}},
      {{"-helpme"}, Outcome::kUndefined, "helpme", {}},
      {{"-h1"}, Outcome::kUndefined, "h1", {}},
      // Undefined options: the name without dashes and without "=value".
      {{"-5"}, Outcome::kUndefined, "5", {}},
      {{"-1"}, Outcome::kUndefined, "1", {}},
      {{"-0"}, Outcome::kUndefined, "0", {}},
      {{"--5"}, Outcome::kUndefined, "5", {}},
      {{"-x"}, Outcome::kUndefined, "x", {}},
      {{"--verbose"}, Outcome::kUndefined, "verbose", {}},
      {{"-x=1"}, Outcome::kUndefined, "x", {}},
      {{"--x=a=b"}, Outcome::kUndefined, "x", {}},
      {{"-x="}, Outcome::kUndefined, "x", {}},
      {{"-x", "-h"}, Outcome::kUndefined, "x", {}},
      {{"- "}, Outcome::kUndefined, " ", {}},
      {{"-a b"}, Outcome::kUndefined, "a b", {}},
      {{"-x-"}, Outcome::kUndefined, "x-", {}},
      {{"-사용"}, Outcome::kUndefined, "사용", {}},
      // Bad syntax: three or more dashes, or a name that begins with '='.
      {{"---"}, Outcome::kBadSyntax, "---", {}},
      {{"---x"}, Outcome::kBadSyntax, "---x", {}},
      {{"----help"}, Outcome::kBadSyntax, "----help", {}},
      {{"---h"}, Outcome::kBadSyntax, "---h", {}},
      {{"-="}, Outcome::kBadSyntax, "-=", {}},
      {{"-=x"}, Outcome::kBadSyntax, "-=x", {}},
      {{"--="}, Outcome::kBadSyntax, "--=", {}},
      {{"--=h"}, Outcome::kBadSyntax, "--=h", {}},
      {{"---", "-h"}, Outcome::kBadSyntax, "---", {}},
  };
  return rows;
}

TEST(FlagparseParse, Table) {
  for (const Row& row : Table()) {
    // Names the row in any failure below. The checks are EXPECT rather than ASSERT, so one bad row
    // does not hide the rows after it.
    SCOPED_TRACE(Describe(row.args));
    const Result r = ParseArgs(row.args);
    EXPECT_EQ(r.outcome, row.outcome);
    EXPECT_EQ(r.option, row.option);
    EXPECT_EQ(r.args, row.rest);
    // Help and version are not Ok even though they exit with status 0: Ok means that the caller
    // has arguments to go on with.
    EXPECT_EQ(r.Ok(), row.outcome == Outcome::kArgs);
  }
}

TEST(FlagparseParse, ArgvFormSkipsProgramName) {
  // The count of 4 includes the program name but not the closing null pointer.
  const char* argv[] = {"/usr/bin/stopper", "--", "42", "7", nullptr};
  const Result r = Parse(4, argv);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.args, (Args{"42", "7"}));

  const char* only_name[] = {"stopper", nullptr};
  EXPECT_TRUE(Parse(1, only_name).args.empty());
  // With a count of 0 there is not even a program name to skip, and the result is still an empty,
  // valid argument list.
  EXPECT_TRUE(Parse(0, only_name).Ok());
}

TEST(FlagparseParse, ArgumentsWithEmbeddedBytesAreKept) {
  // The length is given because a string built from the pointer alone would end at the NUL and
  // hold just "4". The literal is in two pieces because "\02" would be read as a single octal
  // escape, leaving two bytes instead of three.
  const std::string with_nul(
      "4\0"
      "2",
      3);
  const Result r = ParseArgs({with_nul, "x"});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.args, (Args{with_nul, "x"}));
}

// SplitOptions sorts by the same rules, help and version included, and goes on
// past every option to the operands.
TEST(FlagparseSplit, EveryOptionThenTheOperands) {
  struct SplitRow {
    Args args;
    std::vector<std::string> options;  // name, then "=" when a value was given
    Args operands;
    // The offending argument as written, or empty if there is none. Options before it are kept and
    // nothing after it is: "-t", "---x", "-h" yields only "t".
    std::string badSyntax;
  };
  const SplitRow rows[] = {
      {{}, {}, {}, ""},
      {{"-t"}, {"t"}, {}, ""},
      {{"--check", "-h", "--version"}, {"check", "h", "version"}, {}, ""},
      {{"--check=yes", "-x"}, {"check=", "x"}, {}, ""},
      {{"-t", "--"}, {"t"}, {}, ""},
      {{"--", "-t"}, {}, {"-t"}, ""},
      {{"-t", "x", "-h"}, {"t"}, {"x", "-h"}, ""},
      {{"-", "-t"}, {}, {"-", "-t"}, ""},
      {{""}, {}, {""}, ""},
      {{"-t", "---x", "-h"}, {"t"}, {}, "---x"},
      {{"-=x"}, {}, {}, "-=x"},
  };
  for (const SplitRow& row : rows) {
    SCOPED_TRACE(Describe(row.args));
    std::vector<std::string_view> views(row.args.begin(), row.args.end());
    const Split split = SplitOptions(std::span<const std::string_view>(views));
    std::vector<std::string> options;
    for (const Option& option : split.options) {
      // Folds the name and the value flag into one string, so "--check=yes" becomes "check=". The
      // value's text is not compared.
      options.push_back(option.name + (option.hasValue ? "=" : ""));
      EXPECT_TRUE(option.arg.starts_with("-")) << option.arg;
    }
    EXPECT_EQ(options, row.options);
    EXPECT_EQ(split.operands, row.operands);
    EXPECT_EQ(split.badSyntax, row.badSyntax);
  }
}

// The program name is used exactly as given: a path is not cut to its last part, and an empty name
// leaves the blank before the colon.
TEST(FlagparseTexts, UsageLine) {
  EXPECT_EQ(UsageLine("stopper"), "Usage of stopper:");
  EXPECT_EQ(UsageLine("/opt/teskov/bin/stopper"), "Usage of /opt/teskov/bin/stopper:");
  EXPECT_EQ(UsageLine("./bin/stopper"), "Usage of ./bin/stopper:");
  EXPECT_EQ(UsageLine(""), "Usage of :");
}

TEST(FlagparseTexts, DiagnosticsAndExitStatus) {
  const Result args = ParseArgs({"42"});
  EXPECT_TRUE(Diagnostics(args, "p").empty());
  EXPECT_EQ(ErrorText(args), "");
  EXPECT_EQ(ExitStatus(args), 0);

  const Result help = ParseArgs({"-help=1"});
  EXPECT_EQ(Diagnostics(help, "p"), (Args{"Usage of p:"}));
  // Help has a usage line to print but no error text, since asking for it is not a mistake.
  EXPECT_EQ(ErrorText(help), "");
  EXPECT_EQ(ExitStatus(help), 0);

  const Result version = ParseArgs({"--version"});
  EXPECT_TRUE(Diagnostics(version, "p").empty()) << "the version goes to standard output";
  EXPECT_EQ(ExitStatus(version), 0);
  EXPECT_EQ(VersionLine("stopper", "2.1.0"), "stopper (teskov) 2.1.0");

  const Result undefined = ParseArgs({"--x=1"});
  // The reason comes before the usage line. The option is shown with one dash and without its
  // value, however it was typed: "--x=1" is reported as "-x".
  EXPECT_EQ(Diagnostics(undefined, "p"),
            (Args{"flag provided but not defined: -x", "Usage of p:"}));
  EXPECT_EQ(ExitStatus(undefined), 2);

  const Result bad = ParseArgs({"---x=1"});
  // Bad syntax has no usable name, so the message repeats the entire argument, "=1" included.
  EXPECT_EQ(Diagnostics(bad, "./p"), (Args{"bad flag syntax: ---x=1", "Usage of ./p:"}));
  EXPECT_EQ(ExitStatus(bad), 2);
}

}  // namespace
}  // namespace flagparse
