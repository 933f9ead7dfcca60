/*
 * Sorts command-line arguments into options and operands and turns the result into an outcome,
 * messages and an exit status. Classify judges one argument by itself, SplitOptions applies it
 * from the left until the options end, and Parse reduces the split to a single Result. The text
 * and status functions work from that Result alone, so a caller parses first and then asks them
 * what to print and return.
 */
#include "flagparse/flagparse.h"

#include <utility>

namespace flagparse {

namespace {

bool IsHelp(std::string_view name) {
  return name == "h" || name == "help";
}

// What one argument is, by the rules in the header.
struct Token {
  enum Kind { kOperand, kEnd, kBadSyntax, kOption } kind = kOperand;
  // A view into the classified argument, valid only as long as that argument's characters;
  // SplitOptions copies it into a string.
  std::string_view name;  // kOption: without dashes and "=value"
  bool hasValue = false;
};

Token Classify(std::string_view arg) {
  // "-" alone and anything not starting with '-' is not an option.
  if (arg.size() < 2 || arg[0] != '-') return {};
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) return {Token::kEnd, {}, false};  // "--" ends the options, dropped
  }
  std::string_view name = arg.substr(dashes);
  // Up to two dashes are already cut off, so a dash here is a third one: "---x" leaves "-x".
  if (name.empty() || name[0] == '-' || name[0] == '=') return {Token::kBadSyntax, {}, false};
  // The '=' that starts a value cannot be the name's first character.
  const size_t eq = name.find('=', 1);
  // Only the first '=' counts: "--port=80=1" gives the name "port". "-x=" still counts as having a
  // value, an empty one.
  if (eq != std::string_view::npos) name = name.substr(0, eq);
  return {Token::kOption, name, eq != std::string_view::npos};
}

}  // namespace

Split SplitOptions(std::span<const std::string_view> args) {
  Split split;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const Token token = Classify(args[i]);
    if (token.kind == Token::kOperand) break;
    if (token.kind == Token::kEnd) {
      // Steps past "--" so that it is not taken as an operand, whereas the break above leaves i on
      // the operand itself. {"-v", "--", "-x"} gives the option v and the operand "-x".
      ++i;
      break;
    }
    if (token.kind == Token::kBadSyntax) {
      // Bad syntax takes at least two characters, so this string is never empty here and Parse can
      // use emptiness to mean that none was found. Options sorted before it are kept; operands
      // stay empty.
      split.badSyntax = std::string(args[i]);
      return split;
    }
    split.options.push_back({std::string(token.name), token.hasValue, std::string(args[i])});
  }
  split.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return split;
}

Result Parse(std::span<const std::string_view> args) {
  Split split = SplitOptions(args);
  Result result;
  // The first option decides; anything after it is not looked at.
  if (!split.options.empty()) {
    const std::string& name = split.options.front().name;
    if (IsHelp(name)) {
      result.outcome = Outcome::kHelp;
    } else if (name == "version") {
      result.outcome = Outcome::kVersion;
    } else {
      // No options are defined: every other option is undefined.
      result.outcome = Outcome::kUndefined;
      result.option = name;
    }
  } else if (!split.badSyntax.empty()) {
    result.outcome = Outcome::kBadSyntax;
    // Reached only when no option came before the bad argument: {"-x", "---y"} ends as kUndefined
    // with "x".
    result.option = std::move(split.badSyntax);
  } else {
    // The outcome keeps its default, kArgs.
    result.args = std::move(split.operands);
  }
  return result;
}

Result Parse(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // Starting at 1 also covers an argc of 0. The views point into argv, but Result holds strings of
  // its own and may outlive it.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(std::span<const std::string_view>(args));
}

std::string UsageLine(std::string_view program) {
  return "Usage of " + std::string(program) + ":";
}

std::string ErrorText(const Result& result) {
  switch (result.outcome) {
    case Outcome::kUndefined:
      // Shown with one dash however it was typed: "--foo=1" is reported as "-foo".
      return "flag provided but not defined: -" + result.option;
    case Outcome::kBadSyntax:
      return "bad flag syntax: " + result.option;
    case Outcome::kArgs:
    case Outcome::kHelp:
    case Outcome::kVersion:
      break;
  }
  return {};
}

std::vector<std::string> Diagnostics(const Result& result, std::string_view program) {
  // There is no default label, so a compiler that warns of unhandled enumerators points here when
  // Outcome gains a value.
  switch (result.outcome) {
    case Outcome::kArgs:
    case Outcome::kVersion:
      return {};
    case Outcome::kHelp:
      return {UsageLine(program)};
    case Outcome::kUndefined:
    case Outcome::kBadSyntax:
      break;
  }
  return {ErrorText(result), UsageLine(program)};
}

int ExitStatus(const Result& result) {
  switch (result.outcome) {
    case Outcome::kArgs:
      return 0;
    case Outcome::kHelp:
    case Outcome::kVersion:
      return kExitHelp;
    case Outcome::kUndefined:
    case Outcome::kBadSyntax:
      break;
  }
  return kExitError;
}

std::string VersionLine(std::string_view program, std::string_view version) {
  return std::string(program) + " (teskov) " + std::string(version);
}

}  // namespace flagparse
