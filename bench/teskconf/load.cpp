// Loading a large generated configuration (10,000 AGENT entries by default),
// measured against the XML tools that only check well-formedness:
//
//   bench_teskconf_load [--agents N] [--rounds N] [--loader PATH] [--baseline PATH]
//                       [--hostile-only | --no-hostile]
//
//  1. LoadConfig inside this process, and a fresh process that only loads
//     (this program re-runs itself), beside `xmllint --noout` and beside
//     `xmlwf`; a fresh process that only parses the file as the decoder does,
//     building nothing, beside `xmlwf`: the floor that the parser itself
//     sets; and one that builds the records by hand while parsing, beside
//     `xmlwf`: the floor for any decoder of these records on this parser
//     (goal: the process that only loads within 1.15 times this row's ratio);
//  2. the whole `loader` program (load, log, detach, launch, until the
//     detached loader has ended) on an installation with that configuration,
//     paired with `xmlwf` on the same file: each round runs both, in turns
//     first, and the median of the per-round ratios is printed (goal <= 1.45);
//     and where a loader start goes, on that installation and on one whose
//     configuration is the same without its entries: the moments, after the
//     start, at which the log record "Started Orvane Loader" is stamped (the
//     decoder and the log's creation done), the check program has made its
//     file (the detach and the launch done), the record of the launch is
//     stamped, the started process has returned (the outcome waited for) and
//     the detached process has ended;
//  3. the loader's peak resident size on that installation above its size on
//     the small demo configuration, as a multiple of the file's size (goal <= 3);
//  4. the same loader and xmlwf on ten times as many entries, to show that the
//     cost grows linearly (time per entry, 10x file against 1x file);
//  5. with --baseline OLD_LOADER: the small demo configuration and the
//     generated one started by `loader` and by OLD_LOADER in pairs, median
//     ratios (goal <= 1.05);
//  6. hostile documents, most as large as a configuration file may be (64
//     MiB), built to cost as much as the decoding rules allow: entities
//     expanding or nesting, elements nesting, prefixes declared by the
//     thousand and looked up millions of times, entries written out or
//     produced by entities, distinct names, namespace declarations, long
//     names that the parser and the decoder both keep beside entries up to
//     what the record alone could take, and the largest configuration that
//     writes its agents out. The loader beside
//     `xmllint --noout` and, with --baseline, the older loader, each stopped
//     after 60 s: time and peak resident size, against the goal (within 5 s,
//     a peak of at most 4 times the file's size + 48 MiB; the benchmark exits
//     with 1 when a row misses it); the loader must stop with the bound named
//     in its report, or load the document.
//
// --loader picks the loader binary to measure (default: the one built with
// this benchmark), so that an older build can be measured by the same code.
// --hostile-only runs only step 6, --no-hostile all but step 6.
// `bench_teskconf_load --write-config N FILE` only writes the generated
// configuration with N entries, for profiling by hand.
#include <expat.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sysio/internal/unique_fd.h"
#include "sysio/io.h"
#include "teskconf/internal/configload.h"
#include "teskconf/teskconf.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A configuration with `agents` AGENT entries and a tenth as many voice
// agents, filled as a large installation's record would be and written out
// by the decoder's own tables.
std::string GenerateConfig(int agents) {
  tesk::TeskConfig config;
  config.Version = "1.0";
  config.InfoConfig = {"Orvane", "tenant-01", 7, "10.0.0.5"};
  tesk::LogConfig& log = config.LogConfig;
  log.Path = "log";
  log.Disklimit = 1;
  log.Level = "INFO";
  log.Output = "FILE";
  log.RotateConfig = {"30", "10", "YES"};
  log.DelConfig = {30, 3};
  config.SIPConfig = {"on", "udp", 5060, "10.0.0.1"};
  config.AgentConfig.reserve(static_cast<std::size_t>(agents));
  for (int i = 0; i < agents; ++i) {
    tesk::AgentConfig& agent = config.AgentConfig.emplace_back();
    agent.Name = fmt::format("agent-{:05}", i);
    agent.Value = fmt::format("sip:agent{}@10.1.{}.{}", i, i / 256 % 256, i % 256);
    agent.RegisterConfig = {"sip:registrar.example", "udp", 3600, fmt::format("user{}", i)};
    agent.OptionsConfig = {"on", 30};
    agent.MediaConfig = {"audio", 20000 + 2 * i, "0 8 101"};
  }
  for (int i = 0; i < agents / 10; ++i) {
    config.VoiceAgentConfig.AgentInfo.push_back(
        {fmt::format("voice-{}", i), "record", 30000 + i, 40000 + i,
         fmt::format("10.2.{}.{}", i / 256 % 256, i % 256)});
  }
  config.VoiceAgentConfig.MyAddr = {8000, 20000, 1000, "10.0.0.2"};
  config.PbxConfig = {"10.0.0.3", 5080};
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + tesk::WriteConfig(config);
}

// A document of at most `bytes`: `head`, then as many copies of `unit` as
// fit, then `tail`.
std::string FillTo(std::size_t bytes, std::string head, std::string_view unit,
                   std::string_view tail) {
  const std::size_t room = bytes - head.size() - tail.size();
  head.reserve(bytes);
  for (std::size_t i = 0; i < room / unit.size(); ++i) head += unit;
  head += tail;
  return head;
}

// The documents built to cost as much as the decoding rules allow: most as
// large as a configuration file may be, some at the sizes at which they
// were first found to cost too much.
struct Hostile {
  std::string what;
  std::string xml;
  // Part of the loader's report, or empty when the document loads.
  const char* cause;
};

// `count` declarations of prefixes p0, p1, ... as attributes.
std::string Declarations(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format(" xmlns:p{}=\"u\"", i);
  return out;
}

// `head`, then `format` filled with 0, 1, 2, ... (a name that is new each
// time) until the document would be longer than `bytes`, then `tail`.
std::string DistinctNames(std::size_t bytes, std::string head, std::string_view format,
                          std::string_view tail) {
  head.reserve(bytes);
  for (unsigned i = 0;; ++i) {
    const std::string piece = fmt::format(fmt::runtime(format), i);
    if (head.size() + piece.size() + tail.size() > bytes) break;
    head += piece;
  }
  head += tail;
  return head;
}

// 4,000 distinct attribute names, one on each skipped element, that fill
// all but what the entries take of `bytes`, then as many empty root AGENT
// entries (280 bytes of the record each) as would fill 97 % of a record
// bounded on its own by 32 MiB and twice the document: each part within
// what it could take alone, and together beyond four times the document.
std::string NamesThenEntries(std::size_t bytes) {
  const std::size_t entries = (32 * 1048576 + 2 * bytes) / 280 * 97 / 100;
  const std::string tail = "</TESKOV>\n";
  const std::size_t nameBytes = bytes - entries * 8 - tail.size() - 8;
  const std::size_t perName = nameBytes / 4000 - 8;  // "<X " name "=''/>"
  std::string document = "<TESKOV>";
  document.reserve(bytes);
  for (int i = 0; i < 4000; ++i) {
    const std::string number = std::to_string(i);
    document += "<X ";
    document.append(perName - number.size(), 'n');
    document += number;
    document += "=''/>";
  }
  for (std::size_t i = 0; i < entries; ++i) document += "<AGENT/>";
  return document + tail;
}

std::vector<Hostile> HostileDocuments(std::size_t bytes) {
  // Nested references to an empty entity: no text at all, 10^12 expansions.
  std::string emptyBomb = "<!ENTITY e0 \"\">";
  for (int level = 1; level <= 4; ++level) {
    emptyBomb += fmt::format("<!ENTITY e{} \"", level);
    for (int i = 0; i < 1000; ++i) emptyBomb += fmt::format("&e{};", level - 1);
    emptyBomb += "\">";
  }
  std::string nested;
  for (int i = 0; i < 255; ++i) nested += "<a>";
  for (int i = 0; i < 255; ++i) nested += "</a>";
  nested += "\n";
  const auto prefixedChildren = [](int prefixes) {
    std::string xml = "<TESKOV" + Declarations(prefixes) + ">";
    for (int i = 0; i < prefixes; ++i) xml += "<p0:X/>";
    return xml + "</TESKOV>\n";
  };
  // The largest installation that writes its agents out, as the generated
  // configuration does.
  int agents = static_cast<int>(bytes / 280);
  while (GenerateConfig(agents).size() > bytes) agents -= agents / 50;
  const char* const kDeclarationBound = "(the bound on namespace declarations)";
  // The record, the parser and the names kept share one bound.
  const char* const kBudgetBound = "(the bound on what the record, the parser and the names kept";
  std::vector<Hostile> documents = {
      {"a 290-byte entity referenced in PATH until the file is full",
       FillTo(
           bytes,
           "<!DOCTYPE TESKOV [<!ENTITY e \"" + std::string(290, 'x') + "\">]>\n<TESKOV><LOG><PATH>",
           "&e;", "</PATH></LOG></TESKOV>\n"),
       "produce more than 1 MiB of text"},
      {"a bomb of empty entities at the end, after the file's worth of text",
       FillTo(bytes, "<!DOCTYPE TESKOV [" + emptyBomb + "]>\n<TESKOV><X>",
              std::string(4095, ' ') + "\n", "&e4;</X></TESKOV>\n"),
       "take more than a quarter of the document's size to expand"},
      {"unknown elements nested as deep as allowed, over and over",
       FillTo(bytes, "<TESKOV>\n", nested, "</TESKOV>\n"), ""},
      {"unknown elements nested as deep as the file allows", FillTo(bytes, "<TESKOV>", "<a>", ""),
       "elements nest deeper than"},
      {"the root declares 50,000 prefixes, then 50,000 children <p0:X/>", prefixedChildren(50000),
       kDeclarationBound},
      {"the root declares 100,000 prefixes, then 100,000 children <p0:X/>",
       prefixedChildren(100000), kDeclarationBound},
      {"the root declares 132,000 prefixes and one attribute q:x=\"\"",
       "<TESKOV" + Declarations(132000) + " q:x=\"\"></TESKOV>\n", kDeclarationBound},
      {"the root declares 1,000 prefixes, then <p0:X/> until the file is full",
       FillTo(bytes, "<TESKOV" + Declarations(1000) + ">\n", "<p0:X/>", "</TESKOV>\n"), ""},
      {"<SIP> declaring 1,000 prefixes with an attribute q:x=\"\", until the file is full",
       FillTo(bytes, "<TESKOV>\n", "<SIP" + Declarations(1000) + " q:x=\"\"/>\n", "</TESKOV>\n"),
       ""},
      {"<AGENT/> until the file is full", FillTo(bytes, "<TESKOV>", "<AGENT/>", "</TESKOV>\n"),
       kBudgetBound},
      {"entities expanding into 200,000 <AGENT/>",
       "<!DOCTYPE TESKOV [<!ENTITY a \"<AGENT/><AGENT/><AGENT/><AGENT/><AGENT/><AGENT/><AGENT/>"
       "<AGENT/><AGENT/><AGENT/>\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
       "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
       "<TESKOV>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</TESKOV>\n",
       kBudgetBound},
      {"distinct skipped element names, 60 MiB",
       DistinctNames(60 << 20, "<TESKOV>", "<n{:x}/>", "</TESKOV>\n"),
       "(the bound on element names)"},
      {"distinct attribute names on one skipped element, 60 MiB",
       DistinctNames(60 << 20, "<TESKOV><X", " a{:x}=\"\"", "/></TESKOV>\n"), kBudgetBound},
      {"4 M namespace declarations on the root, 60 MB",
       DistinctNames(60'000'000, "<TESKOV", " xmlns:p{}=\"u\"", "/>\n"), kBudgetBound},
      {"4,000 long attribute names that the parser and the decoder keep, then <AGENT/> up to "
       "what the record alone could take, 60 MiB",
       NamesThenEntries(60 << 20), kBudgetBound},
      {fmt::format("the generated configuration with {} AGENT entries", agents),
       GenerateConfig(agents), ""},
  };
  return documents;
}

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "bench_teskconf_load: {}\n", what);
  std::exit(1);
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// How a program run ended.
struct Finished {
  double ms = 0;       // time taken
  int status = -1;     // exit status; -1 when it did not exit
  std::string output;  // what it wrote on standard output
};

// Runs a program to its end with standard output on a pipe that is read until
// every writer has closed it, so that a program that detaches is timed until
// its detached part has ended too. With `quiet`, its error stream goes to
// /dev/null (a tool that reports a hostile document at length).
Finished Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
             bool quiet = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    Die("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Finished finished;
  (void)sysio::ReadAll(out[0], finished.output);  // what arrived until the end or a failure
  ::close(out[0]);
  const sysio::Result<int> status = sysio::WaitChild(pid);
  if (!status) Die("waitpid");
  finished.ms = Milliseconds(Clock::now() - start);
  if (WIFEXITED(*status)) finished.status = WEXITSTATUS(*status);
  return finished;
}

// Run, failing the benchmark when the program does not exit with status 0.
// Returns the time taken in ms.
double RunProgram(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extraEnv = {}) {
  const Finished finished = Run(argv, extraEnv);
  if (finished.status != 0) {
    Die(fmt::format("{} did not succeed; it wrote: {}", argv[0], finished.output));
  }
  return finished.ms;
}

// The peak resident size of a program's process in KiB, median of `rounds`
// runs. GNU time forks it from its own small process: a process started by
// this (large) benchmark directly would count the benchmark's pages too,
// since a process's peak survives exec. With `mayFail`, a program that
// refuses its input is measured too.
long PeakKiB(int rounds, const std::string& outFile, const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnv = {}, bool mayFail = false) {
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", outFile};
  timed.insert(timed.end(), argv.begin(), argv.end());
  std::vector<double> peaks;
  for (int i = 0; i < rounds; ++i) {
    if (mayFail) {
      (void)Run(timed, extraEnv, true);
    } else {
      (void)RunProgram(timed, extraEnv);
    }
    // A program that failed gets a line of its own before the figure.
    std::ifstream in(outFile);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    long kib = 0;
    const auto [end, fault] = std::from_chars(last.data(), last.data() + last.size(), kib);
    if (fault != std::errc() || end != last.data() + last.size() || last.empty()) {
      Die("no figure from /usr/bin/time");
    }
    peaks.push_back(static_cast<double>(kib));
  }
  return static_cast<long>(Median(peaks));
}

template <class F>
double MedianMs(int rounds, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(Milliseconds(Clock::now() - start));
  }
  return Median(times);
}

struct Paired {
  double first;   // median time of the first command, ms
  double second;  // median time of the second command, ms
  double ratio;   // median of the per-round ratios first / second
};

// Runs both commands once per round, taking turns at going first, so that a
// change in the machine's load affects both alike.
template <class A, class B>
Paired RunPaired(int rounds, A&& first, B&& second) {
  std::vector<double> a, b, ratios;
  for (int i = 0; i < rounds; ++i) {
    double ta = 0, tb = 0;
    if (i % 2 == 0) {
      ta = first();
      tb = second();
    } else {
      tb = second();
      ta = first();
    }
    a.push_back(ta);
    b.push_back(tb);
    ratios.push_back(ta / tb);
  }
  return {Median(a), Median(b), Median(ratios)};
}

// An installation home whose check program ends at once (by default; the
// benchmark's own check program makes $READY_FILE first).
struct Installation {
  fs::path home;
  std::string config;
  std::uintmax_t configBytes = 0;

  Installation(const fs::path& root, const std::string& name, const std::string& xml,
               const fs::path& checkProgram = "/bin/true")
      : home(root / name), config((root / name / "config" / "teskov.xml").string()) {
    fs::create_directories(home / "config");
    fs::create_directories(home / "bin");
    fs::copy_file(checkProgram, home / "bin" / "orvaneCheck");
    std::ofstream(config, std::ios::binary) << xml;
    configBytes = fs::file_size(config);
  }
  std::string Env() const { return "TESKOV_ROOT=" + home.string(); }
};

// The moments of one loader start, in ms after it was started (see the
// header): each a median over the rounds.
struct StartPhases {
  double started = 0;    // "Started Orvane Loader" stamped
  double checkRuns = 0;  // the check program has made its file
  double loaded = 0;     // "Loaded Orvane Check" stamped
  double returned = 0;   // the started process has returned
  double ended = 0;      // the detached process has ended
};

// The wall-clock time of the last log record of `home` that holds `text`, in
// microseconds since the epoch, or a negative value when there is none. The
// record is stamped in local time, "YYYY/MM/DD HH:MM:SS.uuuuuu ...".
double RecordMicros(const fs::path& home, std::string_view text) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home / "log", error)) {
    std::ifstream in(entry.path());
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) last = line;
    }
    std::tm local{};
    int micros = 0;
    const char* rest =
        last.empty() ? nullptr : ::strptime(last.c_str(), "%Y/%m/%d %H:%M:%S", &local);
    if (rest == nullptr || std::sscanf(rest, ".%6d", &micros) != 1) continue;
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local)) * 1e6 + micros;
  }
  return -1;
}

double NowMicros() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts the loader on `home` with its check program making `ready` (the
// check program of the installation must be the benchmark's), and takes the
// moments of StartPhases from the clock, the log and the file's time.
StartPhases TimeStartPhases(int rounds, const std::string& loader, const fs::path& home) {
  const std::string ready = (home / "ready").string();
  std::vector<double> started, checkRuns, loaded, returned, ended;
  for (int i = 0; i < rounds; ++i) {
    fs::remove(ready);
    std::vector<std::string> env = {"TESKOV_ROOT=" + home.string(), "READY_FILE=" + ready};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* const argv[] = {const_cast<char*>(loader.c_str()), nullptr};
    const double start = NowMicros();
    pid_t pid = 0;
    if (::posix_spawn(&pid, loader.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      Die("cannot start " + loader);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const sysio::Result<int> status = sysio::WaitChild(pid);
    const double returnedAt = NowMicros();
    std::string output;
    (void)sysio::ReadAll(out[0], output);  // until the detached process has ended
    const double endedAt = NowMicros();
    ::close(out[0]);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      Die("the loader did not succeed; it wrote: " + output);
    }
    // The check program runs on by itself: its file may come after the loader's end.
    struct stat made {};
    for (int waited = 0; ::stat(ready.c_str(), &made) != 0; ++waited) {
      if (waited == 10000) Die("the check program did not run within 10 s on " + home.string());
      ::usleep(1000);
    }
    const double readyAt = static_cast<double>(made.st_mtim.tv_sec) * 1e6 +
                           static_cast<double>(made.st_mtim.tv_nsec) / 1e3;
    const double startedAt = RecordMicros(home, "Started Orvane Loader");
    const double loadedAt = RecordMicros(home, "Loaded Orvane Check");
    if (startedAt < start || loadedAt < start)
      Die("no log records of this start in " + home.string());
    started.push_back((startedAt - start) / 1e3);
    checkRuns.push_back((readyAt - start) / 1e3);
    loaded.push_back((loadedAt - start) / 1e3);
    returned.push_back((returnedAt - start) / 1e3);
    ended.push_back((endedAt - start) / 1e3);
  }
  return {Median(started), Median(checkRuns), Median(loaded), Median(returned), Median(ended)};
}

void PrintStartPhases(std::string_view what, const StartPhases& p) {
  fmt::print(
      "  {:<24} log record stamped {:6.2f}, check program runs {:6.2f}, launch logged {:6.2f}, "
      "returned {:6.2f}, detached process ended {:6.2f} ms\n",
      what, p.started, p.checkRuns, p.loaded, p.returned, p.ended);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads `path` into the parser's own buffer and parses it as the decoder
// does: without namespace processing, whole and final in one pass, `onStart` called
// for every element. Returns whether the file was read and is well-formed.
bool ParseFile(const char* path, XML_StartElementHandler onStart, void* userData) {
  const sysio::internal::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_size <= 0) return false;
  const auto size = static_cast<std::size_t>(status.st_size);
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, userData);
  XML_SetElementHandler(parser, onStart, [](void*, const XML_Char*) {});
  char* buffer = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(size)));
  const sysio::ReadTotals read =
      buffer != nullptr ? sysio::ReadUpTo(fd.get(), buffer, size) : sysio::ReadTotals{0, ENOMEM};
  const bool parsed = read.error == 0 && XML_ParseBuffer(parser, static_cast<int>(read.bytes),
                                                         XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed;
}

// The parser's share of a load: every attribute value is looked at, and
// nothing is built from it.
int ParseOnce(const char* path) {
  unsigned long seen = 0;
  const auto onStart = [](void* data, const XML_Char*, const XML_Char** attributes) {
    for (; *attributes != nullptr; attributes += 2) {
      *static_cast<unsigned long*>(data) += std::strlen(attributes[1]);
    }
  };
  return ParseFile(path, onStart, &seen) && seen > 0 ? 0 : 1;
}

// The least that building the records while parsing can cost: the generated
// file's layout written out by hand, with room reserved for the exact number
// of entries, and no tables, prefixes, integer checks or fault positions.
// What the decoder costs above this is the price of being general and strict.
struct HandBuilt {
  tesk::TeskConfig config;
  bool inVoiceAgent = false;
};

std::int64_t Number(const char* text) {
  std::int64_t value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

void XMLCALL BuildByHand(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& built = *static_cast<HandBuilt*>(data);
  tesk::TeskConfig& config = built.config;
  const std::string_view element = name;
  const auto each = [&](auto&& store) {
    for (; *attributes != nullptr; attributes += 2)
      store(std::string_view(attributes[0]), attributes[1]);
  };
  if (element == "VOICEAGENT") {
    built.inVoiceAgent = true;
  } else if (element == "AGENT" && built.inVoiceAgent) {
    tesk::AgentInfo& agent = config.VoiceAgentConfig.AgentInfo.emplace_back();
    each([&](std::string_view key, const char* value) {
      if (key == "name")
        agent.Name = value;
      else if (key == "action")
        agent.Action = value;
      else if (key == "port")
        agent.Port = Number(value);
      else if (key == "voiceport")
        agent.VoicePort = Number(value);
      else if (key == "ip")
        agent.IP = value;
    });
  } else if (element == "AGENT") {
    tesk::AgentConfig& agent = config.AgentConfig.emplace_back();
    each([&](std::string_view key, const char* value) {
      if (key == "name")
        agent.Name = value;
      else if (key == "value")
        agent.Value = value;
    });
  } else if (element == "REGISTER") {
    tesk::RegisterConfig& reg = config.AgentConfig.back().RegisterConfig;
    each([&](std::string_view key, const char* value) {
      if (key == "value")
        reg.RegisterValue = value;
      else if (key == "transport")
        reg.RegisterTransport = value;
      else if (key == "expire")
        reg.RegisterExpire = Number(value);
      else if (key == "username")
        reg.RegisterUserName = value;
    });
  } else if (element == "OPTIONS") {
    tesk::OptionsConfig& options = config.AgentConfig.back().OptionsConfig;
    each([&](std::string_view key, const char* value) {
      if (key == "value")
        options.OptionsValue = value;
      else if (key == "interval")
        options.OptionsInterval = Number(value);
    });
  } else if (element == "MEDIA") {
    tesk::MediaConfig& media = config.AgentConfig.back().MediaConfig;
    each([&](std::string_view key, const char* value) {
      if (key == "m")
        media.Media = value;
      else if (key == "port")
        media.Port = Number(value);
      else if (key == "format")
        media.Format = value;
    });
  }
}

int BuildOnce(const char* path, int agents) {
  auto* built = new HandBuilt;  // kept to the end, as the loader keeps its record
  built->config.AgentConfig.reserve(static_cast<std::size_t>(agents));
  built->config.VoiceAgentConfig.AgentInfo.reserve(static_cast<std::size_t>(agents / 10));
  const bool parsed = ParseFile(path, BuildByHand, built);
  return parsed && built->config.AgentConfig.size() == static_cast<std::size_t>(agents) ? 0 : 1;
}

// The last line of `output` that holds `part` (the loader's cause line
// follows its report), or empty.
std::string LastLineWith(const std::string& output, std::string_view part) {
  const std::size_t at = output.rfind(part);
  if (part.empty() || at == std::string::npos) return {};
  const std::size_t newline = output.rfind('\n', at);
  const std::size_t from = newline == std::string::npos ? 0 : newline + 1;
  return output.substr(from, output.find('\n', at) - from);
}

// One run of a program under GNU time and a time limit: how long it took,
// its peak resident size, how it ended and what it wrote.
struct Measured {
  double ms = 0;
  long peakKiB = 0;
  int status = -1;       // exit status
  bool stopped = false;  // killed at the time limit
  std::string output;
};

constexpr int kTimeLimitSeconds = 60;

Measured Measure(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& timeFile) {
  std::vector<std::string> timed = {"/usr/bin/time",
                                    "-f",
                                    "%M",
                                    "-o",
                                    timeFile,
                                    "timeout",
                                    "-s",
                                    "KILL",
                                    std::to_string(kTimeLimitSeconds)};
  timed.insert(timed.end(), argv.begin(), argv.end());
  const Finished finished = Run(timed, extraEnv, true);
  Measured measured;
  measured.ms = finished.ms;
  measured.status = finished.status;
  measured.stopped = finished.status == 128 + SIGKILL;  // what timeout reports for a kill
  measured.output = finished.output;
  // A program that failed gets a line of its own before the figure.
  std::ifstream in(timeFile);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  const auto [end, fault] =
      std::from_chars(last.data(), last.data() + last.size(), measured.peakKiB);
  if (fault != std::errc() || end != last.data() + last.size() || last.empty()) {
    Die("no figure from /usr/bin/time");
  }
  return measured;
}

// Each hostile document under the loader, `xmllint --noout` and, with
// --baseline, the older loader, taking turns at going first, each stopped
// after kTimeLimitSeconds: the medians of time and peak resident size. The
// loader's report must name the bound that stopped it, or the document
// must load: a row that measured anything else fails the benchmark. Every
// row is held against the goal (within 5 s, a peak of at most 4 times the
// file's size and 48 MiB); the benchmark exits with 1 when one misses it.
bool HostileRows(const fs::path& root, const std::string& loader, const std::string& baseline,
                 long demoPeak, int rounds, const std::string& timeFile) {
  fmt::print(
      "hostile documents, medians of {} rounds (programs take turns at going first, each stopped "
      "after {} s);\n  goal for the loader: within 5 s, peak at most 4 x the file's size + 48 "
      "MiB; the demo start peaks at {} KiB\n",
      rounds, kTimeLimitSeconds, demoPeak);
  struct Program {
    std::string label;
    std::vector<std::string> argv;  // the file's path is appended
    bool isLoader;
  };
  std::vector<Program> programs = {{"loader", {loader}, true},
                                   {"xmllint --noout", {"xmllint", "--noout"}, false}};
  if (!baseline.empty()) programs.push_back({"previous loader", {baseline}, true});
  bool allWithinGoal = true;
  int index = 0;
  for (const Hostile& hostile : HostileDocuments(static_cast<std::size_t>(tesk::kMaxConfigBytes))) {
    const Installation at(root, fmt::format("hostile{}", index++), hostile.xml);
    const auto measure = [&](const Program& program) {
      if (program.isLoader) return Measure(program.argv, {at.Env()}, timeFile);
      std::vector<std::string> argv = program.argv;
      argv.push_back(at.config);
      return Measure(argv, {}, timeFile);
    };
    std::vector<std::vector<Measured>> runs(programs.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t turn = 0; turn < programs.size(); ++turn) {
        const std::size_t which = (turn + static_cast<std::size_t>(round)) % programs.size();
        runs[which].push_back(measure(programs[which]));
      }
    }
    const Measured& first = runs[0].front();
    const std::string report = LastLineWith(first.output, hostile.cause);
    const bool loads = *hostile.cause == '\0';
    if (loads ? first.status != 0 : report.empty()) {
      Die(fmt::format("the loader did not {} on \"{}\"; it wrote: {}",
                      loads ? "load" : "name the bound", hostile.what,
                      first.output.substr(0, 500)));
    }
    const double sizeMiB = static_cast<double>(at.configBytes) / 1048576.0;
    fmt::print("  {} ({:.2f} MiB)\n", hostile.what, sizeMiB);
    double loaderMs = 0;
    long loaderPeak = 0;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      std::vector<double> ms;
      std::vector<double> peaks;
      for (const Measured& run : runs[i]) {
        ms.push_back(run.ms);
        peaks.push_back(static_cast<double>(run.peakKiB));
      }
      const Measured& last = runs[i].back();
      std::string outcome;
      if (last.stopped) {
        outcome = fmt::format("stopped after {} s", kTimeLimitSeconds);
      } else if (i == 0) {
        outcome = loads ? std::string("loads") : report.substr(0, 150);
      } else if (programs[i].isLoader) {
        outcome = last.status == 0 ? "loads" : LastLineWith(last.output, "xml:").substr(0, 150);
      } else {
        outcome = fmt::format("exit status {}", last.status);
      }
      // A program stopped at the time limit leaves only the limit's own peak.
      const auto peak = static_cast<long>(Median(peaks));
      const std::string peakText = last.stopped ? "-" : std::to_string(peak);
      fmt::print("    {:<16} {:>9.0f} ms {:>9} KiB   {}\n", programs[i].label, Median(ms), peakText,
                 outcome);
      if (i == 0) {
        loaderMs = Median(ms);
        loaderPeak = peak;
      }
    }
    const double goalKiB = 4.0 * static_cast<double>(at.configBytes) / 1024.0 + 48.0 * 1024.0;
    const bool within = loaderMs <= 5000.0 && static_cast<double>(loaderPeak) <= goalKiB;
    allWithinGoal = allWithinGoal && within;
    fmt::print(
        "    goal: <= 5000 ms, <= {:.0f} KiB: {} (peak above the demo start: {:.2f} x the "
        "file)\n",
        goalKiB, within ? "within" : "MISSED",
        static_cast<double>(loaderPeak - demoPeak) * 1024.0 / static_cast<double>(at.configBytes));
    std::fflush(stdout);  // a row at a time: the whole run takes many minutes
  }
  return allWithinGoal;
}

// Which build `loader` comes from, as its build directory's CMake cache says:
// the build type and flags (the package build, scripts/package, links with
// Debian's hardening flags, -z now among them).
std::string BuildOf(const std::string& loader) {
  const fs::path build = fs::path(loader).parent_path().parent_path();
  std::ifstream in(build / "CMakeCache.txt");
  std::string line;
  std::string type;
  std::string compileFlags;
  std::string linkFlags;
  const auto value = [&line] { return line.substr(line.find('=') + 1); };
  while (std::getline(in, line)) {
    if (line.starts_with("CMAKE_BUILD_TYPE:")) type = value();
    if (line.starts_with("CMAKE_CXX_FLAGS:")) compileFlags = value();
    if (line.starts_with("CMAKE_EXE_LINKER_FLAGS:")) linkFlags = value();
  }
  if (type.empty()) return "build: unknown (no CMake cache in " + build.string() + ")";
  return fmt::format("build: {} ({}; compiler flags: {}; linker flags: {})", build.string(), type,
                     compileFlags.empty() ? "none" : compileFlags,
                     linkFlags.empty() ? "none" : linkFlags);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write-config") {
    std::ofstream(argv[3], std::ios::binary) << GenerateConfig(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--load-once") {
    const auto [config, error] = tesk::OpenConfig(argv[2], "/opt/teskov");
    return error == nullptr && config != nullptr ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--parse-once") return ParseOnce(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--build-by-hand") {
    return BuildOnce(argv[2], std::atoi(argv[3]));
  }
  int agents = 10000;
  int rounds = 21;
  std::string loader = TESKCONF_BENCH_LOADER;
  std::string baseline;
  bool entries = true;
  bool hostile = true;
  constexpr std::string_view kUsage =
      "usage: bench_teskconf_load [--agents N] [--rounds N] [--loader PATH] [--baseline PATH] "
      "[--hostile-only | --no-hostile]";
  const auto usage = [&] { Die(std::string(kUsage)); };
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      fmt::print("{}\n", kUsage);
      return 0;
    }
    if (option == "--hostile-only") {
      entries = false;
      continue;
    }
    if (option == "--no-hostile") {
      hostile = false;
      continue;
    }
    // Every other option takes a value: a lone or unknown one is refused
    // rather than ignored, so that it never starts a run of several minutes.
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (option == "--agents") {
      agents = std::atoi(value);
    } else if (option == "--rounds") {
      rounds = std::atoi(value);
    } else if (option == "--loader") {
      loader = value;
    } else if (option == "--baseline") {
      baseline = value;
    } else {
      usage();
    }
  }
  if (agents < 1 || rounds < 1) Die("--agents and --rounds must be positive");
  if (!entries && !hostile) usage();

  const fs::path root = fs::temp_directory_path() / fmt::format("teskconf-bench.{}", getpid());
  fs::create_directories(root);
  const std::string peakFile = (root / "peak").string();
  const int hostileRounds = std::clamp(rounds / 7, 1, 3);
  if (!entries) {
    const Installation demo(root, "demo", ReadFile(TESKCONF_BENCH_DEMO_CONFIG));
    fmt::print("loader: {}\n{}\n", loader, BuildOf(loader));
    const bool within =
        HostileRows(root, loader, baseline, PeakKiB(5, peakFile, {loader}, {demo.Env()}),
                    hostileRounds, peakFile);
    fs::remove_all(root);
    return within ? 0 : 1;
  }
  const Installation large(root, "large", GenerateConfig(agents));
  const Installation huge(root, "huge", GenerateConfig(agents * 10));
  const Installation demo(root, "demo", ReadFile(TESKCONF_BENCH_DEMO_CONFIG));

  const auto [check, error] = tesk::LoadConfig(large.config, "/opt/teskov");
  if (error != nullptr || check->AgentConfig.size() != static_cast<std::size_t>(agents)) {
    Die("the generated file does not load: " + (error ? error->Text() : std::string()));
  }

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto loaderOn = [&](const Installation& at) {
    return [&] { return RunProgram({loader}, {at.Env()}); };
  };
  const auto xmlwfOn = [&](const Installation& at) {
    return [&] { return RunProgram({"xmlwf", at.config}); };
  };

  const double inProcess =
      MedianMs(rounds, [&] { (void)tesk::LoadConfig(large.config, "/opt/teskov"); });
  const Paired loadOnly = RunPaired(
      rounds,
      [&] {
        return RunProgram({self, "--load-once", large.config});
      },
      [&] {
        return RunProgram({"xmllint", "--noout", large.config});
      });
  const Paired loadOnlyXmlwf = RunPaired(
      rounds,
      [&] {
        return RunProgram({self, "--load-once", large.config});
      },
      xmlwfOn(large));
  const Paired parseOnly = RunPaired(
      rounds,
      [&] {
        return RunProgram({self, "--parse-once", large.config});
      },
      xmlwfOn(large));
  const Paired byHand = RunPaired(
      rounds,
      [&] {
        return RunProgram({self, "--build-by-hand", large.config, std::to_string(agents)});
      },
      xmlwfOn(large));
  const Paired whole = RunPaired(rounds, loaderOn(large), xmlwfOn(large));
  const Paired growth = RunPaired(std::max(rounds / 4, 3), loaderOn(huge), xmlwfOn(huge));
  const Paired small = RunPaired(rounds, loaderOn(demo), [] { return RunProgram({"true"}); });
  const Installation timedLarge(root, "timed-large", GenerateConfig(agents),
                                TESKCONF_BENCH_READY_CHECK);
  const Installation timedEmpty(root, "timed-empty", GenerateConfig(0), TESKCONF_BENCH_READY_CHECK);
  const StartPhases largePhases = TimeStartPhases(rounds, loader, timedLarge.home);
  const StartPhases emptyPhases = TimeStartPhases(rounds, loader, timedEmpty.home);
  Paired versus{};
  Paired versusLarge{};
  if (!baseline.empty()) {
    versus =
        RunPaired(rounds * 3, loaderOn(demo), [&] { return RunProgram({baseline}, {demo.Env()}); });
    versusLarge = RunPaired(rounds * 3, loaderOn(large),
                            [&] { return RunProgram({baseline}, {large.Env()}); });
  }
  const int peakRounds = 5;
  const long largePeak = PeakKiB(peakRounds, peakFile, {loader}, {large.Env()});
  const long hugePeak = PeakKiB(peakRounds, peakFile, {loader}, {huge.Env()});
  const long demoPeak = PeakKiB(peakRounds, peakFile, {loader}, {demo.Env()});
  const long xmlwfPeak = PeakKiB(peakRounds, peakFile, {"xmlwf", large.config});

  const double mb = 1048576.0;
  fmt::print("loader: {}\n{}\n", loader, BuildOf(loader));
  fmt::print("file: {} AGENT entries, {:.2f} MB; medians of {} rounds (paired runs take turns)\n",
             agents, static_cast<double>(large.configBytes) / mb, rounds);
  fmt::print("  LoadConfig in this process                {:8.2f} ms\n", inProcess);
  fmt::print("  process that only loads / xmllint --noout {:8.2f} / {:8.2f} ms   ratio {:.2f}\n",
             loadOnly.first, loadOnly.second, loadOnly.ratio);
  fmt::print("  process that only parses / xmlwf          {:8.2f} / {:8.2f} ms   ratio {:.2f}\n",
             parseOnly.first, parseOnly.second, parseOnly.ratio);
  fmt::print("  records built by hand while parsing / xmlwf {:6.2f} / {:8.2f} ms   ratio {:.2f}\n",
             byHand.first, byHand.second, byHand.ratio);
  const double loadGoal = 1.15 * byHand.ratio;
  fmt::print(
      "  process that only loads / xmlwf           {:8.2f} / {:8.2f} ms   ratio {:.2f}"
      "   (goal <= 1.15 x the row above = {:.2f}: {})\n",
      loadOnlyXmlwf.first, loadOnlyXmlwf.second, loadOnlyXmlwf.ratio, loadGoal,
      loadOnlyXmlwf.ratio <= loadGoal ? "within" : "MISSED");
  fmt::print(
      "  loader (whole) / xmlwf                    {:8.2f} / {:8.2f} ms   ratio {:.2f}"
      "   (goal <= 1.45: {})\n",
      whole.first, whole.second, whole.ratio, whole.ratio <= 1.45 ? "within" : "MISSED");
  fmt::print("where a loader start goes, ms after the start (medians of {} starts):\n", rounds);
  PrintStartPhases(fmt::format("{} AGENT entries", agents), largePhases);
  PrintStartPhases("no AGENT entry", emptyPhases);

  const double extraKiB = static_cast<double>(largePeak - demoPeak);
  fmt::print(
      "peak resident size: loader {} KiB on this file, {} KiB on the demo file; xmlwf {} KiB\n",
      largePeak, demoPeak, xmlwfPeak);
  fmt::print("  above the demo: {:.2f} MB = {:.2f} x the file's size   (goal <= 3.00)\n",
             extraKiB / 1024.0, extraKiB * 1024.0 / static_cast<double>(large.configBytes));

  fmt::print("growth: {} AGENT entries, {:.2f} MB, peak {} KiB\n", agents * 10,
             static_cast<double>(huge.configBytes) / mb, hugePeak);
  fmt::print("  loader (whole) / xmlwf                    {:8.2f} / {:8.2f} ms   ratio {:.2f}\n",
             growth.first, growth.second, growth.ratio);
  const double smallMs = small.first;
  fmt::print("  loader time above the demo start, 10x / 1x entries: {:.2f}   (linear: 10)\n",
             (growth.first - smallMs) / std::max(whole.first - smallMs, 1e-3));
  fmt::print("  peak size above the demo, 10x / 1x entries:         {:.2f}   (linear: 10)\n",
             static_cast<double>(hugePeak - demoPeak) / std::max(extraKiB, 1.0));

  fmt::print("small demo configuration: loader {:.2f} ms (true: {:.2f} ms)\n", small.first,
             small.second);
  if (!baseline.empty()) {
    fmt::print(
        "  loader / {} on the demo, {} paired rounds: {:.2f} / {:.2f} ms   ratio {:.3f}"
        "   (goal <= 1.05)\n",
        baseline, rounds * 3, versus.first, versus.second, versus.ratio);
    fmt::print(
        "  loader / {} on {} AGENT entries, {} paired rounds: {:.2f} / {:.2f} ms   ratio {:.3f}"
        "   (goal <= 1.05)\n",
        baseline, agents, rounds * 3, versusLarge.first, versusLarge.second, versusLarge.ratio);
  }
  const bool within =
      !hostile || HostileRows(root, loader, baseline, demoPeak, hostileRounds, peakFile);
  fs::remove_all(root);
  return within ? 0 : 1;
}
