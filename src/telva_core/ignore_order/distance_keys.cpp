/*
 * Pairs the entries of two dicts by the Python equality of their keys and measures how far the two
 * key sets overlap. Keys become ordered identities, the second dict's identities go into a map,
 * and the first dict's are looked up in it. The overlap count uses that pairing only when a
 * non-string key is present; two all-string lists are counted in one merge pass instead. Both the
 * merge and the test for non-string keys rely on the entries being sorted by key.
 */
#include "telva_core/ignore_order/distance_keys.hpp"

#include <map>
#include <utility>

namespace telva_core::ignore_order::distance {

using value::ObjectEntry;
using value::ObjectKey;
using value::Value;

namespace {

// Because string keys sort before every other key, the last entry tells.
bool has_non_string_key(std::span<const ObjectEntry> entries) noexcept {
  return !entries.empty() && !entries.back().key.is_string();
}

// The constant is the double nearest 0.33, as the comparison is made in double precision.
constexpr double kOverlapThreshold = 0.33;

}  // namespace

std::optional<DictKeyIdentity> dict_key_identity(const ObjectKey& key) {
  if (key.is_string()) return DictKeyIdentity{std::string(key.string_bytes())};
  const Value& v = key.as_value();
  if (v.kind() == value::ValueKind::Tuple) {
    std::vector<value::ScalarKey> elements;
    elements.reserve(v.items().size());
    for (const Value& item : v.items()) {
      // One element without a ScalarKey leaves the whole tuple without identity, so the tuple
      // cannot match even an equal tuple.
      std::optional<value::ScalarKey> k = value::python_scalar_key(item);
      if (!k) return std::nullopt;
      elements.push_back(std::move(*k));
    }
    return DictKeyIdentity{std::move(elements)};
  }
  std::optional<value::ScalarKey> k = value::python_scalar_key(v);
  if (!k) return std::nullopt;
  return DictKeyIdentity{std::move(*k)};
}

DictKeyMatch match_dict_keys(std::span<const ObjectEntry> e1, std::span<const ObjectEntry> e2) {
  std::map<DictKeyIdentity, std::size_t> by_identity;
  for (std::size_t i = 0; i < e2.size(); ++i) {
    if (std::optional<DictKeyIdentity> id = dict_key_identity(e2[i].key)) {
      // With equal identities at indexes 0 and 3 the map ends up holding 3; entry 0 then stays
      // unused and lands in only_b.
      by_identity.insert_or_assign(std::move(*id), i);
    }
  }
  DictKeyMatch out;
  std::vector<bool> used(e2.size(), false);
  for (const ObjectEntry& entry : e1) {
    std::optional<DictKeyIdentity> id = dict_key_identity(entry.key);
    auto hit = id ? by_identity.find(*id) : by_identity.end();
    if (hit != by_identity.end()) {
      used[hit->second] = true;
      const ObjectEntry& other = e2[hit->second];
      out.matched.push_back({&other.key, &entry.value, &other.value});
    } else {
      out.only_a.push_back({&entry.key, &entry.value});
    }
  }
  for (std::size_t i = 0; i < e2.size(); ++i) {
    if (!used[i]) out.only_b.push_back({&e2[i].key, &e2[i].value});
  }
  return out;
}

KeyOverlap key_overlap(std::span<const ObjectEntry> e1, std::span<const ObjectEntry> e2) {
  KeyOverlap out;
  if (has_non_string_key(e1) || has_non_string_key(e2)) {
    const DictKeyMatch m = match_dict_keys(e1, e2);
    out.common = m.matched.size();
    out.total = m.matched.size() + m.only_a.size() + m.only_b.size();
    return out;
  }
  std::size_t i = 0;
  std::size_t j = 0;
  // Advancing the side with the smaller key finds every shared key only while both lists are in
  // byte order. For a, b, c against b, c, d it counts 2 shared keys, and the union is 3 + 3 - 2 =
  // 4.
  while (i < e1.size() && j < e2.size()) {
    const auto order = e1[i].key.string_bytes() <=> e2[j].key.string_bytes();
    if (order == 0) {
      ++out.common;
      ++i;
      ++j;
    } else if (order < 0) {
      ++i;
    } else {
      ++j;
    }
  }
  out.total = e1.size() + e2.size() - out.common;
  return out;
}

bool KeyOverlap::below_threshold() const noexcept {
  // The lower bound on total also keeps two empty dicts from dividing by zero. One shared key of 4
  // gives 0.25 and is below; one of 3 gives 0.333 and is not.
  return total >= 2 && static_cast<double>(common) / static_cast<double>(total) < kOverlapThreshold;
}

bool is_below_threshold_to_diff_deeper(std::span<const ObjectEntry> e1,
                                       std::span<const ObjectEntry> e2) {
  return key_overlap(e1, e2).below_threshold();
}

}  // namespace telva_core::ignore_order::distance
