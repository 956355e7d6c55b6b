/*
 * Turns a removed and an added list item into one number that the pairing can order. Values that
 * share a family axis get a closed-form distance from their coordinates. Other pairs go to
 * count_diff_leaves, which recurses through objects, hands nested lists to a diff run of their own
 * and uses type_change_leaf_length where kinds or classes differ; the count is then divided by
 * both rough sizes. pair_distance and measured_distance follow these same steps, the first through
 * the distance cache in the memo tables, the second with rough lengths handed in. Memo, stop check
 * and depth limit all come from the MatchingRun passed down.
 */
#include "telva_core/ignore_order/distance.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "telva_core/ignore_order/distance_keys.hpp"
#include "telva_core/ignore_order/distance_sizes.hpp"
#include "telva_core/ignore_order/hash.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/number_text.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/datetime.hpp"
#include "telva_core/value/python_equality.hpp"

namespace telva_core::ignore_order::distance {

using value::ClassKind;
using value::NumberKind;
using value::Object;
using value::Value;
using value::ValueKind;

namespace {

// Serves as both scale and ceiling: for two coordinates of the same sign |x - y| never exceeds |x
// + y|, so the scaled result already lies within 0 to 0.3, and only mixed signs or non-finite
// values need the cap.
constexpr double kFamilyCap = 0.3;

std::int64_t seconds_of_day(std::uint8_t h, std::uint8_t m, std::uint8_t s) noexcept {
  return std::int64_t{h} * 3600 + std::int64_t{m} * 60 + std::int64_t{s};
}

// The offset of one matters beyond labelling: family_distance divides by the sum of two ordinals,
// so another day origin would change every date distance.
double ordinal(const datetime::Date& d) noexcept {
  return static_cast<double>(d.day_number() + 1);
}

bool is_sequence(ValueKind k) noexcept {
  return k == ValueKind::List || k == ValueKind::Tuple;
}
bool is_setlike(ValueKind k) noexcept {
  return k == ValueKind::Set || k == ValueKind::FrozenSet;
}

// Looks at the last entry alone, which is enough only while an Object keeps its non-string keys
// after all string keys. Callers use the answer to choose between match_dict_keys and the plain
// string lookups.
bool has_non_string_key(const Object& obj) noexcept {
  return !obj.empty() && !obj.entries().back().key.is_string();
}

// The shortest text that reads back as x, in positional notation, ending in ".0" when it would
// otherwise look like an integer.
std::string float_text(double x) {
  std::string out;
  if (std::isnan(x)) {
    out = "NaN";
  } else if (std::isinf(x)) {
    out = x < 0 ? "-inf" : "inf";
  } else {
    // Fixed notation can be long: the largest double has 309 digits before the point, and the
    // smallest need over 320 characters after it, so 400 leaves room for either with a sign.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out.assign(buf, r.ptr);
  }
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

// Follows Python truthiness: zero, empty text, empty containers and a zero duration are false,
// while a time is true even at midnight. NaN is true, because it compares unequal to 0.0.
bool truth_of(const Value& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Null:
      return false;
    case ValueKind::Bool:
      return v.as_bool();
    case ValueKind::Number:
      return v.as_number().as_f64() != 0.0;
    case ValueKind::Str:
      return v.as_str().size() != 0;
    case ValueKind::DateTime:
    case ValueKind::Date:
    case ValueKind::Time:
      return true;
    case ValueKind::TimeDelta: {
      const auto td = v.as_timedelta();
      return td.total_seconds != 0 || td.microseconds != 0;
    }
    case ValueKind::Object:
      return !v.as_object().empty();
    default:
      return !v.items().empty();
  }
}

// An empty result means that no conversion exists, and converts_equal then treats the values as
// different.
std::optional<double> as_float_for(const Value& old) {
  switch (old.kind()) {
    case ValueKind::Bool:
      return old.as_bool() ? 1.0 : 0.0;
    case ValueKind::Number:
      return old.as_number().as_f64();
    case ValueKind::Str:
      return number_text::float_from_text(old.as_str());
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> as_int_for(const Value& old) {
  switch (old.kind()) {
    case ValueKind::Bool:
      return old.as_bool() ? 1 : 0;
    case ValueKind::Number: {
      const auto& n = old.as_number();
      switch (n.kind()) {
        case NumberKind::PosInt:
          // From 2^63 upwards the value does not fit the signed result, so it counts as not
          // convertible instead of wrapping to a negative number.
          if (n.pos_int_value() >= (std::uint64_t{1} << 63)) return std::nullopt;
          return static_cast<std::int64_t>(n.pos_int_value());
        case NumberKind::NegInt:
          return n.neg_int_value();
        case NumberKind::Float: {
          const double x = n.float_value();
          // The bound is 2^63 and is itself let through; the clamp below deals with it. NaN and
          // the infinities stop here because casting them to an integer is undefined.
          if (!std::isfinite(x) || std::fabs(x) > 9223372036854775808.0) return std::nullopt;
          const double t = std::trunc(x);
          // Exactly 2^63 is one more than int64 can hold, so it is clamped before the cast. Other
          // values truncate toward zero: 3.9 gives 3 and -3.9 gives -3.
          if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
          return static_cast<std::int64_t>(t);
        }
        case NumberKind::Big:
          return std::nullopt;
      }
      return std::nullopt;
    }
    case ValueKind::Str:
      return number_text::int_from_text(old.as_str());
    default:
      return std::nullopt;
  }
}

bool int_value_equals(const value::Number& n, std::int64_t x) noexcept {
  switch (n.kind()) {
    case NumberKind::PosInt:
      // The sign test must come first: cast to unsigned, -1 would become 2^64 - 1 and could match
      // a large positive number.
      return x >= 0 && n.pos_int_value() == static_cast<std::uint64_t>(x);
    case NumberKind::NegInt:
      return n.neg_int_value() == x;
    default:
      return false;
  }
}

// Gives the text that converts_equal compares byte for byte with a new string, in Python's
// spelling for null and booleans. Containers, and strings that are not valid UTF-8, yield nothing
// and so never count as converted.
std::optional<std::string> text_of(const Value& old) {
  switch (old.kind()) {
    case ValueKind::Null:
      return std::string("None");
    case ValueKind::Bool:
      return std::string(old.as_bool() ? "True" : "False");
    case ValueKind::Number: {
      const auto& n = old.as_number();
      switch (n.kind()) {
        case NumberKind::PosInt:
          return std::to_string(n.pos_int_value());
        case NumberKind::NegInt:
          return std::to_string(n.neg_int_value());
        case NumberKind::Float:
          return float_text(n.float_value());
        case NumberKind::Big:
          return n.big_value().to_decimal();
      }
      return std::nullopt;
    }
    case ValueKind::Str:
      if (!old.as_str().is_utf8()) return std::nullopt;
      return std::string(old.as_str().bytes());
    case ValueKind::DateTime:
      return old.as_datetime().rendered(' ');
    case ValueKind::Date: {
      std::string out;
      datetime::render_date(out, old.as_date());
      return out;
    }
    case ValueKind::Time: {
      const auto t = old.as_time();
      std::string out;
      datetime::render_time_fields(out, t.hour, t.minute, t.second, t.microsecond, t.utc_offset);
      return out;
    }
    case ValueKind::TimeDelta:
      return old.as_timedelta().python_str();
    default:
      return std::nullopt;
  }
}

// Every item of `a` is Python-equal to some item of `b` and the other way round.
bool mutual_cover(std::span<const Value> a, std::span<const Value> b) {
  // Multiplicity is ignored, so [1, 1, 2] and [1, 2] cover each other. That is why both directions
  // are checked, and why the cost grows with the product of the two sizes.
  const auto covered = [](std::span<const Value> xs, std::span<const Value> ys) {
    for (const Value& x : xs) {
      bool found = false;
      for (const Value& y : ys) {
        if (python_eq(x, y)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

// Whether `old` converted to the type of `new_value` equals it.
bool converts_equal(const Value& old, const Value& nv) {
  const ValueKind ok = old.kind();
  const ValueKind nk = nv.kind();
  // List against tuple keeps order and length significant. Two sequences of the same kind skip
  // this branch and end as false in the switch, since there is no type to convert.
  if (is_sequence(ok) && is_sequence(nk) && ok != nk) {
    const auto a = old.items();
    const auto b = nv.items();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!python_eq(a[i], b[i])) return false;
    }
    return true;
  }
  // Once a set is on either side order carries no meaning, so coverage decides; a list [2, 1, 1]
  // converts to the set {1, 2}.
  if ((is_sequence(ok) && is_setlike(nk)) ||
      (is_setlike(ok) && (is_sequence(nk) || is_setlike(nk)))) {
    return mutual_cover(old.items(), nv.items());
  }
  switch (nk) {
    case ValueKind::Null:
    case ValueKind::DateTime:
    case ValueKind::Date:
    case ValueKind::Time:
    case ValueKind::TimeDelta:
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet:
    case ValueKind::Object:
      return false;
    case ValueKind::Bool:
      // Any old value has a truth value, so null converts to false and a non-empty list to true.
      return nv.as_bool() == truth_of(old);
    case ValueKind::Number: {
      const auto& n = nv.as_number();
      // The new number's own kind picks the conversion: old true equals new 1.0 through
      // as_float_for, and old 3.9 equals new 3 through the truncation in as_int_for.
      if (n.is_float()) {
        const auto x = as_float_for(old);
        return x && n.float_value() == *x;
      }
      const auto x = as_int_for(old);
      return x && int_value_equals(n, *x);
    }
    case ValueKind::Str: {
      const auto text = text_of(old);
      return text && nv.as_str().bytes() == *text;
    }
  }
  return false;
}

// Both Objects with class records and the same object, or the same identity-only token.
bool same_object(const Value& t1, const Value& t2) noexcept {
  if (!t1.is_object() || !t2.is_object()) return false;
  const auto* c1 = t1.as_object().object_class();
  const auto* c2 = t2.as_object().object_class();
  if (c1 == nullptr || c2 == nullptr) return false;
  // An address on the first side settles the question alone; kind and identity are compared only
  // without one.
  if (c1->address) return c2->address == c1->address;
  // The >= test depends on the declaration order of ClassKind: the kinds compared by identity must
  // stay at Opaque or after it.
  return c1->kind >= ClassKind::Opaque && c1->kind == c2->kind && c1->identity == c2->identity;
}

bool is_cycle(const Value& v) noexcept {
  if (!v.is_object()) return false;
  const auto* c = v.as_object().object_class();
  return c != nullptr && c->kind == ClassKind::Cycle;
}

std::size_t report_leaves(report::Report& r) {
  // The merge modifies the report, so it has to run before any entry is counted.
  r.merge_mutual_add_removes();
  std::size_t n = 0;
  // A changed value weighs as much as its new side, whereas additions and removals below each
  // weigh their own full length.
  for (const auto& [p, e] : r.values_changed) n += item_length(e.new_value);
  for (const auto& [p, e] : r.type_changes) n += type_change_leaf_length(e.old_value, e.new_value);
  const auto add_map = [&](const report::ValueMap& m) {
    for (const auto& [p, v] : m) n += item_length(v);
  };
  add_map(r.dictionary_item_added);
  add_map(r.dictionary_item_removed);
  add_map(r.iterable_item_added);
  add_map(r.iterable_item_removed);
  add_map(r.set_items_or_empty().added);
  add_map(r.set_items_or_empty().removed);
  add_map(r.attribute_items_or_empty().added);
  add_map(r.attribute_items_or_empty().removed);
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<FamilyCoords> distance_family(const Value& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Bool:
      return FamilyCoords{DistanceFamily::Numeric, v.as_bool() ? 1.0 : 0.0, 0.0};
    case ValueKind::Number:
      return FamilyCoords{DistanceFamily::Numeric, v.as_number().as_f64(), 0.0};
    case ValueKind::DateTime: {
      const auto dt = v.as_datetime();
      // Two coordinates are kept because the partner decides which applies: seconds against
      // another datetime, the day ordinal against a plain date.
      return FamilyCoords{DistanceFamily::DateTime, static_cast<double>(dt.instant()) / 1000000.0,
                          ordinal(dt.date)};
    }
    case ValueKind::Date:
      return FamilyCoords{DistanceFamily::Date, ordinal(v.as_date()), 0.0};
    // Only whole seconds of the day count, so 01:00:30 becomes 3630 and times that differ just in
    // microseconds or offset get distance 0.
    case ValueKind::Time: {
      const auto t = v.as_time();
      return FamilyCoords{DistanceFamily::Time,
                          static_cast<double>(seconds_of_day(t.hour, t.minute, t.second)), 0.0};
    }
    case ValueKind::TimeDelta: {
      const auto td = v.as_timedelta();
      return FamilyCoords{
          DistanceFamily::TimeDelta,
          static_cast<double>(td.total_seconds) + static_cast<double>(td.microseconds) / 1000000.0,
          0.0};
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> family_distance(const Value& a, const Value& b) noexcept {
  const auto fa = distance_family(a);
  if (!fa) return std::nullopt;
  const auto fb = distance_family(b);
  if (!fb) return std::nullopt;
  double x = 0.0;
  double y = 0.0;
  using F = DistanceFamily;
  if (fa->family == fb->family) {
    x = fa->x;  // a datetime's seconds, or the one coordinate of every other family
    y = fb->x;
  } else if (fa->family == F::DateTime && fb->family == F::Date) {
    // A date has no time of day, so the datetime takes part with its day ordinal, and any moment
    // of the same day is at distance 0.
    x = fa->y;
    y = fb->x;
  } else if (fa->family == F::Date && fb->family == F::DateTime) {
    x = fa->x;
    y = fb->y;
  } else {
    return std::nullopt;
  }
  // Catches equal values before the division, so that two zeros give 0 and not the cap, and two
  // equal infinities do not turn into NaN.
  if (x == y) return 0.0;
  // For 1 and 3 the divisor is 4 / 0.3, about 13.33, and the distance 2 / 13.33 = 0.15. Regrouping
  // the arithmetic could change the last bits and with them ties between pairs.
  const double s = (x + y) / kFamilyCap;
  // Opposite values such as 5 and -5 sum to zero and would divide by zero.
  if (s == 0.0) return kFamilyCap;
  const double d = std::fabs((x - y) / s);
  // Written as a negated <= because each comparison with NaN is false; d > kFamilyCap would let
  // NaN through. Mixed signs also end here: -1 and 3 give 0.6 before the cap.
  if (!(d <= kFamilyCap)) return kFamilyCap;  // also a NaN
  return d;
}

// A type change costs the base, 1 unless the new value's class sets another, plus the new value's
// length when the old one does not convert to it. Integer 1 becoming 1.0 therefore costs just 1.
// The arguments are not interchangeable.
std::size_t type_change_leaf_length(const Value& old_value, const Value& new_value) {
  std::size_t base = 1;
  if (new_value.is_object()) {
    if (const auto* cls = new_value.as_object().object_class()) base = cls->type_change_base;
  }
  if (converts_equal(old_value, new_value)) return base;
  return base + item_length(new_value);
}

bool python_eq(const Value& a, const Value& b) {
  const ValueKind ka = a.kind();
  const ValueKind kb = b.kind();
  if (is_sequence(ka) && is_sequence(kb)) {
    // As in Python, a list never equals a tuple, while a set may equal a frozenset below.
    if (ka != kb) return false;
    const auto x = a.items();
    const auto y = b.items();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!python_eq(x[i], y[i])) return false;
    }
    return true;
  }
  if (is_setlike(ka) && is_setlike(kb)) return mutual_cover(a.items(), b.items());
  if (ka == ValueKind::Object && kb == ValueKind::Object) {
    const auto& o1 = a.as_object();
    const auto& o2 = b.as_object();
    if (has_non_string_key(o1) || has_non_string_key(o2)) {
      const auto m = match_dict_keys(o1.entries(), o2.entries());
      if (!m.only_a.empty() || !m.only_b.empty()) return false;
      for (const auto& pair : m.matched) {
        if (!python_eq(*pair.a, *pair.b)) return false;
      }
      return true;
    }
    // Entries are compared position by position, which requires both objects to hold their string
    // keys in the same order; equal keys in a different order would read as unequal.
    const auto e1 = o1.entries();
    const auto e2 = o2.entries();
    if (e1.size() != e2.size()) return false;
    for (std::size_t i = 0; i < e1.size(); ++i) {
      if (e1[i].key.string_bytes() != e2[i].key.string_bytes()) return false;
      if (!python_eq(e1[i].value, e2[i].value)) return false;
    }
    return true;
  }
  // A value without a scalar key equals nothing here, not even itself.
  const auto k1 = value::python_scalar_key(a);
  if (!k1) return false;
  const auto k2 = value::python_scalar_key(b);
  return k2 && *k1 == *k2;
}

std::size_t count_object_diff_leaves(MatchingRun& run, const Object& o1, const Object& o2,
                                     std::size_t depth) {
  // When the entries overlap too little to go deeper, the new object is counted as one replaced
  // unit and the old one's content adds nothing.
  if (is_below_threshold_to_diff_deeper(o1.entries(), o2.entries())) {
    const auto* cls = o2.object_class();
    if (cls != nullptr && cls->kind == ClassKind::Custom) return cls->item_length;
    return dict_item_length(o2);
  }
  std::size_t n = 0;
  if (has_non_string_key(o1) || has_non_string_key(o2)) {
    const auto m = match_dict_keys(o1.entries(), o2.entries());
    for (const auto& pair : m.matched) {
      n += count_diff_leaves(run, *pair.a, *pair.b, depth + 1);
    }
    for (const auto& only : m.only_a) n += item_length(*only.value);
    for (const auto& only : m.only_b) n += item_length(*only.value);
    return n;
  }
  // Shared keys recurse one level deeper; a key found only in o1 adds its value's whole length.
  // The second loop adds keys found only in o2, so a renamed key is charged on both sides.
  for (const auto& e : o1.entries()) {
    if (const Value* b = o2.get(e.key.string_bytes())) {
      n += count_diff_leaves(run, e.value, *b, depth + 1);
    } else {
      n += item_length(e.value);
    }
  }
  for (const auto& e : o2.entries()) {
    if (o1.get(e.key.string_bytes()) == nullptr) n += item_length(e.value);
  }
  return n;
}

std::size_t count_diff_leaves(MatchingRun& run, const Value& t1, const Value& t2,
                              std::size_t depth) {
  // A count cut short is never used: the run fails once its check has said stop.
  if (run.stop_step()) return 0;
  if (same_object(t1, t2) || is_cycle(t1)) return 0;
  {
    auto r1 = run.memo().resolve(t1, t2, true);
    const Value& x1 = r1 ? r1->value() : t1;
    // The second lookup is given the already resolved left side, so the order of the two calls
    // matters. Both results stay in scope through the recursion below because x1 and x2 may refer
    // into them.
    auto r2 = run.memo().resolve(t2, x1, true);
    if (r1 || r2) {
      // Answers can hold the very tokens they answer (a class attribute whose value holds itself
      // against a cycle), so both sides may nest without end, and the count has no error to stop
      // with: past max_depth it counts nothing, as a nested list diff that fails there does.
      if (depth > run.max_depth()) return 0;
      const Value& x2 = r2 ? r2->value() : t2;
      // Resolving replaces a value without descending into it, so the depth stays the same.
      return count_diff_leaves(run, x1, x2, depth);
    }
  }
  const ValueKind k = t1.kind();
  if (k != t2.kind()) return type_change_leaf_length(t1, t2);
  switch (k) {
    case ValueKind::Null:
      return 0;
    case ValueKind::Bool:
      return t1.as_bool() == t2.as_bool() ? 0 : 1;
    case ValueKind::Str:
      return t1.as_str().bytes() == t2.as_str().bytes() ? 0 : 1;
    case ValueKind::DateTime:
      // Instants are compared, so one moment written with two different offsets counts as
      // unchanged.
      return t1.as_datetime().instant() == t2.as_datetime().instant() ? 0 : 1;
    case ValueKind::Date:
      return t1.as_date() == t2.as_date() ? 0 : 1;
    case ValueKind::Time:
      return datetime::times_equal(t1.as_time(), t2.as_time()) ? 0 : 1;
    case ValueKind::TimeDelta:
      return t1.as_timedelta() == t2.as_timedelta() ? 0 : 1;
    case ValueKind::Number: {
      const auto& a = t1.as_number();
      const auto& b = t2.as_number();
      // Integer against float is a type change even at equal value. This concerns nested numbers,
      // since pair_distance settles two top-level numbers through family_distance.
      if (a.is_float() != b.is_float()) return type_change_leaf_length(t1, t2);
      return value::numbers_equal(a, b) ? 0 : 1;
    }
    case ValueKind::List:
    case ValueKind::Tuple: {
      // The nested lists are diffed as a run of their own, with what is left of max_depth.
      const std::size_t nested_max_depth = run.max_depth() >= depth ? run.max_depth() - depth : 0;
      auto r = run.nested_list_diff(t1.items(), t2.items(), nested_max_depth);
      if (!r.ok()) return 0;
      return report_leaves(r.value());
    }
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      // Set members are not paired with each other, so replacing one member costs the length of
      // both the old and the new one.
      const auto [removed, added] =
          hash::set_difference(t1.items(), t2.items(), run.memo().tables, run.cancellation_check());
      std::size_t n = 0;
      for (const Value* v : removed) n += item_length(*v);
      for (const Value* v : added) n += item_length(*v);
      return n;
    }
    case ValueKind::Object: {
      const auto& o1 = t1.as_object();
      const auto& o2 = t2.as_object();
      if (Object::same_class(o1.object_class(), o2.object_class())) {
        return count_object_diff_leaves(run, o1, o2, depth);
      }
      return type_change_leaf_length(t1, t2);
    }
  }
  return 0;
}

double pair_distance(MatchingRun& run, const Value& old_value, const Value& new_value,
                     std::optional<std::uint64_t> old_key, std::optional<std::uint64_t> new_key,
                     std::size_t depth) {
  MemoTables& tables = run.memo().tables;
  // Both ids are needed, in the order removed then added: a leaf count can weigh the new side
  // differently from the old, so the swapped pair may have another distance.
  const bool cached = old_key && new_key && tables.use_distance_cache;
  if (cached) {
    if (const auto d = tables.cached_distance(*old_key, *new_key)) return *d;
  }
  double d = 0.0;
  if (const auto f = family_distance(old_value, new_value)) {
    d = *f;
  } else {
    const std::size_t leaves = count_diff_leaves(run, old_value, new_value, depth + 1);
    // The rough lengths walk both items whole; they are needed only when a leaf changed.
    if (leaves != 0) d = leaves_distance(leaves, rough_length(old_value), rough_length(new_value));
  }
  if (cached) tables.store_distance(*old_key, *new_key, d);
  return d;
}

double leaves_distance(std::size_t leaves, std::size_t old_rough, std::size_t new_rough) noexcept {
  // Returning early also avoids 0 / 0 when both rough sizes are zero. Otherwise 2 changed leaves
  // over sizes 5 and 3 give 0.25, and 3 leaves give 0.375.
  if (leaves == 0) return 0.0;
  return static_cast<double>(leaves) / static_cast<double>(old_rough + new_rough);
}

// Must stay in step with pair_distance, including the depth + 1 for the items' own level, or the
// two would rank the same pair differently. Taking the rough lengths as arguments spares walking
// an item again for each partner.
double measured_distance(MatchingRun& run, const Value& old_value, const Value& new_value,
                         std::size_t depth, std::size_t old_rough, std::size_t new_rough) {
  if (const auto f = family_distance(old_value, new_value)) return *f;
  return leaves_distance(count_diff_leaves(run, old_value, new_value, depth + 1), old_rough,
                         new_rough);
}

}  // namespace telva_core::ignore_order::distance
