// log_appender <log directory> <text>: writes one record with <text> into the
// day's file of <log directory> through the logger, as any program of the
// installation does. Prints the logger's report, if any; exit status 0 when
// the record went into a file, 1 when no file could be opened, 2 on a usage
// error.
#include <cstdio>
#include <string>

#include "teskconf/teskconf.h"
#include "tesklog/tesklog.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: log_appender <log directory> <text>\n");
    return 2;
  }
  static tesk::LogConfig config;
  config.Path = argv[1];
  config.Level = "INFO";
  config.Output = "FILE";
  config.RotateConfig = {.Size = "30", .Num = "10", .YesNo = "YES"};
  auto [log, error] = tesk::NewTeskLog(&config, tesk::LOG_LEVEL_INFO, tesk::LOG_OUTPUT_FILE,
                                       config.Path, config.Disklimit);
  (void)error;  // reported on standard output; the file's absence says the rest
  if (!log->HasLogFile()) return 1;
  log->Printf(tesk::LOG_LEVEL_INFO, -1, "%s", argv[2]);
  return 0;
}
