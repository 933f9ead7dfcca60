/*
 * Splits text into a sign and a 64-bit magnitude without knowing the target type; ParseDecimal
 * then applies the range and replaces an ERANGE from here with its own range text.
 */
#include "sysio/decimal.h"

#include <cerrno>

namespace sysio::internal {

Result<Decimal> ReadDecimal(std::string_view text, Sign sign) {
  Decimal decimal;
  if (!text.empty() && sign != Sign::kNone &&
      (text.front() == '+' || (sign == Sign::kAny && text.front() == '-'))) {
    decimal.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Error{EINVAL, "is not a decimal integer"};
  bool beyond = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return Error{EINVAL, "is not a decimal integer"};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Every digit is looked at, so that "12x" beyond 64 bits is no number at all.
    if (decimal.magnitude > (UINT64_MAX - digit) / 10) beyond = true;
    // This may wrap once `beyond` is set, which does no harm: the magnitude is then dropped for
    // ERANGE.
    decimal.magnitude = decimal.magnitude * 10 + digit;
  }
  if (beyond) return Error{ERANGE, "is beyond 64 bits"};
  return decimal;
}

Error OutOfRange(std::string min, std::string max) {
  return Error{ERANGE, "is out of the range " + min + " to " + max};
}

}  // namespace sysio::internal
