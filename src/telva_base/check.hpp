// The one channel for broken invariants in the engines.
//
// A broken invariant is a bug in this library, never a property of the user's data, so it is not
// an error value: it ends the current operation by throwing `InternalError`. The Python boundary
// (VARNEL_GUARD_BOUNDARY and the diff worker) turns it into a RuntimeError that names the check,
// and a table-engine pool turns it into its worker-failure error. Nothing aborts the process.
//
// - TELVA_CHECK(cond, what): always on, Release builds included. For checks whose cost does not
//   show: per call, per batch, per container.
// - TELVA_DCHECK(cond, what): compiled only into debug builds (the sanitizer test build). For hot
//   loops, where the surrounding code already makes the condition hold.
// - TELVA_UNREACHABLE(what): a branch the callers rule out.
//
// `what` is a short text (anything convertible to std::string_view) that says which invariant
// broke; the message adds the condition and the source location.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace telva_base {

class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace internal {

[[noreturn]] inline void check_failed(std::string_view condition, std::string_view what,
                                      const char* file, int line) {
  std::string message = "internal error: ";
  message.append(what).append(" (check '").append(condition).append("' failed at ");
  message.append(file).append(":").append(std::to_string(line)).append(")");
  throw InternalError(message);
}

[[noreturn]] inline void unreachable(std::string_view what) {
  std::string message = "internal error: entered unreachable code: ";
  message.append(what);
  throw InternalError(message);
}

}  // namespace internal
}  // namespace telva_base

#define TELVA_CHECK(cond, what)                                                \
  do {                                                                         \
    if (!(cond)) [[unlikely]] {                                                \
      ::telva_base::internal::check_failed(#cond, (what), __FILE__, __LINE__); \
    }                                                                          \
  } while (false)

#ifdef NDEBUG
// Keeps the operands type-checked without evaluating them.
#define TELVA_DCHECK(cond, what) \
  do {                           \
    if (false) {                 \
      (void)(cond);              \
      (void)(what);              \
    }                            \
  } while (false)
#else
#define TELVA_DCHECK(cond, what) TELVA_CHECK(cond, what)
#endif

#define TELVA_UNREACHABLE(what) ::telva_base::internal::unreachable(what)
