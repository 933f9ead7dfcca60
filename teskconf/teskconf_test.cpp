// Loading the configuration file: failures, the completed log section, the
// reading of the file, and OpenConfig's once-per-process outcome.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "teskconf/internal/configload.h"
#include "teskconf/teskconf.h"
#include "teskerror/teskerrordef.h"
#include "testsupport/account.h"
#include "testsupport/cases.h"
#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/tempdir.h"

namespace tesk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::PrintTo;

// Where the fixture's configuration file is, and what loading it must give.
struct FailureCase {
  const char* name;
  // Prepares the directory and returns the path to load.
  std::string (*prepare)(const testsupport::TempDir& dir);
  TeskError* const* error;
  // The cause's text, with "{path}" standing for the path; null: no cause.
  const char* cause;
};

class LoadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailure, ReturnsThePredefinedErrorWithItsCause) {
  const testsupport::TempDir dir;
  const std::string path = GetParam().prepare(dir);
  ::alarm(30);  // a load that blocks (on a FIFO, say) ends the test instead of hanging it
  const auto [config, error] = LoadConfig(path, "/opt/x");
  ::alarm(0);
  EXPECT_EQ(config, nullptr);
  ASSERT_EQ(error, *GetParam().error);
  const ErrorValue cause = error->GetError();
  if (GetParam().cause == nullptr) {
    EXPECT_EQ(cause, nullptr) << cause->Text();
    return;
  }
  ASSERT_NE(cause, nullptr);
  std::string expected = GetParam().cause;
  if (const auto at = expected.find("{path}"); at != std::string::npos)
    expected.replace(at, 6, path);
  if (expected.ends_with("...")) {
    EXPECT_THAT(cause->Text(), StartsWith(expected.substr(0, expected.size() - 3)));
  } else {
    EXPECT_EQ(cause->Text(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadFailure,
    ::testing::Values(
        FailureCase{"MissingFile", [](const testsupport::TempDir& d) { return d / "teskov.xml"; },
                    &TESKERRCONFOpenFile, "open {path}: no such file or directory"},
        FailureCase{"MissingDirectory",
                    [](const testsupport::TempDir& d) { return d / "config/teskov.xml"; },
                    &TESKERRCONFOpenFile, "open {path}: no such file or directory"},
        FailureCase{"EmptyFile",
                    [](const testsupport::TempDir& d) { return d.Write("teskov.xml", ""); },
                    &TESKERRCONFFileNotFound, nullptr},
        FailureCase{"Directory", [](const testsupport::TempDir& d) { return d.path(); },
                    &TESKERRCONFFileNotFound, "read {path}: is a directory"},
        // A directory whose reported size is 0 still reports the read error.
        FailureCase{"DirectoryOfSizeZero",
                    [](const testsupport::TempDir&) { return std::string("/proc/self"); },
                    &TESKERRCONFFileNotFound, "read {path}: is a directory"},
        FailureCase{
            "OtherRoot",
            [](const testsupport::TempDir& d) { return d.Write("teskov.xml", "<teskov/>"); },
            &TESKERRCONFUnmarshal, "xml: line 1, column 1: root element is \"teskov\"..."},
        FailureCase{"MalformedInteger",
                    [](const testsupport::TempDir& d) {
                      return d.Write("teskov.xml",
                                     "<TESKOV><LOG><DISKLIMIT>1.5</DISKLIMIT></LOG></TESKOV>");
                    },
                    &TESKERRCONFUnmarshal,
                    "xml: line 1, column 14: element DISKLIMIT: \"1.5\"..."}),
    testsupport::CaseName);

std::string MakeFifo(const testsupport::TempDir& d, const std::string& name) {
  const std::string path = d / name;
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
  return path;
}

std::string MakeLink(const testsupport::TempDir& d, const std::string& target) {
  const std::string path = d / "teskov.xml";
  std::filesystem::create_symlink(target, path);
  return path;
}

// A file of `size` bytes that starts with `head`; the rest is a hole, so
// that a file of the size bound costs no disk space.
std::string MakeSparse(const testsupport::TempDir& d, std::string_view head, std::int64_t size) {
  const std::string path = d.Write("teskov.xml", head);
  if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("truncate " + path);
  return path;
}

// Whatever the name stands for, opening it never blocks, and only a regular
// file (or a directory, which fails at the read) gets as far as reading.
INSTANTIATE_TEST_SUITE_P(
    SpecialFiles, LoadFailure,
    ::testing::Values(
        FailureCase{"Fifo", [](const testsupport::TempDir& d) { return MakeFifo(d, "teskov.xml"); },
                    &TESKERRCONFOpenFile, "open {path}: not a regular file"},
        FailureCase{
            "LinkToFifo",
            [](const testsupport::TempDir& d) { return MakeLink(d, MakeFifo(d, "planted")); },
            &TESKERRCONFOpenFile, "open {path}: not a regular file"},
        FailureCase{"LinkToDevice",
                    [](const testsupport::TempDir& d) { return MakeLink(d, "/dev/zero"); },
                    &TESKERRCONFOpenFile, "open {path}: not a regular file"},
        FailureCase{"OverTheSizeBound",
                    [](const testsupport::TempDir& d) {
                      return MakeSparse(d, "<TESKOV/>", kMaxConfigBytes + 1);
                    },
                    &TESKERRCONFOpenFile, "open {path}: file too large (limit 64 MiB)"}),
    testsupport::CaseName);

// A link to a regular file is followed (operators link configuration files),
// and a file of exactly the bound is read and decoded.
TEST(LoadConfig, LoadsThroughALinkAndUpToTheSizeBound) {
  const testsupport::TempDir linked;
  const std::string target =
      linked.Write("real.xml", "<TESKOV><LOG><PATH>log</PATH></LOG></TESKOV>");
  const auto [viaLink, linkError] = LoadConfig(MakeLink(linked, target), "/opt/x");
  ASSERT_EQ(linkError, nullptr) << linkError->Text();
  EXPECT_EQ(viaLink->LogConfig.Path, "/opt/x/log");

  const testsupport::TempDir bound;
  const auto [atBound, boundError] =
      LoadConfig(MakeSparse(bound, "<TESKOV version=\"9\"/>", kMaxConfigBytes), "/opt/x");
  ASSERT_EQ(boundError, nullptr) << boundError->Text();
  EXPECT_EQ(atBound->Version, "9");
}

// Only root and the effective user may have written a configuration loaded
// with kRootOrSelf; any other reader takes whoever wrote it. The refusal is an
// open failure whose cause names the path and why.
TEST(LoadConfig, RootOrSelfRefusesAFileThatAnotherAccountCouldChange) {
  const testsupport::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string path = dir.Write("teskov.xml", "<TESKOV version=\"7\"/>");
  ASSERT_EQ(::chmod(path.c_str(), 0646), 0);

  const auto [config, error] = LoadConfig(path, "/opt/x");
  ASSERT_EQ(error, nullptr) << "any writer: " << error->Text();
  EXPECT_EQ(config->Version, "7");

  const auto [refused, refusal] = LoadConfig(path, "/opt/x", ConfigTrust::kRootOrSelf);
  EXPECT_EQ(refused, nullptr);
  ASSERT_EQ(refusal, TESKERRCONFOpenFile);
  const std::string who = ::geteuid() == 0 ? "root" : "root or uid " + std::to_string(::geteuid());
  EXPECT_EQ(refusal->GetError()->Text(), "open " + path + ": " + path +
                                             " is writable by all (mode 0646); only " + who +
                                             " may be able to change it: chmod o-w " + path);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const auto [trusted, none] = LoadConfig(path, "/opt/x", ConfigTrust::kRootOrSelf);
  ASSERT_EQ(none, nullptr) << none->Text();
  EXPECT_EQ(trusted->Version, "7");
}

// Runs `check` in a child process as an unprivileged user (root reads any
// file whatever its mode); `check` returns what went wrong, or "".
void ExpectInChildWithoutPrivileges(std::string (*check)(const std::string&),
                                    const std::string& arg) {
  EXPECT_EQ(testsupport::RunInChild([&]() -> std::string {
              if (!testsupport::GiveUpRoot()) return "cannot give up root";
              return check(arg);
            }),
            "");
}

TEST(LoadConfig, UnreadableFileIsAnOpenFailure) {
  const testsupport::TempDir dir;
  using std::filesystem::perms;
  std::filesystem::permissions(dir.path(), perms::owner_all | perms::group_read |
                                               perms::group_exec | perms::others_read |
                                               perms::others_exec);
  // Only the file's own mode may keep the account out, not a directory above it.
  const std::string unreachable = testsupport::WhyUnreachable(dir.path(), X_OK);
  if (!unreachable.empty()) GTEST_SKIP() << unreachable;
  const std::string path = dir.Write("teskov.xml", "<TESKOV/>");
  std::filesystem::permissions(path, perms::none);
  ExpectInChildWithoutPrivileges(
      [](const std::string& p) -> std::string {
        const auto [config, error] = LoadConfig(p, "/opt/x");
        const ErrorValue cause = error != nullptr ? error->GetError() : nullptr;
        const bool ok = config == nullptr && error == TESKERRCONFOpenFile && cause != nullptr &&
                        cause->Text() == "open " + p + ": permission denied";
        return ok ? "" : "got " + (error ? error->Text() : std::string("no error"));
      },
      path);
}

std::string Document(const std::string& logSection) {
  return "<TESKOV version=\"1\">" + logSection + "</TESKOV>";
}

// The log directory as OpenConfig completes it from the home directory.
struct PathCase {
  const char* name;
  const char* homeDir;
  std::string logSection;
  const char* expected;
};

class LogPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(LogPath, IsMadeAbsoluteAgainstTheHomeDirectory) {
  const testsupport::TempDir dir;
  const auto [config, error] =
      LoadConfig(dir.Write("teskov.xml", Document(GetParam().logSection)), GetParam().homeDir);
  ASSERT_EQ(error, nullptr) << error->Text();
  EXPECT_EQ(config->LogConfig.Path, GetParam().expected);
  EXPECT_EQ(config->LogConfig.HomeDir, GetParam().homeDir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogPath,
    ::testing::Values(
        PathCase{"Relative", "/opt/x", "<LOG><PATH>log</PATH></LOG>", "/opt/x/log"},
        PathCase{"Absolute", "/opt/x", "<LOG><PATH>/var/log/x</PATH></LOG>", "/var/log/x"},
        PathCase{"Empty", "/opt/x", "<LOG><PATH></PATH></LOG>", "/opt/x/"},
        PathCase{"NoPathElement", "/opt/x", "<LOG/>", "/opt/x/"},
        PathCase{"NoLogSection", "/opt/x", "", "/opt/x/"},
        PathCase{"HomeWithTrailingSlash", "/opt/x/", "<LOG><PATH>log</PATH></LOG>", "/opt/x//log"},
        PathCase{"EmptyHome", "", "<LOG><PATH>log</PATH></LOG>", "/log"},
        PathCase{"LeadingSpaceCountsAsRelative", "/opt/x", "<LOG><PATH> /var/log</PATH></LOG>",
                 "/opt/x/ /var/log"},
        PathCase{"WrittenAcrossLines", "/opt/x", "<LOG><PATH>\n  /var/log\n</PATH></LOG>",
                 "/opt/x/\n  /var/log\n"}),
    testsupport::CaseName);

struct DelPeriodCase {
  const char* name;
  std::string logSection;
  std::int64_t day;
  std::int64_t hour;
};

class DeletionPeriod : public ::testing::TestWithParam<DelPeriodCase> {};

TEST_P(DeletionPeriod, ZeroTakesTheDefault) {
  const testsupport::TempDir dir;
  const auto [config, error] =
      LoadConfig(dir.Write("teskov.xml", Document(GetParam().logSection)), "/opt/x");
  ASSERT_EQ(error, nullptr) << error->Text();
  EXPECT_EQ(config->LogConfig.DelConfig.DelDay, GetParam().day);
  EXPECT_EQ(config->LogConfig.DelConfig.DelHour, GetParam().hour);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeletionPeriod,
    ::testing::Values(
        DelPeriodCase{"Absent", "<LOG/>", 90, 2},
        DelPeriodCase{"DayOnly", R"(<LOG><DELPERIOD day="7" hour="0"/></LOG>)", 7, 2},
        DelPeriodCase{"HourOnly", R"(<LOG><DELPERIOD day="0" hour="5"/></LOG>)", 90, 5},
        DelPeriodCase{"NegativeStays", R"(<LOG><DELPERIOD day="-1" hour="-3"/></LOG>)", -1, -3},
        DelPeriodCase{"BothSet", R"(<LOG><DELPERIOD day="30" hour="4"/></LOG>)", 30, 4}),
    testsupport::CaseName);

TEST(LoadConfig, HomeDirElementChangesOnlyTheRecordsHomeDir) {
  const testsupport::TempDir dir;
  const auto [config, error] =
      LoadConfig(dir.Write("teskov.xml",
                           "<TESKOV><HomeDir>/doc/home</HomeDir><LOG><PATH>log</PATH>"
                           "<HomeDir>/doc/log</HomeDir></LOG></TESKOV>"),
                 "/opt/x");
  ASSERT_EQ(error, nullptr) << error->Text();
  EXPECT_EQ(config->GetHomeDir(), "/doc/home");
  EXPECT_EQ(config->LogConfig.Path, "/opt/x/log");
  EXPECT_EQ(config->LogConfig.GetHomeDir(), "/opt/x");
}

TEST(LoadConfig, ClosesTheFileOnEveryPath) {
  const testsupport::TempDir dir;
  const std::string path = dir.Write("teskov.xml", "<TESKOV/>");
  const auto countOpen = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = countOpen();
  const std::string fifo = MakeFifo(dir, "fifo");
  for (int i = 0; i < 3; ++i) {
    (void)LoadConfig(path, "/opt/x");
    (void)LoadConfig(dir.path(), "/opt/x");
    (void)LoadConfig(fifo, "/opt/x");
  }
  EXPECT_EQ(countOpen(), before);
}

// The hint counts entry tags and is never more than one entry for every 64
// bytes, so that a document of empty entries cannot reserve much more than
// its own size.
TEST(EntryCapacityHint, CountsEntryTagsUpToOnePer64Bytes) {
  EXPECT_EQ(EntryCapacityHint(std::string(640, ' ') + "<AGENT/><VOICEAGENT><AGENT/><AGENT"), 3U);
  EXPECT_EQ(EntryCapacityHint(std::string(100, ' ') + "<AGENT/><AGENT/><AGENT/>"), 1U);
  EXPECT_EQ(EntryCapacityHint(std::string(640, ' ') + "<AGEN <agent/>"), 0U);
}

std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// `count` declarations of prefixes p<from>, p<from + 1>, ... as attributes.
std::string Declarations(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += " xmlns:p" + std::to_string(i) + "=\"urn:p\"";
  return out;
}

// Documents that cost far more than they weigh, each stopped by one bound
// (all of them load where nothing bounds them): the load fails with
// TESKERRCONFUnmarshal, code 1002, and a cause that names the bound.
struct BoundCase {
  const char* name;
  std::string document;
  const char* bound;
  // A document too large to build for every test of the program: made by
  // this, when set, only where it is decoded.
  std::string (*build)() = nullptr;
};

class CostlyDocument : public ::testing::TestWithParam<BoundCase> {};

TEST_P(CostlyDocument, FailsNamingTheBound) {
  const testsupport::TempDir dir;
  const BoundCase& c = GetParam();
  const auto [config, error] =
      LoadConfig(dir.Write("teskov.xml", c.build != nullptr ? c.build() : c.document), "/opt/x");
  EXPECT_EQ(config, nullptr);
  ASSERT_EQ(error, TESKERRCONFUnmarshal);
  EXPECT_EQ(error->GetCode(), 1002);
  ASSERT_NE(error->GetError(), nullptr);
  EXPECT_THAT(error->GetError()->Text(), HasSubstr(GetParam().bound));
}

constexpr const char* kBudgetBound =
    "(the bound on what the record, the parser and the names kept take together: 32 MiB plus "
    "three times the document's size)";

// 4,000 distinct attribute names of 7 KB, one on each skipped element, which
// the parser and the guard both keep, then 330,000 empty entries of 280
// bytes each: each part within the bound that it would have had alone, and
// together more than four times the 29 MiB document and 48 MiB.
std::string NamesThenEntries() {
  std::string document = "<TESKOV>";
  const std::string padding(7000, 'n');
  for (int i = 0; i < 4000; ++i) document += "<X " + padding + std::to_string(i) + "=''/>";
  return document + Repeat("<AGENT/>", 330000) + "</TESKOV>";
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, CostlyDocument,
    ::testing::Values(
        // An entry takes a few hundred bytes of the record, `<AGENT/>` eight
        // of the document.
        BoundCase{"EmptyEntries", "<TESKOV>" + Repeat("<AGENT/>", 200000) + "</TESKOV>",
                  kBudgetBound},
        BoundCase{"EmptyVoiceAgentEntries",
                  "<TESKOV><VOICEAGENT>" + Repeat("<AGENT/>", 500000) + "</VOICEAGENT></TESKOV>",
                  kBudgetBound},
        // A few hundred bytes that entities turn into 200,000 entries.
        BoundCase{"EntitiesExpandingIntoEntries",
                  "<!DOCTYPE TESKOV [<!ENTITY a \"" + Repeat("<AGENT/>", 10) + "\"><!ENTITY b \"" +
                      Repeat("&a;", 10) + "\"><!ENTITY c \"" + Repeat("&b;", 10) +
                      "\"><!ENTITY d \"" + Repeat("&c;", 10) + "\">]><TESKOV>" + Repeat("&d;", 20) +
                      "</TESKOV>",
                  kBudgetBound},
        BoundCase{"DistinctSkippedElementNames",
                  [] {
                    std::string document = "<TESKOV>";
                    for (int i = 0; i < 5000; ++i) document += "<x" + std::to_string(i) + "/>";
                    return document + "</TESKOV>";
                  }(),
                  "more than 4096 distinct element names besides the configuration's own "
                  "(the bound on element names)"},
        BoundCase{"DistinctAttributeNamesOnSkippedElements",
                  [] {
                    std::string document = "<TESKOV>";
                    for (int i = 0; i < 5000; ++i) document += "<X a" + std::to_string(i) + "=''/>";
                    return document + "</TESKOV>";
                  }(),
                  "more than 4096 distinct attribute names besides the configuration's own "
                  "(the bound on attribute names)"},
        // The parser stores the whole start tag, within what decoding may
        // keep, before the guard counts any of its names.
        BoundCase{"DistinctAttributeNamesOnOneSkippedElement",
                  [] {
                    std::string document = "<TESKOV><X";
                    for (int i = 0; i < 200000; ++i) document += " a" + std::to_string(i) + "=''";
                    return document + "/></TESKOV>";
                  }(),
                  "more than 4096 distinct attribute names besides the configuration's own "
                  "(the bound on attribute names)"},
        BoundCase{"NamesKeptAndEntriesShareOneBudget", "", kBudgetBound, NamesThenEntries},
        BoundCase{"NamespaceDeclarationsOnTheRoot", "<TESKOV" + Declarations(0, 1025) + "/>",
                  "more than 1024 namespace declarations are in force at once (the bound on "
                  "namespace declarations)"},
        BoundCase{"NamespaceDeclarationsOnNestedElements",
                  "<TESKOV" + Declarations(0, 500) + "><LOG" + Declarations(0, 500) + "><ROTATE" +
                      Declarations(500, 25) + "/></LOG></TESKOV>",
                  "(the bound on namespace declarations)"}),
    testsupport::CaseName);

// OpenConfig keeps its outcome for the whole process, so each scenario runs
// in a process of its own.
class OpenConfigOnce : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

// "" when `ok`, otherwise the step that went wrong.
std::string Outcome(bool ok, const char* what) {
  return ok ? "" : std::string("failed: ") + what;
}

std::string SecondCallAfterSuccess(const std::string& path) {
  const auto [first, firstError] = OpenConfig(path, "/opt/x");
  if (first == nullptr || firstError != nullptr || first != gTeskConfig)
    return Outcome(false, "first load");
  std::filesystem::remove(path);
  const auto [second, secondError] = OpenConfig(path, "/elsewhere");
  return Outcome(
      second == first && secondError == nullptr && second->LogConfig.Path == "/opt/x/log",
      "second call");
}

TEST_F(OpenConfigOnce, LaterCallsReturnTheFirstRecordWithoutReading) {
  const std::string path = dir_.Write("teskov.xml", "<TESKOV><LOG><PATH>log</PATH></LOG></TESKOV>");
  EXPECT_EQ(testsupport::RunInChild([&] { return SecondCallAfterSuccess(path); }), "");
}

std::string SecondCallAfterFailure(const std::string& missing, const std::string& good) {
  const auto [first, firstError] = OpenConfig(missing, "/opt/x");
  if (first != nullptr || firstError != TESKERRCONFOpenFile) return Outcome(false, "first load");
  const auto [second, secondError] = OpenConfig(good, "/opt/x");
  return Outcome(second == nullptr && gTeskConfig == nullptr && secondError == TESKERRCONFOpenFile,
                 "second call");
}

TEST_F(OpenConfigOnce, LaterCallsReturnTheFirstError) {
  const std::string missing = dir_ / "missing.xml";
  const std::string good = dir_.Write("teskov.xml", "<TESKOV/>");
  EXPECT_EQ(testsupport::RunInChild([&] { return SecondCallAfterFailure(missing, good); }), "");
}

std::string LoadThatFailsDecoding(const std::string& path) {
  const auto [config, error] = OpenConfig(path, "/opt/x");
  return Outcome(config == nullptr && gTeskConfig == nullptr && error == TESKERRCONFUnmarshal,
                 "decoding failure");
}

TEST_F(OpenConfigOnce, FailedDecodingLeavesNoRecord) {
  const std::string path = dir_.Write("teskov.xml", "<TESKOV><SIP port=\"x\"/></TESKOV>");
  EXPECT_EQ(testsupport::RunInChild([&] { return LoadThatFailsDecoding(path); }), "");
}

// Documents that reach every outcome of decoding, with faults at known
// places after multi-byte characters and line breaks.
std::vector<std::string> DocumentsWithEveryOutcome() {
  // Past the bounds on the text that entities produce and on nesting.
  std::string expanding =
      "<!DOCTYPE TESKOV [<!ENTITY e \"" + std::string(70000, 'x') + "\">]>\n<TESKOV><LOG><PATH>";
  for (int i = 0; i < 20; ++i) expanding += "&e;";
  expanding += "</PATH></LOG></TESKOV>";
  std::string nested = "<TESKOV>\n";
  for (int i = 0; i < 300; ++i) nested += "<a>";
  std::vector<std::string> documents = {
      "<TESKOV version=\"\xc3\xa9\xc3\xa9\">\r\n<AGENT name=\"\xe2\x82\xac\">"
      "<MEDIA port=\"12x\"/></AGENT></TESKOV>",
      "<TESKOV>\n  <INFO><PRODUCT>\xc3\xa9</PRODUCT>\n<SERVERID> 1.5 </SERVERID></INFO></TESKOV>",
      "<TESKOV><VOICEAGENT><SERVER port=\"1\">addr<![CDATA[ <x> ]]>&amp;</SERVER></VOICEAGENT>",
      "<?xml version=\"1.1\"?><TESKOV/>",
      "<TESKOV><LOG><PATH>&undeclared;</PATH></LOG></TESKOV>",
      "<teskov/>",
      "<TESKOV><AGENT/><AGENT name=\"b\"/></TESKOV>trailing <garbage",
      // Entities: the text they produce is told from the document's own
      // bytes wherever the parser holds the document.
      "<!DOCTYPE TESKOV SYSTEM \"t.dtd\" [<!ENTITY e \"v&#233;\"><!ENTITY t \"<SIP value='&e;'/>\">"
      "<!ENTITY % p \"<!ATTLIST PBX x CDATA '&e;'>\"> %p;]>\n<TESKOV version=\"&e;\">"
      "<LOG><PATH><![CDATA[&e;]]>&e;</PATH></LOG>&t;<PBX/></TESKOV>",
      "<!DOCTYPE TESKOV SYSTEM \"t.dtd\">\n<TESKOV>\n<SIP value=\"a&u;b\"/></TESKOV>",
      expanding,
      nested,
      "<TESKOV xmlns:o=\"urn:o\"><o:LOG><o:PATH>p</o:PATH><x:PATH>q</x:PATH></o:LOG></TESKOV>",
  };
  for (const char* directory : {TESKCONF_FUZZ_DIR "/corpus", TESKCONF_FUZZ_DIR "/regressions"}) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      documents.push_back(testsupport::ReadFile(entry.path()));
    }
  }
  return documents;
}

// The load reads the file into the parser's own buffer; the outcome is the
// one that decoding the same bytes from memory gives.
TEST(LoadConfig, DecodesAsDecodeConfigDoes) {
  const testsupport::TempDir dir;
  for (const std::string& document : DocumentsWithEveryOutcome()) {
    if (document.empty()) continue;  // an empty file is not decoded at all
    TeskConfig expected;
    expected.HomeDir = "/opt/x";
    const ErrorValue expectedError = DecodeConfig(document, expected);
    const auto [loaded, error] = LoadConfig(dir.Write("teskov.xml", document), "/opt/x");
    if (expectedError != nullptr) {
      ASSERT_EQ(error, TESKERRCONFUnmarshal) << document.substr(0, 200);
      EXPECT_EQ(error->GetError()->Text(), expectedError->Text());
      continue;
    }
    ASSERT_EQ(error, nullptr) << error->Text();
    // The log section is completed after decoding; the rest is as decoded.
    expected.LogConfig = loaded->LogConfig;
    EXPECT_EQ(loaded->ShowConfig(), expected.ShowConfig()) << document.substr(0, 200);
    EXPECT_EQ(loaded->XMLName.Space, expected.XMLName.Space);
    EXPECT_EQ(loaded->XMLName.Local, expected.XMLName.Local);
  }
}

// The fuzzer's seed inputs and the inputs that once broke the decoder decode
// without a crash; under the sanitizer build this also checks them for memory
// errors.
TEST(FuzzInputs, DecodeWithoutCrashing) {
  int count = 0;
  for (const char* directory : {TESKCONF_FUZZ_DIR "/corpus", TESKCONF_FUZZ_DIR "/regressions"}) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      TeskConfig config;
      if (DecodeConfig(bytes.str(), config) == nullptr) {
        EXPECT_EQ(config.XMLName.Local, "TESKOV") << entry.path();
      }
      ++count;
    }
  }
  EXPECT_GT(count, 0) << "no inputs under " << TESKCONF_FUZZ_DIR;
}

}  // namespace
}  // namespace tesk
