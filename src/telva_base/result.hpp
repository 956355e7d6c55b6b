// Result-or-error return used across the engines. Errors are values: a fallible function returns
// Result<T, E>, and callers propagate failures with the early-return macros below instead of
// throwing, so nothing unwinds across the interpreter's C API boundary.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "telva_base/check.hpp"

namespace telva_base {

// Wraps an error value so that Result<T, E> can be built from it even when T and E coincide.
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  template <class F>
  Result(Failure<F> failure)  // NOLINT(implicit)
      : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    TELVA_CHECK(ok(), "the value of a failed result");
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    TELVA_CHECK(ok(), "the value of a failed result");
    return *std::get_if<0>(&state_);
  }
  T&& value() && {
    TELVA_CHECK(ok(), "the value of a failed result");
    return std::move(*std::get_if<0>(&state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    TELVA_CHECK(!ok(), "the error of a successful result");
    return *std::get_if<1>(&state_);
  }
  const E& error() const& {
    TELVA_CHECK(!ok(), "the error of a successful result");
    return *std::get_if<1>(&state_);
  }
  E&& error() && {
    TELVA_CHECK(!ok(), "the error of a successful result");
    return std::move(*std::get_if<1>(&state_));
  }

 private:
  std::variant<T, E> state_;
};

// A fallible operation without a value.
template <class E>
class [[nodiscard]] Status {
 public:
  Status() = default;
  template <class F>
  Status(Failure<F> failure)
      : error_(E(std::move(failure.error)))  // NOLINT(implicit)
  {}

  static Status Ok() { return Status(); }
  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & {
    TELVA_CHECK(!ok(), "the error of a successful result");
    return *error_;
  }
  const E& error() const& {
    TELVA_CHECK(!ok(), "the error of a successful result");
    return *error_;
  }
  E&& error() && {
    TELVA_CHECK(!ok(), "the error of a successful result");
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace telva_base

#define TELVA_CONCAT_INNER(a, b) a##b
#define TELVA_CONCAT(a, b) TELVA_CONCAT_INNER(a, b)

// Returns the failure of a Result or Status expression from the enclosing function.
#define TELVA_RETURN_NOT_OK(expr)                                  \
  do {                                                             \
    auto&& telva_status_ = (expr);                                 \
    if (!telva_status_.ok()) {                                     \
      return ::telva_base::fail(std::move(telva_status_).error()); \
    }                                                              \
  } while (false)

#define TELVA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)    \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) {                                     \
    return ::telva_base::fail(std::move(tmp).error()); \
  }                                                    \
  lhs = std::move(tmp).value()

// `TELVA_ASSIGN_OR_RETURN(auto x, f());` binds the value of f() or returns its failure.
#define TELVA_ASSIGN_OR_RETURN(lhs, expr) \
  TELVA_ASSIGN_OR_RETURN_IMPL(TELVA_CONCAT(telva_result_, __LINE__), lhs, expr)
