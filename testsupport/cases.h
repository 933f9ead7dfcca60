// Test support for GoogleTest's parameterised tests whose cases are structs
// with a `name`: the name is the test's name and what a failure shows of the
// case, instead of the bytes of the struct.
//
//   using testsupport::PrintTo;  // in the namespace of the case structs
//   INSTANTIATE_TEST_SUITE_P(Ends, WrapperEnd, ::testing::Values(...),
//                            testsupport::CaseName);
//
// Header-only, for GoogleTest tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

template <typename Case>
concept NamedCase = requires(const Case& c) {
  std::string_view(c.name);
};

// What GoogleTest prints of a named case; a using-declaration in the cases'
// namespace lets GoogleTest find it there.
template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The last argument of INSTANTIATE_TEST_SUITE_P: each case's test is named by
// its `name`.
inline constexpr auto CaseName = [](const auto& info) { return std::string(info.param.name); };

}  // namespace testsupport
