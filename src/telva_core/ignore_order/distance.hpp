// Distances between list items, which steer the ignore-order pairing of removed and added items.
// They never appear in a report. Numbers, dates, datetimes, times and durations get a closed-form
// distance; everything else is a count of changed leaves over the sum of both rough sizes.
//
// The divisions and sums follow a fixed order of operations in 64-bit floating point, because the
// 0.3 candidate threshold and ties between equal distances decide which items pair up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "telva_core/ignore_order/matching_run.hpp"
#include "telva_core/ignore_order/pairing.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order::distance {

// A pair distance as the pairing keeps and orders it.
using Distance = pairing::Distance;

enum class DistanceFamily : std::uint8_t { Numeric, DateTime, Date, Time, TimeDelta };

// A scalar's place on its family's axis. Only a DateTime uses `y` (its date's ordinal).
struct FamilyCoords {
  DistanceFamily family;
  double x;
  double y;
};

std::optional<FamilyCoords> distance_family(const value::Value& v) noexcept;
// 0.3 * |x - y| / |x + y|, capped at 0.3; nothing when the two values share no family axis.
std::optional<double> family_distance(const value::Value& a, const value::Value& b) noexcept;

std::size_t type_change_leaf_length(const value::Value& old_value, const value::Value& new_value);
bool python_eq(const value::Value& a, const value::Value& b);

// Changed leaves between two values compared at level `depth`; never fails (a failing nested list
// diff counts as no change).
std::size_t count_diff_leaves(MatchingRun& run, const value::Value& t1, const value::Value& t2,
                              std::size_t depth);
std::size_t count_object_diff_leaves(MatchingRun& run, const value::Object& o1,
                                     const value::Object& o2, std::size_t depth);

// leaves / (old_rough + new_rough) in 64-bit floating point; 0 when no leaf changed.
double leaves_distance(std::size_t leaves, std::size_t old_rough, std::size_t new_rough) noexcept;

// The distance between a removed item `old_value` and an added item `new_value` of a list at level
// `depth`, measured without the distance cache; the rough lengths are the two items' own.
double measured_distance(MatchingRun& run, const value::Value& old_value,
                         const value::Value& new_value, std::size_t depth, std::size_t old_rough,
                         std::size_t new_rough);

// The distance between a removed item `old_value` and an added item `new_value` of a list at level
// `depth`, through the run's distance cache when both items have a cache id
// (`MemoTables::dist_key_id`).
double pair_distance(MatchingRun& run, const value::Value& old_value, const value::Value& new_value,
                     std::optional<std::uint64_t> old_key, std::optional<std::uint64_t> new_key,
                     std::size_t depth);

}  // namespace telva_core::ignore_order::distance
