// What the caller of a diff answers when the engine asks for the value of an identity-only object.
// The memo (memo.hpp) is the only code that asks; the front door (diff/diff_with_resolver.hpp)
// takes the caller's resolver under the names diff/options.hpp gives them, `options::Resolver`
// and `options::Resolution`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order {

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
    return **std::get_if<1>(&answer_);
  }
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

}  // namespace telva_core::ignore_order
