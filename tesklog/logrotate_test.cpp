#include <gtest/gtest.h>

#include <map>

#include "tesklog/logtest_support.h"
#include "tesklog/tesklog.h"

namespace tesk {
namespace {

using logtest::ListNames;
using logtest::MakeConfig;
using logtest::ReadFile;
using logtest::TempDir;
using logtest::WriteFile;

// Names are written relative to today's base name B: "B.01" stands for
// teskov.log-YYYYMMDD.01. Every file holds its own original name, so after a
// shift each file tells where it came from.
struct ShiftCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::int64_t count;
  std::map<std::string, std::string> after;  // name after the shift -> original name
};

class LogRotateTest : public testing::TestWithParam<ShiftCase> {
 protected:
  std::string Expand(const std::string& relative) const {
    std::string name = relative;
    if (name.rfind("B", 0) == 0) name.replace(0, 1, base_);
    return name;
  }

  TempDir tmp_;
  LogConfig conf_ = MakeConfig("yes", "1", "10");
  TeskLog log_{&conf_, 0, LOG_OUTPUT_FILE, tmp_.path(), 0};
  std::string base_ = log_.LogFileName.substr(tmp_.path().size() + 1);
};

TEST_P(LogRotateTest, CountsAndShiftsTodaysFiles) {
  const ShiftCase& c = GetParam();
  for (const auto& f : c.files) ASSERT_TRUE(WriteFile(tmp_.path() + "/" + Expand(f), f));
  for (const auto& d : c.dirs) std::filesystem::create_directory(tmp_.path() + "/" + Expand(d));

  ASSERT_EQ(log_.getTodayLogFileNum(), c.count);
  log_.shiftLogFiles(c.count);

  std::vector<std::string> wantNames;
  for (const auto& [now, original] : c.after) {
    wantNames.push_back(Expand(now));
    EXPECT_EQ(ReadFile(tmp_.path() + "/" + Expand(now)), original) << now;
  }
  for (const auto& d : c.dirs) wantNames.push_back(Expand(d));
  std::sort(wantNames.begin(), wantNames.end());
  EXPECT_EQ(ListNames(tmp_.path()), wantNames);
}

INSTANTIATE_TEST_SUITE_P(
    Shifts, LogRotateTest,
    testing::Values(ShiftCase{"only_today", {"B"}, {}, 1, {{"B.01", "B"}}},
                    ShiftCase{"chain_moves_up",
                              {"B", "B.01", "B.02"},
                              {},
                              3,
                              {{"B.01", "B"}, {"B.02", "B.01"}, {"B.03", "B.02"}}},
                    ShiftCase{"gap_closes",
                              {"B", "B.01", "B.03"},
                              {},
                              3,
                              {{"B.01", "B"}, {"B.02", "B.01"}, {"B.03", "B.03"}}},
                    ShiftCase{
                        "containment_not_prefix",
                        {"B", "B.01", "B.01.old", "B.02"},
                        {},
                        4,
                        {{"B.01", "B"}, {"B.02", "B.01"}, {"B.03", "B.01.old"}, {"B.04", "B.02"}}},
                    ShiftCase{"subdirectory_neither_counted_nor_moved",
                              {"B", "B.01"},
                              {"B.05", "B.zz"},
                              2,
                              {{"B.01", "B"}, {"B.02", "B.01"}}},
                    ShiftCase{"other_days_left_alone",
                              {"B", "teskov.log-19991231", "teskov.log-19991231.01", "notes"},
                              {},
                              1,
                              {{"B.01", "B"},
                               {"teskov.log-19991231", "teskov.log-19991231"},
                               {"teskov.log-19991231.01", "teskov.log-19991231.01"},
                               {"notes", "notes"}}},
                    ShiftCase{"empty_directory", {}, {}, 0, {}}),
    [](const testing::TestParamInfo<ShiftCase>& param) { return param.param.name; });

TEST(LogRotateLimitTest, HundredOrMoreFilesCountAsNone) {
  TempDir tmp;
  LogConfig conf = MakeConfig("yes", "1", "99");
  TeskLog log(&conf, 0, LOG_OUTPUT_FILE, tmp.path(), 0);
  ASSERT_TRUE(WriteFile(log.LogFileName, ""));
  for (int i = 1; i < 99; ++i)
    ASSERT_TRUE(WriteFile(fmt::format("{}.{:02}", log.LogFileName, i), ""));
  EXPECT_EQ(log.getTodayLogFileNum(), 99);
  ASSERT_TRUE(WriteFile(log.LogFileName + ".99", ""));
  EXPECT_EQ(log.getTodayLogFileNum(), 0);
}

TEST(LogRotateLimitTest, UnreadableDirectoryCountsNoneAndShiftsNothing) {
  LogConfig conf = MakeConfig("yes", "1", "10");
  TeskLog log(&conf, 0, LOG_OUTPUT_FILE, "/nonexistent/teskov-logs", 0);
  EXPECT_EQ(log.getTodayLogFileNum(), 0);
  log.shiftLogFiles(3);  // nothing to list, nothing to rename
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/teskov-logs"));
}

}  // namespace
}  // namespace tesk
