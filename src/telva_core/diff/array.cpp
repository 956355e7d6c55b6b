#include "telva_core/diff/array.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "telva_core/ignore_order/ignore_order.hpp"
#include "telva_core/lcs.hpp"

namespace telva_core::diff::array {

using error::DiffResult;
using path::PathSegment;
using report::Report;
using run::DiffRun;
using value::Value;
using value::ValueKind;

namespace {

bool has_container(std::span<const Value> items) noexcept {
  return std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_container(); });
}

// Two scalars of the same kind holding the same stored value have equal Python-equality keys;
// deciding that needs no key to be built.
bool same_stored_scalar(const Value& x, const Value& y) noexcept {
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Bool:
      return x.as_bool() == y.as_bool();
    case ValueKind::Number: {
      const value::Number& a = x.as_number();
      const value::Number& b = y.as_number();
      if (a.kind() != b.kind()) return false;
      switch (a.kind()) {
        case value::NumberKind::PosInt:
          return a.pos_int_value() == b.pos_int_value();
        case value::NumberKind::NegInt:
          return a.neg_int_value() == b.neg_int_value();
        case value::NumberKind::Float:
          // A NaN's key is the identity of its value, so two NaNs never share one.
          return !std::isnan(a.float_value()) && std::bit_cast<std::uint64_t>(a.float_value()) ==
                                                     std::bit_cast<std::uint64_t>(b.float_value());
        case value::NumberKind::Big:
          return a.big_value() == b.big_value();
      }
      return false;
    }
    case ValueKind::Str:
      return x.as_str() == y.as_str();
    case ValueKind::DateTime:
      return x.as_datetime() == y.as_datetime();
    case ValueKind::Date:
      return x.as_date() == y.as_date();
    case ValueKind::Time:
      return x.as_time() == y.as_time();
    case ValueKind::TimeDelta:
      return x.as_timedelta() == y.as_timedelta();
    default:
      return false;
  }
}

// Sequences whose items have equal keys position by position align as one equal block.
bool aligned_without_change(std::span<const Value> t1, std::span<const Value> t2) noexcept {
  if (t1.size() != t2.size()) return false;
  for (std::size_t i = 0; i < t1.size(); ++i) {
    if (!same_stored_scalar(t1[i], t2[i])) return false;
  }
  return true;
}

// A copy of the working path extended by one position.
path::Path path_at(const path::Path& path, std::size_t index) {
  path::Path out;
  out.reserve(path.size() + 1);
  for (const PathSegment& segment : path) out.push_back(segment);
  out.push_back(PathSegment::index(index));
  return out;
}

// The findings of a compared pair carry the t2 position when it differs from the t1 one.
void set_new_path(Report& report, const path::Path& new_path) {
  for (auto& [key, entry] : report.values_changed) entry.new_path = new_path;
  for (auto& [key, entry] : report.type_changes) entry.new_path = new_path;
}

// Sequences of scalars aligned by difflib's longest matching runs, so that an inserted or deleted
// item is reported once, at its own position.
DiffResult<Report> longest_match_diff(DiffRun& run, std::span<const Value> t1,
                                      std::span<const Value> t2, std::size_t depth) {
  path::Path& path = run.path();
  Report out;
  telva_base::CancellationCheck& check = run.cancellation_check();
  const std::vector<lcs::Opcode> opcodes = lcs::opcodes_with(t1, t2, false, &check);
  if (check.stopped()) return telva_base::fail(error::cancelled());
  // Recording an item counts as a step: a block may insert or delete millions of them. What was
  // recorded once told to stop is never used.
  auto removed = [&](std::size_t i) {
    if (check.step()) return;
    out.iterable_item_removed.insert_or_assign(path_at(path, i), t1[i].clone(check));
  };
  auto added = [&](std::size_t j) {
    if (check.step()) return;
    out.iterable_item_added.insert_or_assign(path_at(path, j), t2[j].clone(check));
  };
  for (const lcs::Opcode& op : opcodes) {
    switch (op.tag) {
      case lcs::OpTag::Equal:
        break;
      case lcs::OpTag::Delete:
        for (std::size_t i = op.i1; i < op.i2; ++i) removed(i);
        break;
      case lcs::OpTag::Insert:
        for (std::size_t j = op.j1; j < op.j2; ++j) added(j);
        break;
      case lcs::OpTag::Replace: {
        const std::size_t la = op.i2 - op.i1;
        const std::size_t lb = op.j2 - op.j1;
        for (std::size_t k = 0; k < std::max(la, lb); ++k) {
          if (k >= lb) {
            removed(op.i1 + k);
          } else if (k >= la) {
            added(op.j1 + k);
          } else {
            // Items of a replace block never share a Python-equality key, so the pair's own diff
            // is exactly the finding of a replaced item.
            const std::size_t i = op.i1 + k;
            const std::size_t j = op.j1 + k;
            path.push_back(PathSegment::index(i));
            DiffResult<Report> pair = run.diff(t1[i], t2[j], depth + 1);
            path.pop_back();
            if (!pair.ok()) return telva_base::fail(std::move(pair).error());
            if (op.i1 != op.j1) set_new_path(*pair, path_at(path, j));
            out.merge(std::move(*pair), &check);
          }
        }
        break;
      }
    }
  }
  if (check.stopped()) return telva_base::fail(error::cancelled());
  return out;
}

// Only scalars: the alignment, and when it finds two changes or more, whichever of the two
// strategies reports fewer (the positional one on a tie).
[[gnu::noinline]] DiffResult<Report> scalar_sequence_diff(DiffRun& run, std::span<const Value> t1,
                                                          std::span<const Value> t2,
                                                          std::size_t depth) {
  // The common case of an unchanged list costs no allocation.
  if (aligned_without_change(t1, t2)) return Report{};
  DiffResult<Report> aligned = longest_match_diff(run, t1, t2, depth);
  if (!aligned.ok()) return aligned;
  const std::size_t l = aligned->finding_count();
  if (l < 2) return aligned;
  DiffResult<Report> positional = positional_array_diff(run, t1, t2, depth);
  if (!positional.ok()) return positional;
  if (l < positional->finding_count()) return aligned;
  return positional;
}

// Records the tail item of the longer side. Out of line: it is off the recursion's hot path.
[[gnu::noinline]] error::DiffStatus record_tail(report::ValueMap& map, DiffRun& run,
                                                const Value& item, std::size_t index,
                                                std::size_t depth) {
  if (run.stop_step()) return telva_base::fail(error::cancelled());
  run.path().push_back(PathSegment::index(index));
  error::DiffStatus status = run.check_value_depth(item, depth);
  if (status.ok()) {
    map.insert_or_assign(PathSegment::to_vec(run.path()), item.clone(run.cancellation_check()));
  }
  run.path().pop_back();
  return status;
}

}  // namespace

DiffResult<Report> array_diff(DiffRun& run, std::span<const Value> t1, std::span<const Value> t2,
                              std::size_t depth) {
  if (run.ignore_order()) return ignore_order::ignore_order_array_diff(run, t1, t2, depth);
  if (has_container(t1) || has_container(t2)) return positional_array_diff(run, t1, t2, depth);
  return scalar_sequence_diff(run, t1, t2, depth);
}

DiffResult<Report> positional_array_diff(DiffRun& run, std::span<const Value> t1,
                                         std::span<const Value> t2, std::size_t depth) {
  Report out;
  const std::size_t n = std::min(t1.size(), t2.size());
  for (std::size_t i = 0; i < n; ++i) {
    run.path().push_back(PathSegment::index(i));
    DiffResult<Report> item = run.diff(t1[i], t2[i], depth + 1);
    run.path().pop_back();
    if (!item.ok()) return item;
    if (!item->empty()) out.merge(std::move(*item), &run.cancellation_check());
  }
  for (std::size_t i = n; i < t1.size(); ++i) {
    TELVA_RETURN_NOT_OK(record_tail(out.iterable_item_removed, run, t1[i], i, depth + 1));
  }
  for (std::size_t j = n; j < t2.size(); ++j) {
    TELVA_RETURN_NOT_OK(record_tail(out.iterable_item_added, run, t2[j], j, depth + 1));
  }
  return out;
}

}  // namespace telva_core::diff::array

namespace telva_core::diff::run {

error::DiffResult<report::Report> DiffRun::nested_list_diff(std::span<const value::Value> t1,
                                                            std::span<const value::Value> t2,
                                                            std::size_t nested_max_depth) {
  DiffRun nested(options::DiffOptions{nested_max_depth, ignore_order_, pairing()}, memo(),
                 cancellation_check(), Nested{});
  return array::array_diff(nested, t1, t2, 0);
}

}  // namespace telva_core::diff::run
