// Loading a large generated configuration (10,000 AGENT entries by default),
// measured against the XML tools that only check well-formedness:
//
//   bench_teskconf_load [--agents N] [--rounds N] [--loader PATH] [--baseline PATH]
//
//  1. LoadConfig inside this process, and a fresh process that only loads
//     (this program re-runs itself), beside `xmllint --noout`; and a fresh
//     process that only parses the file as the decoder does, building
//     nothing, beside `xmlwf`: the floor that the parser itself sets; and
//     one that builds the records by hand while parsing, beside `xmlwf`: the
//     floor for any decoder of these records on this parser;
//  2. the whole `loader` program (load, log, detach, launch, until the
//     detached loader has ended) on an installation with that configuration,
//     paired with `xmlwf` on the same file: each round runs both, in turns
//     first, and the median of the per-round ratios is printed (goal <= 1.3);
//  3. the loader's peak resident size on that installation above its size on
//     the small demo configuration, as a multiple of the file's size (goal <= 3);
//  4. the same loader and xmlwf on ten times as many entries, to show that the
//     cost grows linearly (time per entry, 10x file against 1x file);
//  5. with --baseline OLD_LOADER: the small demo configuration started by
//     `loader` and by OLD_LOADER in pairs, median ratio (goal <= 1.05).
//
// --loader picks the loader binary to measure (default: the one built with
// this benchmark), so that an older build can be measured by the same code.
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sysio/unique_fd.h"
#include "teskconf/configload.h"
#include "teskconf/teskconf.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string GenerateConfig(int agents) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TESKOV version=\"1.0\">\n"
      "  <INFO><PRODUCT>Orvane</PRODUCT><TENENTID>tenant-01</TENENTID>"
      "<SERVERID>7</SERVERID><SERVERIP>10.0.0.5</SERVERIP></INFO>\n"
      "  <LOG><PATH>log</PATH><DISKLIMIT>1</DISKLIMIT><LEVEL>INFO</LEVEL>"
      "<OUTPUT>FILE</OUTPUT><ROTATE size=\"30\" num=\"10\" yesno=\"YES\"/>"
      "<DELPERIOD day=\"30\" hour=\"3\"/></LOG>\n"
      "  <SIP value=\"on\" transport=\"udp\" port=\"5060\" proxy=\"10.0.0.1\"/>\n";
  for (int i = 0; i < agents; ++i) {
    xml += fmt::format(
        "  <AGENT name=\"agent-{0:05}\" value=\"sip:agent{0}@10.1.{1}.{2}\">\n"
        "    <REGISTER value=\"sip:registrar.example\" transport=\"udp\" expire=\"3600\" "
        "username=\"user{0}\"/>\n"
        "    <OPTIONS value=\"on\" interval=\"30\"/>\n"
        "    <MEDIA m=\"audio\" port=\"{3}\" format=\"0 8 101\"/>\n"
        "  </AGENT>\n",
        i, i / 256 % 256, i % 256, 20000 + 2 * i);
  }
  xml += "  <VOICEAGENT>\n";
  for (int i = 0; i < agents / 10; ++i) {
    xml += fmt::format(
        "    <AGENT name=\"voice-{0}\" action=\"record\" port=\"{1}\" voiceport=\"{2}\" "
        "ip=\"10.2.{3}.{4}\"/>\n",
        i, 30000 + i, 40000 + i, i / 256 % 256, i % 256);
  }
  xml += "    <SERVER port=\"8000\" baseport=\"20000\" range=\"1000\">10.0.0.2</SERVER>\n";
  xml += "  </VOICEAGENT>\n  <PBX><IP>10.0.0.3</IP><PORT>5080</PORT></PBX>\n</TESKOV>\n";
  return xml;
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

// Runs a program to its end with standard output on a pipe that is read until
// every writer has closed it, so that a program that detaches is timed until
// its detached part has ended too. Returns the time taken in ms; fails the
// benchmark when the program does not exit with status 0.
double RunProgram(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extraEnv = {}) {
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

  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    Die("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) Die("waitpid");
  const double ms = Milliseconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(fmt::format("{} did not succeed; it wrote: {}", argv[0], output));
  }
  return ms;
}

// The peak resident size of a program's process in KiB, median of `rounds`
// runs. GNU time forks it from its own small process: a process started by
// this (large) benchmark directly would count the benchmark's pages too,
// since a process's peak survives exec.
long PeakKiB(int rounds, const std::string& outFile, const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", outFile};
  timed.insert(timed.end(), argv.begin(), argv.end());
  std::vector<double> peaks;
  for (int i = 0; i < rounds; ++i) {
    (void)RunProgram(timed, extraEnv);
    std::ifstream in(outFile);
    long kib = 0;
    if (!(in >> kib)) Die("no figure from /usr/bin/time");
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

// An installation home whose check program ends at once.
struct Installation {
  fs::path home;
  std::string config;
  std::uintmax_t configBytes = 0;

  Installation(const fs::path& root, const std::string& name, const std::string& xml)
      : home(root / name), config((root / name / "config" / "teskov.xml").string()) {
    fs::create_directories(home / "config");
    fs::create_directories(home / "bin");
    fs::copy_file("/bin/true", home / "bin" / "orvaneCheck");
    std::ofstream(config, std::ios::binary) << xml;
    configBytes = fs::file_size(config);
  }
  std::string Env() const { return "TESKOV_ROOT=" + home.string(); }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads `path` into the parser's own buffer and parses it as the decoder
// does: namespaces processed, whole and final in one pass, `onStart` called
// for every element. Returns whether the file was read and is well-formed.
bool ParseFile(const char* path, XML_StartElementHandler onStart, void* userData) {
  const sysio::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_size <= 0) return false;
  const auto size = static_cast<std::size_t>(status.st_size);
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
  XML_SetUserData(parser, userData);
  XML_SetElementHandler(parser, onStart, [](void*, const XML_Char*) {});
  char* buffer = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(size)));
  const tesk::ReadTotals read =
      buffer != nullptr ? tesk::ReadUpTo(fd.get(), buffer, size) : tesk::ReadTotals{0, ENOMEM};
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
// of entries, and no tables, namespaces, integer checks or fault positions.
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
  constexpr std::string_view kUsage =
      "usage: bench_teskconf_load [--agents N] [--rounds N] [--loader PATH] [--baseline PATH]";
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      fmt::print("{}\n", kUsage);
      return 0;
    }
    // Every other option takes a value: a lone or unknown one is refused
    // rather than ignored, so that it never starts a run of several minutes.
    if (i + 1 >= argc) Die(std::string(kUsage));
    if (option == "--agents") {
      agents = std::atoi(argv[i + 1]);
    } else if (option == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (option == "--loader") {
      loader = argv[i + 1];
    } else if (option == "--baseline") {
      baseline = argv[i + 1];
    } else {
      Die(std::string(kUsage));
    }
  }
  if (agents < 1 || rounds < 1) Die("--agents and --rounds must be positive");

  const fs::path root = fs::temp_directory_path() / fmt::format("teskconf-bench.{}", getpid());
  fs::create_directories(root);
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
  Paired versus{};
  if (!baseline.empty()) {
    versus =
        RunPaired(rounds * 3, loaderOn(demo), [&] { return RunProgram({baseline}, {demo.Env()}); });
  }
  const std::string peakFile = (root / "peak").string();
  const int peakRounds = 5;
  const long largePeak = PeakKiB(peakRounds, peakFile, {loader}, {large.Env()});
  const long hugePeak = PeakKiB(peakRounds, peakFile, {loader}, {huge.Env()});
  const long demoPeak = PeakKiB(peakRounds, peakFile, {loader}, {demo.Env()});
  const long xmlwfPeak = PeakKiB(peakRounds, peakFile, {"xmlwf", large.config});
  fs::remove_all(root);

  const double mb = 1048576.0;
  fmt::print("loader: {}\n", loader);
  fmt::print("file: {} AGENT entries, {:.2f} MB; medians of {} rounds (paired runs take turns)\n",
             agents, static_cast<double>(large.configBytes) / mb, rounds);
  fmt::print("  LoadConfig in this process                {:8.2f} ms\n", inProcess);
  fmt::print("  process that only loads / xmllint --noout {:8.2f} / {:8.2f} ms   ratio {:.2f}\n",
             loadOnly.first, loadOnly.second, loadOnly.ratio);
  fmt::print("  process that only parses / xmlwf          {:8.2f} / {:8.2f} ms   ratio {:.2f}\n",
             parseOnly.first, parseOnly.second, parseOnly.ratio);
  fmt::print("  records built by hand while parsing / xmlwf {:6.2f} / {:8.2f} ms   ratio {:.2f}\n",
             byHand.first, byHand.second, byHand.ratio);
  fmt::print(
      "  loader (whole) / xmlwf                    {:8.2f} / {:8.2f} ms   ratio {:.2f}"
      "   (goal <= 1.30)\n",
      whole.first, whole.second, whole.ratio);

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
  }
  return 0;
}
