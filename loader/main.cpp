// loader: starts the installation's check program in the background.
//
// It refuses to start while the telephony service runs, finds the home
// directory in TESKOV_ROOT, loads <home>/config/teskov.xml, opens the
// installation log, detaches from the terminal, launches <home>/bin/orvaneCheck
// and logs its pid. Operator messages go to standard output, unbuffered, so
// nothing is printed twice across the fork or lost at an immediate exit.
// Exit status 0 means started (or already running); 1 means it failed. Under a
// service manager a failed start also leaves its reason on standard error, at
// the journal's error priority (teskutil/servicemanager.h).
//
// It takes no argument, or one option: a help or version request, answered
// without starting anything, or --check (-t), which judges what a start would
// judge and reports every problem without starting, creating or writing
// anything. Any other command line is refused (exit status 2) before anything
// is read.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "flagparse/flagparse.h"
#include "sysio/accounts.h"
#include "sysio/io.h"
#include "sysio/text.h"
#include "teskconf/teskconf.h"
#include "teskerror/teskerrordef.h"
#include "tesklog/tesklog.h"
#include "teskutil/daemon.h"
#include "teskutil/instanceguard.h"
#include "teskutil/servicemanager.h"

extern char** environ;

namespace {

constexpr int kFailed = 1;

constexpr int kRefused = 2;

constexpr std::string_view kUsage = "Usage: loader [-h | --help | --version | -t | --check]";

constexpr std::string_view kHelp = R"(Usage: loader [-h | --help | --version | -t | --check]
Starts the check program of a telephony installation in the background.

Unless the telephony service already runs (<home>/orvane.pid), loader reads
<home>/config/teskov.xml, opens the installation log that it names, detaches
from the terminal and starts <home>/bin/orvaneCheck. It returns once the
launch is in the log: exit status 0 when the check program runs or the service
already runs, 1 when the start failed. Under systemd (teskov.service) the check
program becomes the service's main process.

Configuration:
  TESKOV_ROOT               the home directory, <home>; for the service it is
                            set in /etc/default/teskov
  <home>/config/teskov.xml  the configuration, see teskov.xml(5)

Options (one at most; any other argument is refused with exit status 2):
  -t, --check    judge, as this account and with this TESKOV_ROOT, what a start
                 would judge: the configuration, the check program and the log
                 directory; print every problem, start and create nothing;
                 exit status 0 when a start would go ahead, 1 otherwise
  -h, --help     print this help and exit, starting nothing
  --version      print the version and exit, starting nothing

Before `systemctl restart teskov`, run the check as the service would:
  sh -c 'set -a; . /etc/default/teskov; exec /usr/lib/teskov/loader --check'

See loader(8) and teskov(7).)";

enum class Mode { kStart, kCheck, kShowHelp, kShowVersion, kRefuse };

struct Command {
  Mode mode = Mode::kStart;
  std::string refusal;  // kRefuse: why, for the error stream
};

// What the command line asks for: nothing (a start), or exactly one option.
// Options are spelled as flagparse spells them (one dash or two; "--" ends
// them); a value ("--check=yes"), a second option or any operand is refused.
Command ReadCommand(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const flagparse::Split split = flagparse::SplitOptions(args);
  const auto refuse = [](std::string_view what, std::string_view arg) {
    return Command{Mode::kRefuse, sysio::OperatorLine("loader", what, sysio::Quote(arg))};
  };
  if (!split.badSyntax.empty()) return refuse("bad option syntax", split.badSyntax);
  if (!split.operands.empty()) return refuse("unexpected argument", split.operands.front());
  if (split.options.empty()) return {Mode::kStart, {}};
  if (split.options.size() > 1) return refuse("unexpected second option", split.options[1].arg);
  const flagparse::Option& option = split.options.front();
  if (option.hasValue) return refuse("option takes no value", option.arg);
  if (option.name == "h" || option.name == "help") return {Mode::kShowHelp, {}};
  if (option.name == "version") return {Mode::kShowVersion, {}};
  if (option.name == "t" || option.name == "check") return {Mode::kCheck, {}};
  return refuse("unknown option", option.arg);
}

// Loads <home>/config/teskov.xml as a start does: only root and this user may
// have written it, since it decides which program starts with this process's
// rights. A failure is reported as a start reports it, the report and the
// cause on standard output; `reason` then says it in one line.
tesk::TeskConfig* LoadConfig(const std::string& home, std::string& reason) {
  const std::string configPath = fmt::format("{}/config/teskov.xml", home);
  auto [config, configErr] = tesk::OpenConfig(configPath, home, tesk::ConfigTrust::kRootOrSelf);
  if (configErr == nullptr) return config;
  configErr->PrintWithCaller(0);
  const tesk::ErrorValue cause = configErr->GetError();
  const std::string causeText = cause ? cause->Text() : "<nil>";
  // A closed output loses the line; the status still says that the start failed.
  (void)sysio::WriteLine(STDOUT_FILENO, causeText);
  reason = fmt::format("{}: {}", configErr->GetMessage(), causeText);
  return nullptr;
}

// The check's last line, and its exit status: 0 when a start would go ahead.
int CheckVerdict(bool wouldStart) {
  (void)sysio::WriteLine(STDOUT_FILENO, sysio::OperatorLine("loader", "check",
                                                            wouldStart ? "a start would go ahead"
                                                                       : "a start would fail"));
  return wouldStart ? 0 : kFailed;
}

// Judges, with the home directory `home`, what a start would judge after the
// instance guard: the configuration, the check program and the log
// directory. Every problem is printed on standard output in the words the
// start uses for it (on standard output, or in the log for the check
// program); a configuration that cannot be loaded ends the check there.
// Starts nothing, creates nothing, writes nothing but standard output.
int Check(const std::string& home) {
  std::string configFailure;
  tesk::TeskConfig* config = LoadConfig(home, configFailure);
  if (config == nullptr) return CheckVerdict(false);

  bool wouldStart = true;
  const std::string program = fmt::format("{}/bin/{}", config->GetHomeDir(), "orvaneCheck");
  if (const tesk::ErrorValue refused = tesk::JudgeLaunch(program)) {
    // The record a start would log for it.
    (void)sysio::WriteLine(STDOUT_FILENO, "Orvane : " + refused->Text());
    wouldStart = false;
  }
  // A log directory that cannot be made costs the log, not the start.
  if (const tesk::ErrorValue noLog = tesk::JudgeLogDirectory(config->LogConfig.Path)) {
    tesk::TESKERRMakeDir->SetErrorAndPrint(noLog, 0);
    (void)sysio::WriteLine(
        STDOUT_FILENO,
        sysio::OperatorLine("loader", "check", "warning: a start would go on without a log"));
  }
  return CheckVerdict(wouldStart);
}

// Configuration, log, detach and launch, given the home directory and what
// the instance guard passed over (empty: nothing).
int StartUp(const std::string& home, const std::string& passedOver) {
  std::string configFailure;
  tesk::TeskConfig* config = LoadConfig(home, configFailure);
  if (config == nullptr) {
    tesk::TellStartFailed(configFailure);
    return kFailed;
  }

  tesk::LogConfig& logConfig = config->LogConfig;
  const auto level = tesk::GetLogLevelID(logConfig.Level);
  const auto output = tesk::GetLogOutputID(logConfig.Output);
  // A logger that could not open its file has already said so on standard
  // output; it drops records, and the start goes on without a log.
  auto [log, logErr] =
      tesk::NewTeskLog(&logConfig, level, output, logConfig.Path, logConfig.Disklimit);
  (void)logErr;
  // The pid file named a process that the guard did not take for the service.
  if (!passedOver.empty()) log->Print(tesk::LOG_LEVEL_WARN, -1, passedOver);

  log->Print(tesk::LOG_LEVEL_INFO, -1, "Started Orvane Loader");

  // The operator's process ends inside this call, with the status that the
  // detached process reports through `outcome` once its outcome is in the log;
  // what follows runs in the detached process (or in the operator's process
  // when the detach could not begin, and `outcome` owes nobody a report).
  tesk::StartOutcome outcome;
  auto [pid, launchErr] = tesk::DeamonizeProcessCheck(outcome);
  if (launchErr != nullptr) {
    tesk::TESKERRDeamonize->SetError(launchErr);
    log->Printf(tesk::LOG_LEVEL_ERROR, -1, "Orvane : %s", tesk::TESKERRDeamonize->GetError());
    log->AwaitJournal();  // journald files the record under the unit only while we live
    if (outcome.Pending()) {
      outcome.Failed(launchErr->Text());
    } else {
      tesk::TellStartFailed(launchErr->Text());
    }
    ::_exit(kFailed);
  }
  log->Printf(tesk::LOG_LEVEL_INFO, -1, "Loaded Orvane Check : [%d]", pid);
  // This process ends once the outcome is told: journald must have read the
  // records first, while it can still tell which unit sent them.
  log->AwaitJournal();
  outcome.Launched(pid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (a pipe whose reader has gone, a closed
  // terminal) must not end the loader, nor must a log write refused by a
  // file-size limit: a failed write is ignored and the start goes on. The
  // check program still starts with both signals at their defaults.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  const Command command = ReadCommand(argc, argv);
  switch (command.mode) {
    case Mode::kRefuse:
      // A closed error stream loses the lines; the status still tells the refusal.
      (void)sysio::WriteLine(STDERR_FILENO, command.refusal);
      (void)sysio::WriteLine(STDERR_FILENO, kUsage);
      return kRefused;
    case Mode::kShowHelp:
      // A closed output loses the text; nothing was started either way.
      (void)sysio::WriteLine(STDOUT_FILENO, kHelp);
      return 0;
    case Mode::kShowVersion:
      (void)sysio::WriteLine(STDOUT_FILENO, flagparse::VersionLine("loader", TESKOV_VERSION));
      return 0;
    case Mode::kCheck:  // judges what a start would, whether or not the service runs
    case Mode::kStart:
      break;
  }

  // Refusals name the accounts that own what they refuse. The names are read
  // here, once, before the detach: the launch is judged in the detached
  // process, which must read no file for a report.
  (void)sysio::LoadAccountNames();  // without them a refusal names the uid alone

  // The check judges what a start would judge, the instance guard aside.
  const tesk::InstanceVerdict instance =
      command.mode == Mode::kStart ? tesk::CheckInstance(environ) : tesk::InstanceVerdict{};
  if (instance.running) {
    constexpr std::string_view kAlreadyRunning = "Orvane Already Running. Terminating...";
    // Under a service manager nothing was started: that is said where every
    // failed start's reason goes, at the journal's error priority. A closed
    // output loses the line; the status is the same either way.
    if (tesk::UnderServiceManager()) {
      tesk::TellStartFailed(kAlreadyRunning);
    } else {
      (void)sysio::WriteLine(STDOUT_FILENO, kAlreadyRunning);
    }
    ::_exit(0);
  }

  const auto home = tesk::FindEnv(environ, "TESKOV_ROOT");
  if (!home) {
    tesk::TESKERRNotFoundHome->PrintWithCaller(1);
    if (command.mode == Mode::kCheck) return CheckVerdict(false);
    tesk::TellStartFailed(
        fmt::format("{}: TESKOV_ROOT is not set", tesk::TESKERRNotFoundHome->GetMessage()));
    return kFailed;
  }
  return command.mode == Mode::kCheck ? Check(*home) : StartUp(*home, instance.passedOver);
}
