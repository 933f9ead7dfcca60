// teskov_consumer <home>: loads <home>/config/teskov.xml and writes one record
// into the installation log through the installed shared modules.
//
// Exit status 0 when the record was written; 1 when the configuration did not
// load or the log file could not be opened (the caller-stamped report is on
// standard output); 2 on a usage error.
#include <cstdio>
#include <string>

#include "teskconf/teskconf.h"
#include "teskerror/teskerrordef.h"
#include "tesklog/tesklog.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <home>\n", argc > 0 ? argv[0] : "teskov_consumer");
    return 2;
  }
  const std::string home = argv[1];
  auto [config, configErr] = tesk::OpenConfig(home + "/config/teskov.xml", home);
  if (configErr != nullptr) {
    configErr->PrintWithCaller(1);
    return 1;
  }

  tesk::LogConfig& logConfig = config->LogConfig;
  auto [log, logErr] =
      tesk::NewTeskLog(&logConfig, tesk::GetLogLevelID(logConfig.Level),
                       tesk::GetLogOutputID(logConfig.Output), logConfig.Path, logConfig.Disklimit);
  if (logErr != nullptr) return 1;  // already reported on standard output

  log->Printf(tesk::LOG_LEVEL_INFO, 7, "consumer wrote to %s", log->LogFileName());
  std::printf("%s\n", log->LogFileName().c_str());
  return 0;
}
