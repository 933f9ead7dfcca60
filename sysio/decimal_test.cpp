/*
 * Checks ParseDecimal at the edges of signed and unsigned types and under each sign rule. The
 * cases keep two failures apart: EINVAL for text that is no number, and ERANGE for a number that
 * does not fit.
 */
#include "sysio/decimal.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every caller's rules on one table: the configuration's signed 64-bit
// integers, a process id as stopper reads it, a pid file's digits, and an
// unsigned 64-bit inode number.
TEST(ParseDecimal, ReadsTheWholeTextByTheCallersRules) {
  struct Case {
    std::string text;
    std::int64_t value;  // when `code` is 0
    int code;
  };
  // The digits 9223372036854775808 pass with '-' and fail without it, since INT64_MIN reaches one
  // further from zero than INT64_MAX.
  const std::vector<Case> int64Cases = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"+42", 42, 0},
      {"-42", -42, 0},
      {"007", 7, 0},
      {"9223372036854775807", INT64_MAX, 0},
      {"-9223372036854775808", INT64_MIN, 0},
      {"9223372036854775808", 0, ERANGE},
      {"-9223372036854775809", 0, ERANGE},
      {"99999999999999999999999", 0, ERANGE},
      {"", 0, EINVAL},
      {"+", 0, EINVAL},
      {"-", 0, EINVAL},
      {"+-5", 0, EINVAL},
      {" 5", 0, EINVAL},
      {"5 ", 0, EINVAL},
      {"5MB", 0, EINVAL},
      {"1.5", 0, EINVAL},
      {"0x10", 0, EINVAL},
      {"99999999999999999999999x", 0, EINVAL},
  };
  for (const Case& c : int64Cases) {
    const sysio::Result<std::int64_t> got = sysio::ParseDecimal<std::int64_t>(c.text);
    if (c.code == 0) {
      ASSERT_TRUE(got) << '"' << c.text << "\" " << got.error().Text();
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << '"' << c.text << '"';
      EXPECT_EQ(got.error().code, c.code) << c.text;
    }
  }

  const sysio::DecimalRules<pid_t> pidRules{.sign = sysio::Sign::kPlus, .min = 1};
  EXPECT_EQ(*sysio::ParseDecimal<pid_t>("+2147483647", pidRules), 2147483647);
  // Each text fails at a different step: "0" at the rules' min, "2147483648" at what pid_t holds,
  // and the last already at 64 bits. The error text must be the same for all three.
  for (const char* text : {"0", "2147483648", "99999999999999999999"}) {
    const auto got = sysio::ParseDecimal<pid_t>(text, pidRules);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().code, ERANGE) << text;
    EXPECT_EQ(got.error().Text(), "is out of the range 1 to 2147483647") << text;
  }
  // kPlus leaves the '-' in the text, where it is read as a bad digit, hence EINVAL and not
  // ERANGE.
  EXPECT_EQ(sysio::ParseDecimal<pid_t>("-5", pidRules).error().code, EINVAL);

  const sysio::DecimalRules<std::int64_t> digitsOnly{.sign = sysio::Sign::kNone};
  EXPECT_EQ(*sysio::ParseDecimal<std::int64_t>("000000012345", digitsOnly), 12345);
  EXPECT_EQ(sysio::ParseDecimal<std::int64_t>("+1", digitsOnly).error().Text(),
            "is not a decimal integer");

  EXPECT_EQ(*sysio::ParseDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(sysio::ParseDecimal<std::uint64_t>("18446744073709551616").error().code, ERANGE);
  // The default rules allow '-', so "-1" is a well-formed number that an unsigned type cannot
  // hold; "-0" has magnitude 0 and passes.
  EXPECT_EQ(sysio::ParseDecimal<std::uint64_t>("-1").error().code, ERANGE);
  EXPECT_EQ(*sysio::ParseDecimal<std::uint64_t>("-0"), 0u);
}

}  // namespace
