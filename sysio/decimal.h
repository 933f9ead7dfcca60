// decimal: a decimal integer read from outside text (a configuration value, a
// command-line argument, a pid file), the one way every caller reads one.
//
//   sysio::Result<pid_t> pid = sysio::ParseDecimal<pid_t>(arg, {.sign = sysio::Sign::kPlus});
//   if (!pid) Refuse(arg, pid.error());  // EINVAL: no number; ERANGE: out of range
//
// The whole text is the number: an optional sign (as the rules allow), then
// one or more digits 0-9, nothing else: no white space, no base prefix, no
// digit group separator. A caller that takes white space around the number
// trims it first.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "sysio/result.h"

namespace sysio {

// Which sign may lead the digits.
enum class Sign {
  kNone,  // digits only
  kPlus,  // an optional '+'
  kAny,   // an optional '+' or '-'
};

template <std::integral Int>
struct DecimalRules {
  Sign sign = Sign::kAny;
  // The values accepted; a value outside them fails with ERANGE.
  Int min = std::numeric_limits<Int>::min();
  Int max = std::numeric_limits<Int>::max();
};

namespace internal {

// A decimal's sign and magnitude, before any range is applied.
struct Decimal {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Reads `text` as an optional sign that `sign` allows and then digits. Fails
// with EINVAL ("is not a decimal integer") for any other text, and with ERANGE
// for a magnitude beyond 64 bits.
[[nodiscard]] Result<Decimal> ReadDecimal(std::string_view text, Sign sign);

// The error of a value outside [min, max]: ERANGE, "is out of the range <min> to <max>".
[[nodiscard]] Error OutOfRange(std::string min, std::string max);

}  // namespace internal

// The whole of `text` as a value of `Int` within `rules`, or EINVAL when it is
// no decimal integer, ERANGE when its value lies outside rules.min..rules.max
// (or beyond what `Int` holds). Error texts read after the value: "is not a
// decimal integer", "is out of the range 1 to 2147483647".
template <std::integral Int>
[[nodiscard]] Result<Int> ParseDecimal(std::string_view text, DecimalRules<Int> rules = {}) {
  const Result<internal::Decimal> read = internal::ReadDecimal(text, rules.sign);
  const auto outOfRange = [&] {
    return internal::OutOfRange(std::to_string(rules.min), std::to_string(rules.max));
  };
  if (!read) return read.error().code == ERANGE ? outOfRange() : read.error();
  const std::uint64_t magnitude = read->magnitude;
  Int value = 0;
  if (!read->negative || magnitude == 0) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return outOfRange();
    value = static_cast<Int>(magnitude);
  } else if constexpr (std::is_signed_v<Int>) {
    // -(min + 1) + 1 is the largest magnitude a negative value may have.
    const auto most = static_cast<std::uint64_t>(-(std::numeric_limits<Int>::min() + 1)) + 1;
    if (magnitude > most) return outOfRange();
    value = static_cast<Int>(-static_cast<Int>(magnitude - 1) - 1);
  } else {
    return outOfRange();
  }
  if (value < rules.min || value > rules.max) return outOfRange();
  return value;
}

}  // namespace sysio
