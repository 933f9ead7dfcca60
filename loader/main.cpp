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
// The first argument is read for a help or version request only, which is
// answered without starting anything; any other argument is ignored.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "flagparse/flagparse.h"
#include "sysio/io.h"
#include "teskconf/teskconf.h"
#include "teskerror/teskerrordef.h"
#include "tesklog/tesklog.h"
#include "teskutil/daemon.h"
#include "teskutil/servicemanager.h"

extern char** environ;

namespace {

constexpr int kFailed = 1;

constexpr std::string_view kHelp = R"(Usage: loader [-h | --help | --version]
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

Options (the first argument only; any other argument is ignored):
  -h, --help     print this help and exit, starting nothing
  --version      print the version and exit, starting nothing

See loader(8) and teskov(7).)";

// Configuration, log, detach and launch, given the home directory.
int StartUp(const std::string& home) {
  const std::string configPath = fmt::format("{}/config/teskov.xml", home);
  // The configuration decides which program starts with this process's
  // rights: only root and this user may have written it.
  auto [config, configErr] = tesk::OpenConfig(configPath, home, tesk::ConfigTrust::kRootOrSelf);
  if (configErr != nullptr) {
    configErr->PrintWithCaller(0);
    const tesk::ErrorValue cause = configErr->GetError();
    const std::string causeText = cause ? cause->Text() : "<nil>";
    // A closed output loses the line; the status still says that the start failed.
    (void)sysio::WriteLine(STDOUT_FILENO, causeText);
    tesk::TellStartFailed(fmt::format("{}: {}", configErr->GetMessage(), causeText));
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

  switch (flagparse::Parse(argc, argv).outcome) {
    case flagparse::Outcome::kHelp:
      // A closed output loses the text; nothing was started either way.
      (void)sysio::WriteLine(STDOUT_FILENO, kHelp);
      return 0;
    case flagparse::Outcome::kVersion:
      (void)sysio::WriteLine(STDOUT_FILENO, flagparse::VersionLine("loader", TESKOV_VERSION));
      return 0;
    case flagparse::Outcome::kArgs:
    case flagparse::Outcome::kUndefined:
    case flagparse::Outcome::kBadSyntax:
      break;  // not a request: the arguments are not read
  }

  if (tesk::CheckPID()) {
    // A closed output loses the line; the status is the same either way.
    (void)sysio::WriteLine(STDOUT_FILENO, "Orvane Already Running. Terminating...");
    ::_exit(0);
  }

  const auto home = tesk::FindEnv(environ, "TESKOV_ROOT");
  if (!home) {
    tesk::TESKERRNotFoundHome->PrintWithCaller(1);
    tesk::TellStartFailed(
        fmt::format("{}: TESKOV_ROOT is not set", tesk::TESKERRNotFoundHome->GetMessage()));
    return kFailed;
  }
  return StartUp(*home);
}
