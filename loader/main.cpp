// loader: starts the installation's check program in the background.
//
// It refuses to start while the telephony service runs, finds the home
// directory in TESKOV_ROOT, loads <home>/config/teskov.xml, opens the
// installation log, detaches from the terminal, launches <home>/bin/orvaneCheck
// and logs its pid. Operator messages go to standard output, unbuffered, so
// nothing is printed twice across the fork or lost at an immediate exit.
// Exit status 0 means started (or already running); 1 means it failed.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sysio/io.h"
#include "teskconf/teskconf.h"
#include "teskerror/teskerrordef.h"
#include "tesklog/tesklog.h"
#include "teskutil/daemon.h"

extern char** environ;

namespace {

constexpr int kFailed = 1;

// Configuration, log, detach and launch, given the home directory.
int StartUp(const std::string& home) {
  const std::string configPath = fmt::format("{}/config/teskov.xml", home);
  // The configuration decides which program starts with this process's
  // rights: only root and this user may have written it.
  auto [config, configErr] = tesk::OpenConfig(configPath, home, tesk::ConfigTrust::kRootOrSelf);
  if (configErr != nullptr) {
    configErr->PrintWithCaller(0);
    const tesk::ErrorValue cause = configErr->GetError();
    // A closed output loses the line; the status still says that the start failed.
    (void)sysio::WriteLine(STDOUT_FILENO, cause ? cause->Text() : "<nil>");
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
  // detached process reports once its outcome is in the log; what follows runs
  // in the detached process (or in the operator's process when the fork failed).
  auto [pid, launchErr] = tesk::DeamonizeProcessCheck();
  if (launchErr != nullptr) {
    tesk::TESKERRDeamonize->SetError(launchErr);
    log->Printf(tesk::LOG_LEVEL_ERROR, -1, "Orvane : %s", tesk::TESKERRDeamonize->GetError());
    tesk::ReportStartOutcome(kFailed);
    ::_exit(kFailed);
  }
  log->Printf(tesk::LOG_LEVEL_INFO, -1, "Loaded Orvane Check : [%d]", pid);
  tesk::ReportStartOutcome(0);
  return 0;
}

}  // namespace

int main() {
  // A closed standard output (a pipe whose reader has gone, a closed
  // terminal) must not end the loader, nor must a log write refused by a
  // file-size limit: a failed write is ignored and the start goes on. The
  // check program still starts with both signals at their defaults.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  if (tesk::CheckPID()) {
    // A closed output loses the line; the status is the same either way.
    (void)sysio::WriteLine(STDOUT_FILENO, "Orvane Already Running. Terminating...");
    ::_exit(0);
  }

  const auto home = tesk::FindEnv(environ, "TESKOV_ROOT");
  if (!home) {
    tesk::TESKERRNotFoundHome->PrintWithCaller(1);
    return kFailed;
  }
  return StartUp(*home);
}
