// Result: what a step of this tree's own code hands back when it can fail —
// its value, or the error that stopped it, with the cause in the operator's
// words beside the system's error number.
//
//   sysio::Result<Walked> found = sysio::WalkPath(path, options);
//   if (!found) return Refuse(found.error().Text());
//   Use(found->fd.get());
//
// Both are [[nodiscard]]: a caller that drops a result on purpose says so
// with (void) and a word of why. Result<void> says only whether the step
// succeeded.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace sysio {

// Why a step failed. `code` is the system's error number that the step met
// (ENOENT, EACCES, ...), or the one that best names a refusal of ours (EPERM
// for a file that another account could change), so that a caller may branch
// on it. `detail` is the cause in the operator's words when the step says more
// than the system would; empty, Text() is the system's own text for `code`.
// An error made from a number alone allocates nothing, so the steps that a
// crash handler or a forked child may call report failures this way too.
// Texts come without the step's verb and path, which the caller puts in front
// ("open /x: <text>").
struct [[nodiscard]] Error {
  int code = 0;
  std::string detail;

  // `detail`, or the system's description of `code` in lower case ("no such
  // file or directory").
  [[nodiscard]] std::string Text() const;
};

// The error for the system's error number `code`, its text the system's own.
[[nodiscard]] inline Error SystemError(int code) noexcept {
  return Error{code, {}};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  // The value; only when Ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The error; only when !Ok().
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit

  bool Ok() const { return !failed_; }
  explicit operator bool() const { return Ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace sysio
