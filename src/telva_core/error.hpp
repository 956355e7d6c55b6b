// The failure value of the value-diff engine. Every diff operation returns its report or one of
// these; the first error ends the run. It carries no message: the binding words the exception.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "telva_base/result.hpp"

namespace telva_core::path {
class PathSegment;
}  // namespace telva_core::path

namespace telva_core::error {

// A node that the diff would traverse or record lies deeper than the run's max_depth.
struct MaxDepth {
  std::string path;  // rendered path, valid UTF-8
  std::uint64_t max_depth = 0;

  bool operator==(const MaxDepth&) const = default;
};

// Normalising a datetime to UTC left the years 1 to 9999.
struct UtcOutOfRange {
  std::string path;  // rendered path, valid UTF-8

  bool operator==(const UtcOutOfRange&) const = default;
};

// The run's owner stopped it (telva_base::Cancellation). It names no place: the run stopped
// wherever it happened to be, and nothing it found is kept.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

class Error {
 public:
  using Variant = std::variant<MaxDepth, UtcOutOfRange, Cancelled>;

  Error(MaxDepth e) : v_(std::move(e)) {}       // NOLINT(implicit)
  Error(UtcOutOfRange e) : v_(std::move(e)) {}  // NOLINT(implicit)
  Error(Cancelled e) : v_(e) {}                 // NOLINT(implicit)

  const MaxDepth* as_max_depth() const noexcept { return std::get_if<MaxDepth>(&v_); }
  const UtcOutOfRange* as_utc_out_of_range() const noexcept {
    return std::get_if<UtcOutOfRange>(&v_);
  }
  bool is_max_depth() const noexcept { return v_.index() == 0; }
  bool is_utc_out_of_range() const noexcept { return v_.index() == 1; }
  bool is_cancelled() const noexcept { return v_.index() == 2; }

  // The rendered path of the failing place; empty for a cancelled run, which has none.
  const std::string& path() const noexcept;

  const Variant& variant() const noexcept { return v_; }

  bool operator==(const Error&) const = default;

 private:
  Variant v_;
};

// Errors at the place named by a path of the current walk. The path is rendered and decoded
// lossily here (each lone surrogate shows as three U+FFFD), because the binding needs UTF-8 for
// its message.
Error max_depth_at(std::span<const path::PathSegment> path, std::uint64_t max_depth);
Error utc_out_of_range_at(std::span<const path::PathSegment> path);
inline Error cancelled() noexcept {
  return Cancelled{};
}

template <class T>
using DiffResult = ::telva_base::Result<T, Error>;
using DiffStatus = ::telva_base::Status<Error>;

}  // namespace telva_core::error
