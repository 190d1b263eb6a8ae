/*
 * Carries the outcome of a call that can fail back to its caller without throwing. A function
 * returns either a plain value or an Err, and both convert implicitly into the Result; the caller
 * tests ok() before it touches the value or the error. The accessors on an rvalue move the content
 * out, which is how context() rewraps a failure on its way up without copying it.
 */
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/error.hpp"

namespace quillor {

// Marks a failure when building a Result: `return Err("bad input");`
struct Err {
  Error error;
  explicit Err(Error e) : error(std::move(e)) {}
  explicit Err(std::string message) : error(std::move(message)) {}
  explicit Err(const char* message) : error(std::string(message)) {}
};

// An expected-like value: either a T or an Error. Errors are values at subsystem boundaries.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  // Lets anything T can be built from be returned directly, such as a string literal for
  // Result<std::string>. The exclusions leave T, Err and Result itself to the other constructors,
  // so that a failure or a copy is not taken for a value.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                             !std::is_same_v<std::decay_t<U>, Result> &&
                                             !std::is_same_v<std::decay_t<U>, Err> &&
                                             !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The caller must have checked ok(); the assert is gone in NDEBUG builds, where std::get throws
  // std::bad_variant_access on a failure.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Copies the held value, since the Result is const here.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // On failure, wraps the error in an outer context message.
  Result context(std::string outer) && {
    if (!ok()) return Err(std::move(*this).error().context(std::move(outer)));
    return std::move(*this);
  }

 private:
  // Access by index keeps the two cases apart even when T is Error.
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e.error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

  Result context(std::string outer) && {
    if (error_) error_ = std::move(*error_).context(std::move(outer));
    return std::move(*this);
  }

 private:
  // Empty means success, so a default-constructed Result<void> is a success.
  std::optional<Error> error_;
};

inline Result<void> Ok() { return {}; }

}  // namespace quillor
