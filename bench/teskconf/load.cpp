// Generates a configuration with about 10,000 AGENT entries and prints how
// long loading it takes beside `xmllint --noout` (a well-formedness check
// alone) on the same file, so that the two compare in one run.
//
//   bench_teskconf_load [agents] [rounds]
//
// Both are timed as whole processes (this program re-runs itself to load
// once), next to the cost of starting a process that does nothing; the load
// is also timed inside this process, where no start-up cost applies.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "teskconf/configload.h"
#include "teskconf/teskconf.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string GenerateConfig(int agents) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TESKOV version=\"1.0\">\n"
      "  <INFO><PRODUCT>Orvane</PRODUCT><TENENTID>tenant-01</TENENTID>"
      "<SERVERID>7</SERVERID><SERVERIP>10.0.0.5</SERVERIP></INFO>\n"
      "  <LOG><PATH>log</PATH><DISKLIMIT>500</DISKLIMIT><LEVEL>INFO</LEVEL>"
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

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Timing {
  double median;
  double min;
};

template <class F>
Timing Measure(int rounds, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(Milliseconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

// Runs a program to its end; fails the benchmark when it does not succeed.
void RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "{} did not succeed\n", argv[0]);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load-once") {
    const auto [config, error] = tesk::OpenConfig(argv[2], "/opt/teskov");
    return error == nullptr && config != nullptr ? 0 : 1;
  }
  const int agents = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;

  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("teskconf-bench.{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "teskov.xml").string();
  const std::string xml = GenerateConfig(agents);
  std::ofstream(path, std::ios::binary) << xml;

  const auto [check, error] = tesk::LoadConfig(path, "/opt/teskov");
  if (error != nullptr || check->AgentConfig.size() != static_cast<std::size_t>(agents)) {
    fmt::print(stderr, "the generated file does not load: {}\n", error ? error->Text() : "");
    return 1;
  }

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const Timing inProcess = Measure(rounds, [&] { (void)tesk::LoadConfig(path, "/opt/teskov"); });
  const Timing loadProcess = Measure(rounds, [&] { RunProgram({self, "--load-once", path}); });
  const Timing xmllint = Measure(rounds, [&] { RunProgram({"xmllint", "--noout", path}); });
  const Timing floor = Measure(rounds, [&] { RunProgram({"true"}); });
  std::filesystem::remove_all(dir);

  fmt::print("file: {} AGENT entries, {:.2f} MB; median (min) of {} rounds\n", agents,
             static_cast<double>(xml.size()) / 1048576.0, rounds);
  fmt::print("  LoadConfig in this process      {:8.2f} ms ({:.2f})\n", inProcess.median,
             inProcess.min);
  fmt::print("  process: load with OpenConfig   {:8.2f} ms ({:.2f})\n", loadProcess.median,
             loadProcess.min);
  fmt::print("  process: xmllint --noout        {:8.2f} ms ({:.2f})\n", xmllint.median,
             xmllint.min);
  fmt::print("  process: true (start-up floor)  {:8.2f} ms ({:.2f})\n", floor.median, floor.min);
  fmt::print("ratio load / xmllint, as processes:           {:.2f}\n",
             loadProcess.median / xmllint.median);
  fmt::print("ratio in-process load / (xmllint - floor):    {:.2f}\n",
             inProcess.median / std::max(xmllint.median - floor.median, 1e-3));
  return 0;
}
