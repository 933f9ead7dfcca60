// The rotation of the day's files on its own: when it is due, and how it
// treats a rotation lock that someone else holds.
#include "tesklog/internal/rotation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tesklog/internal/dayfile.h"
#include "tesklog/internal/logdirectory.h"
#include "testsupport/child.h"
#include "testsupport/files.h"
#include "testsupport/tempdir.h"

namespace tesk::log_internal {
namespace {

using testsupport::ListNames;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr std::int64_t kMB = 1048576;
constexpr std::int64_t kMs = 1'000'000;

TEST(RotationTest, DueAtTheThresholdAndPastTwiceIt) {
  struct Case {
    std::int64_t thresholdMB;
    std::int64_t size;
    std::uint64_t line;
    bool due;
    bool pastTwice;
  };
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {1, kMB - 1, 0, false, false},
      {1, kMB, 0, true, false},
      {1, 2 * kMB - 100, 100, true, false},  // the line ends exactly at twice the threshold
      {1, 2 * kMB - 100, 101, true, true},
      {1, 2 * kMB + 1, 0, true, true},
      {30, 31457280, 1000, true, false},
      {0, 0, 0, true, true},  // no threshold: every file is due, and past twice it
      {-3, 0, 0, true, true},
      {kHuge, kHuge, 1, false, false},  // no file reaches that
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.thresholdMB << " MB, " << c.size << " + " << c.line);
    const Rotation rotation(c.thresholdMB, 10);
    EXPECT_EQ(rotation.Due(c.size), c.due);
    EXPECT_EQ(rotation.PastTwice(c.size, c.line), c.pastTwice);
  }
}

// A directory with the day's file B at the threshold, held open in a
// DayFile, and a rotation of budget 10 at 1 MB.
class RotateTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(tmp_ / kBase, std::string(kMB, 'f')));
    auto held = LogDirectory::Hold(tmp_.path());
    ASSERT_TRUE(held) << held.error().Text();
    directory_ = std::make_unique<LogDirectory>(std::move(*held));
    ASSERT_TRUE(file_.Open(*directory_));
  }
  // Another holder of the rotation lock, with an open of the directory of its
  // own, as another process has.
  sysio::internal::UniqueFd HoldTheLock() const {
    auto other = directory_->OpenAgain();
    EXPECT_TRUE(other);
    EXPECT_EQ(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
    return std::move(*other);
  }
  bool Rotated() const { return std::filesystem::exists(tmp_ / (std::string(kBase) + ".01")); }

  static constexpr const char* kBase = "teskov.log-20240309";
  TempDir tmp_;
  std::unique_ptr<LogDirectory> directory_;
  DayFile file_{tmp_ / kBase, 20240309, 0};
  Rotation rotation_{1, 10};
};

TEST_F(RotateTest, RotatesAndOpensTheFreshFile) {
  auto rotated = rotation_.Rotate(*directory_, file_, kMB, 100, 0);
  ASSERT_TRUE(rotated) << rotated.error().Text();
  EXPECT_EQ(*rotated, Rotated::kFresh);
  EXPECT_EQ(std::filesystem::file_size(tmp_ / (std::string(kBase) + ".01")), std::uintmax_t(kMB));
  EXPECT_EQ(std::filesystem::file_size(tmp_ / kBase), 0u);
  struct stat fresh {};
  ASSERT_EQ(::stat((tmp_ / kBase).c_str(), &fresh), 0);
  EXPECT_TRUE(file_.Holds(fresh));
}

TEST_F(RotateTest, BudgetUsedUpMovesNothing) {
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(WriteFile(tmp_ / fmt::format("{}.{:02}", kBase, i), ""));
  auto rotated = rotation_.Rotate(*directory_, file_, kMB, 100, 0);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*rotated, Rotated::kBudgetUsedUp);
  EXPECT_EQ(ListNames(tmp_.path()).size(), 10u);
}

// The day's name below the threshold when looked at again under the lock:
// another process rotated first.
TEST_F(RotateTest, AnotherProcessRotatedFirst) {
  std::filesystem::rename(tmp_ / kBase, tmp_ / (std::string(kBase) + ".01"));
  ASSERT_TRUE(WriteFile(tmp_ / kBase, ""));
  auto rotated = rotation_.Rotate(*directory_, file_, kMB, 100, 0);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*rotated, Rotated::kByAnother);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / (std::string(kBase) + ".02")));
}

// While the lock is busy, a try is made at most every 10 ms, and the file is
// rotated without the lock once the next line would take it past twice the
// threshold, or once the lock has stayed busy for more than 2 s across more
// than 32 tries.
TEST_F(RotateTest, BusyLockIsPassedOnlyAtItsBounds) {
  const sysio::internal::UniqueFd other = HoldTheLock();
  std::int64_t now = 1000 * kMs;
  const auto rotate = [&](std::int64_t size, std::uint64_t line) {
    auto rotated = rotation_.Rotate(*directory_, file_, size, line, now);
    EXPECT_TRUE(rotated);
    return rotated ? *rotated : Rotated::kFresh;
  };
  EXPECT_EQ(rotate(kMB, 100), Rotated::kLater);
  EXPECT_EQ(rotate(2 * kMB - 100, 100), Rotated::kLater) << "at twice, not past";
  EXPECT_FALSE(Rotated());
  EXPECT_EQ(rotate(2 * kMB - 100, 101), Rotated::kFresh) << "past twice";
  EXPECT_TRUE(Rotated());

  // The fresh file at the threshold in its turn: the busy streak that began
  // with the first try goes on, a try every 10 ms.
  ASSERT_TRUE(WriteFile(tmp_ / kBase, std::string(kMB, 'g')));
  ASSERT_TRUE(file_.Open(*directory_));
  for (; now < 3000 * kMs; now += 10 * kMs) ASSERT_EQ(rotate(kMB, 100), Rotated::kLater) << now;
  EXPECT_EQ(rotate(kMB, 100), Rotated::kFresh) << "busy for 2 s across 200 tries";
  EXPECT_TRUE(std::filesystem::exists(tmp_ / (std::string(kBase) + ".02")));

  // Two tries 2.5 s apart are not the 32 that the bound asks for.
  Rotation sparse(1, 10);
  ASSERT_TRUE(WriteFile(tmp_ / kBase, std::string(kMB, 'h')));
  ASSERT_TRUE(file_.Open(*directory_));
  for (const std::int64_t at : {now, now + 2500 * kMs}) {
    auto rotated = sparse.Rotate(*directory_, file_, kMB, 100, at);
    ASSERT_TRUE(rotated);
    EXPECT_EQ(*rotated, Rotated::kLater) << at;
  }
}

// Forked children share the logger's descriptors, and an flock belongs to an
// open file description: on a descriptor they share, each would take the lock
// at once. The rotation lock is taken on a fresh open of the directory, so a
// child finds it busy while its parent holds it for a rotation.
TEST_F(RotateTest, ForkedChildrenExcludeEachOther) {
  auto mine = directory_->OpenAgain();
  ASSERT_TRUE(mine);
  ASSERT_EQ(::flock(mine->get(), LOCK_EX | LOCK_NB), 0);  // as a rotation in progress
  const std::string outcome = testsupport::RunInChild([&]() -> std::string {
    auto rotated = rotation_.Rotate(*directory_, file_, kMB, 100, 0);
    if (!rotated) return rotated.error().Text();
    return *rotated == Rotated::kLater ? "" : "the child rotated while its parent held the lock";
  });
  EXPECT_EQ(outcome, "");
  EXPECT_FALSE(Rotated());
}

// A shift that cannot free the day's name (here: directories hold every
// number it could take) is tried again no sooner than a second later, and
// answers the same meanwhile.
TEST_F(RotateTest, ShiftThatCannotGoAheadWaitsASecond) {
  for (int n = 1; n <= 99; ++n)
    ASSERT_TRUE(std::filesystem::create_directory(tmp_ / fmt::format("{}.{:02}", kBase, n)));
  auto first = rotation_.Rotate(*directory_, file_, kMB, 100, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Rotated::kNoNumberFree);
  std::filesystem::remove(tmp_ / (std::string(kBase) + ".01"));
  auto soon = rotation_.Rotate(*directory_, file_, 2 * kMB, 100, 1000 * kMs - 1);
  ASSERT_TRUE(soon);
  EXPECT_EQ(*soon, Rotated::kNoNumberFree);
  EXPECT_FALSE(Rotated());
  auto later = rotation_.Rotate(*directory_, file_, kMB, 100, 1000 * kMs);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, Rotated::kFresh);
}

}  // namespace
}  // namespace tesk::log_internal
