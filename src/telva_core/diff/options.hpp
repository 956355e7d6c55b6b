// Front door of the value diff: one run compares two values under its options and, for objects
// that the caller did not convert up front, asks the caller's resolver for their values.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "telva_core/error.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value.hpp"

namespace telva_core::diff::options {

// The max_depth the binding uses when the caller gives none.
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 512;

struct DiffOptions {
  // Deepest level that may be traversed; the root is level 0.
  std::size_t max_depth = DEFAULT_MAX_DEPTH;
  // Compare lists and tuples without regard to order or repetition.
  bool ignore_order = false;
};

// A resolver's answer for an identity-only object: a value converted on demand (shared, because the
// caller keeps its own reference beyond the run) or a value the caller holds for longer than the
// run.
class Resolution {
 public:
  static Resolution owned(std::shared_ptr<const value::Value> value) {
    return Resolution(std::move(value));
  }
  static Resolution borrowed(const value::Value& value) { return Resolution(&value); }

  const value::Value& value() const noexcept {
    if (const auto* owned = std::get_if<0>(&answer_)) return **owned;
    return *std::get<1>(answer_);
  }
  bool is_owned() const noexcept { return answer_.index() == 0; }
  // The shared value of an Owned answer; nullptr for a Borrowed one.
  const std::shared_ptr<const value::Value>* shared() const noexcept {
    return std::get_if<0>(&answer_);
  }

 private:
  explicit Resolution(std::shared_ptr<const value::Value> value) : answer_(std::move(value)) {}
  explicit Resolution(const value::Value* value) : answer_(value) {}

  std::variant<std::shared_ptr<const value::Value>, const value::Value*> answer_;
};

// Called with an object's identity text; no answer leaves the object as it is. An empty function
// means there is no resolver.
using Resolver = std::function<std::optional<Resolution>(std::string_view identity)>;

// Diffs t1 against t2. The inputs are only read; the resolver is consulted at most once per
// identity text and only for Opaque and Cycle objects that a comparison needs to look into.
error::DiffResult<report::Report> diff_with_resolver(const value::Value& t1, const value::Value& t2,
                                                     const DiffOptions& options,
                                                     Resolver resolver = {});

}  // namespace telva_core::diff::options
