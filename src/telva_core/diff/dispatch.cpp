#include "telva_core/diff/dispatch.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "telva_core/diff/array.hpp"
#include "telva_core/diff/object.hpp"
#include "telva_core/diff/run.hpp"
#include "telva_core/diff/scalar.hpp"
#include "telva_core/diff/set.hpp"
#include "telva_core/ignore_order/memo.hpp"

namespace telva_core::diff::dispatch {

using error::DiffResult;
using error::DiffStatus;
using report::Report;
using run::DiffRun;
using value::ClassKind;
using value::ObjectClass;
using value::Value;
using value::ValueKind;

namespace {

// Plain dicts and dict-subclass instances are compared entry by entry without any identity or
// resolution step.
bool is_plain_mapping(const Value& v) noexcept {
  const ObjectClass* cls = v.as_object().object_class();
  return cls == nullptr || cls->kind == ClassKind::DictSubclass;
}

const ObjectClass* class_of(const Value& v) noexcept {
  return v.is_object() ? v.as_object().object_class() : nullptr;
}

[[gnu::noinline, gnu::cold]] DiffResult<Report> stopped_run() {
  return telva_base::fail(error::cancelled());
}

// Kept out of line so that the recursion's own frames stay small.
[[gnu::noinline, gnu::cold]] DiffStatus max_depth_failure(std::span<const path::PathSegment> path,
                                                          std::size_t max_depth) {
  return telva_base::fail(error::max_depth_at(path, max_depth));
}

bool has_children(const Value& v) noexcept {
  if (v.is_typed()) return !v.items().empty();
  if (v.is_object()) return !v.as_object().empty();
  return false;
}

}  // namespace

DiffResult<Report> diff_at(DiffRun& run, const Value& t1, const Value& t2, std::size_t depth) {
  if (run.stop_step()) [[unlikely]] {
    return stopped_run();
  }
  if (depth > run.max_depth())
    return telva_base::fail(error::max_depth_at(run.path(), run.max_depth()));
  const ValueKind k1 = t1.kind();
  const ValueKind k2 = t2.kind();

  if (k1 == ValueKind::Object || k2 == ValueKind::Object) {
    if (k1 == k2 && is_plain_mapping(t1) && is_plain_mapping(t2)) {
      if (value::same_class(t1, t2)) {
        return object::object_diff(run, t1.as_object(), t2.as_object(), depth);
      }
      return scalar::type_change_report(run, t1, t2, depth);
    }
    return object_pair_diff(run, t1, t2, depth);
  }
  if (k1 != k2) return scalar::type_change_report(run, t1, t2, depth);

  // Equal leaves, the bulk of most inputs, are settled here without a call into the handlers.
  switch (k1) {
    case ValueKind::Null:
      return Report{};
    case ValueKind::Bool:
      if (t1.as_bool() == t2.as_bool()) return Report{};
      return scalar::scalar_diff(run, false, t1, t2, depth);
    case ValueKind::Number:
      if (t1.as_number().is_float() == t2.as_number().is_float() &&
          scalar::numbers_equal(t1.as_number(), t2.as_number())) {
        return Report{};
      }
      return scalar::numeric_diff(run, t1.as_number(), t2.as_number(), t1, t2, depth);
    case ValueKind::Str:
      if (t1.as_str() == t2.as_str()) return Report{};
      return scalar::scalar_diff(run, false, t1, t2, depth);
    default:
      break;
  }

  if (!value::same_class(t1, t2)) return scalar::type_change_report(run, t1, t2, depth);
  switch (k1) {
    case ValueKind::DateTime:
      return scalar::datetime_diff(run, t1, t2, depth);
    case ValueKind::Date:
      return scalar::scalar_diff(run, t1.as_date() == t2.as_date(), t1, t2, depth);
    case ValueKind::Time:
      return scalar::scalar_diff(run, datetime::times_equal(t1.as_time(), t2.as_time()), t1, t2,
                                 depth);
    case ValueKind::TimeDelta:
      return scalar::scalar_diff(run, t1.as_timedelta() == t2.as_timedelta(), t1, t2, depth);
    case ValueKind::List:
    case ValueKind::Tuple:
      return array::array_diff(run, t1.items(), t2.items(), depth);
    case ValueKind::Set:
    case ValueKind::FrozenSet:
      return set::set_diff(run, t1.items(), t2.items(), depth);
    default:
      break;
  }
  // Null, Bool, Number, Str and Object were handled above.
  return Report{};
}

DiffResult<Report> object_pair_diff(DiffRun& run, const Value& t1, const Value& t2,
                                    std::size_t depth) {
  const ObjectClass* c1 = class_of(t1);
  const ObjectClass* c2 = class_of(t2);

  // The same object on both sides (or the same identity-only token) needs no look inside.
  if (c1 != nullptr && c2 != nullptr) {
    if (c1->address) {
      if (c2->address == c1->address) return Report{};
    } else if (c1->kind >= ClassKind::Opaque && c1->kind == c2->kind &&
               c1->identity == c2->identity) {
      return Report{};
    }
  }
  // A back-reference on the old side stands for an object already being compared further up, so
  // it is not followed again. That only holds while the new side is an object compared by its
  // attributes or identity too: against a scalar, a container or a dict the pair is a plain type
  // change, which must be reported and needs no recursion.
  if (c1 != nullptr && c1->kind == ClassKind::Cycle) {
    if (c2 != nullptr && c2->kind != ClassKind::DictSubclass) return Report{};
    return scalar::type_change_report(run, t1, t2, depth);
  }

  std::optional<options::Resolution> r1 = run.memo().resolve(t1, t2, false);
  const Value& x1 = r1 ? r1->value() : t1;
  std::optional<options::Resolution> r2 = run.memo().resolve(t2, x1, false);
  const Value& x2 = r2 ? r2->value() : t2;
  if (r1 || r2) {
    // The resolver may have converted an object on demand, which runs the caller's code.
    if (run.stop_due()) return stopped_run();
    return diff_at(run, x1, x2, depth);
  }

  if (t1.is_object() && t2.is_object() && value::same_class(t1, t2)) {
    std::optional<Value> f1 = value::Object::failure_token(c1);
    std::optional<Value> f2 = value::Object::failure_token(c2);
    if (!f1 && !f2) return object::object_diff(run, t1.as_object(), t2.as_object(), depth);
    return scalar::scalar_diff(run, false, f1 ? *f1 : t1, f2 ? *f2 : t2, depth);
  }
  return scalar::type_change_report(run, t1, t2, depth);
}

namespace {

// Whether `value` reaches more than `room` levels below it; a stop reads as not deeper, and the
// caller asks the check.
bool reaches_past(const Value& value, std::size_t room, telva_base::CancellationCheck* check) {
  if (check == nullptr) return deeper_than(value, room);
  return deeper_than(value, room, *check);
}

[[gnu::noinline, gnu::cold]] DiffStatus stopped_check() {
  return telva_base::fail(error::cancelled());
}

}  // namespace

DiffStatus check_value_depth(std::span<const path::PathSegment> path, const Value& value,
                             std::size_t depth, std::size_t max_depth,
                             telva_base::CancellationCheck* check) {
  // Leaves and empty containers reach no level below their own.
  if (!has_children(value)) return DiffStatus();
  const std::size_t room = depth > max_depth ? 0 : max_depth - depth;
  if (reaches_past(value, room, check)) return max_depth_failure(path, max_depth);
  if (check != nullptr && check->stopped()) return stopped_check();
  return DiffStatus();
}

DiffStatus check_map_depth(std::span<const path::PathSegment> path,
                           std::span<const value::ObjectEntry> entries, std::size_t depth,
                           std::size_t max_depth, telva_base::CancellationCheck* check) {
  if (depth >= max_depth) {
    if (!entries.empty()) return max_depth_failure(path, max_depth);
    return DiffStatus();
  }
  const std::size_t room = max_depth - depth - 1;
  for (const value::ObjectEntry& entry : entries) {
    if (has_children(entry.value) && reaches_past(entry.value, room, check)) {
      return max_depth_failure(path, max_depth);
    }
    if (check != nullptr && check->stopped()) return stopped_check();
  }
  return DiffStatus();
}

namespace {

// Levels that deeper_than walks by recursion before it takes an explicit stack: nearly every value
// it is asked about is shallow, and a stack on the heap for each of them cost more than the walk.
constexpr std::size_t kRecursiveLevels = 24;

// Whether `node`, which has children and sits `level` levels below the value asked about, reaches
// a level past n; nothing once the walk would go more than kRecursiveLevels deep.
std::optional<bool> deeper_than_near(const Value& node, std::size_t level, std::size_t n) {
  if (level + 1 > n) return true;
  if (level + 1 >= kRecursiveLevels) return std::nullopt;
  const auto below = [&](const Value& child) -> std::optional<bool> {
    if (!has_children(child)) return false;
    return deeper_than_near(child, level + 1, n);
  };
  if (node.is_typed()) {
    for (const Value& item : node.items()) {
      const std::optional<bool> found = below(item);
      if (found != false) return found;
    }
  } else {
    for (const value::ObjectEntry& entry : node.as_object().entries()) {
      const std::optional<bool> found = below(entry.value);
      if (found != false) return found;
    }
  }
  return false;
}

// `stop()` is asked once per node taken from the stack. A walk that may be stopped skips the
// recursive start, which looks at no stop: it is asked about the large outputs of reports.
template <bool kNearFirst, class Stop>
bool deeper_walk(const Value& value, std::size_t n, Stop stop) {
  if (!has_children(value)) return false;
  if (n == 0) return true;
  if constexpr (kNearFirst) {
    if (const std::optional<bool> near = deeper_than_near(value, 0, n)) return *near;
  }
  // (node, level) pairs; a node is pushed only when its level is within n, so a child one level
  // past n answers at once.
  std::vector<std::pair<const Value*, std::size_t>> stack;
  stack.emplace_back(&value, 0);
  while (!stack.empty()) {
    if (stop()) return false;
    const auto [node, level] = stack.back();
    stack.pop_back();
    if (!has_children(*node)) continue;
    if (level + 1 > n) return true;
    if (node->is_typed()) {
      for (const Value& item : node->items()) stack.emplace_back(&item, level + 1);
    } else {
      for (const value::ObjectEntry& entry : node->as_object().entries()) {
        stack.emplace_back(&entry.value, level + 1);
      }
    }
  }
  return false;
}

}  // namespace

bool deeper_than(const Value& value, std::size_t n) {
  return deeper_walk<true>(value, n, [] { return false; });
}

bool deeper_than(const Value& value, std::size_t n, telva_base::CancellationCheck& check) {
  return deeper_walk<false>(value, n, [&check] { return check.step(); });
}

}  // namespace telva_core::diff::dispatch
