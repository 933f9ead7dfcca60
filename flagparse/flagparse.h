// flagparse: a small command-line option parser.
//
// Its rules:
//   - parsing stops at the first argument that is not an option; that argument
//     and every one after it are the remaining arguments;
//   - "-" alone, and any argument that does not begin with '-' (the empty
//     argument included), is not an option;
//   - "--" ends option parsing and is dropped;
//   - one or two dashes followed by a name, optionally "=value", is an option;
//   - "h" and "help" (with or without "=value") ask for help;
//   - "version" (with or without "=value") asks for the program's version;
//   - three or more dashes, or a name that begins with '=', is bad syntax;
//   - every other option is undefined (no options are defined) and an error.
//
// Parsing is pure: it returns what it found and writes nothing. The texts that
// belong on the error stream, and the exit status that goes with each outcome,
// come from Diagnostics() and ExitStatus(). A program with options of its own
// takes every option by the same rules from SplitOptions() and decides itself
// what they mean together.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flagparse {

// Exit statuses of the convention: help or version requested, command-line error.
inline constexpr int kExitHelp = 0;
inline constexpr int kExitError = 2;

enum class Outcome {
  kArgs,       // options parsed; `args` holds the remaining arguments
  kHelp,       // "-h", "--help", ... asked for help
  kVersion,    // "--version", "-version", ... asked for the version
  kUndefined,  // an option that is not defined; `option` holds its name
  kBadSyntax,  // "---x", "-=x", ...; `option` holds the whole argument
};

struct Result {
  Outcome outcome = Outcome::kArgs;
  // kUndefined: the option's name, without dashes and without any "=value".
  // kBadSyntax: the whole argument as given. Empty otherwise.
  std::string option;
  // kArgs: the arguments left after the options, in order.
  std::vector<std::string> args;

  bool Ok() const { return outcome == Outcome::kArgs; }
};

// Parses the arguments that follow the program name.
[[nodiscard]] Result Parse(std::span<const std::string_view> args);
[[nodiscard]] Result Parse(int argc,
                           const char* const* argv);  // argv[0] is the program name and skipped

// One option, by the rules above.
struct Option {
  std::string name;       // without its dashes and without any "=value"
  bool hasValue = false;  // written as "-name=value"
  std::string arg;        // the whole argument as given
};

// Every argument, sorted by the rules above.
struct Split {
  std::vector<Option> options;        // the options, in order
  std::vector<std::string> operands;  // the arguments after them ("--" dropped)
  // The first argument of bad syntax ("---x", "-=x"), when there is one; the
  // arguments after it are not sorted.
  std::string badSyntax;
};

// Sorts the arguments that follow the program name into options and operands,
// whatever the options' names: help and version are options like any other.
[[nodiscard]] Split SplitOptions(std::span<const std::string_view> args);

// "Usage of NAME:" (no line end).
std::string UsageLine(std::string_view program);

// The error text of a failed parse (no line end): "flag provided but not
// defined: -NAME" or "bad flag syntax: ARG". Empty for kArgs and kHelp.
std::string ErrorText(const Result& result);

// The lines (each without its line end) to write on the error stream for a
// result: the usage line for help, the error text then the usage line for an
// error, nothing for kArgs and kVersion (the version goes to standard output:
// VersionLine).
std::vector<std::string> Diagnostics(const Result& result, std::string_view program);

// 0 for kArgs, kHelp and kVersion, 2 for an error.
int ExitStatus(const Result& result);

// "<program> (teskov) <version>" (no line end): the answer to a version
// request, on standard output.
std::string VersionLine(std::string_view program, std::string_view version);

}  // namespace flagparse
