// Dict keys matched by Python equality (1 == 1.0 == True, tuples of such scalars), and the
// key-overlap rule that decides whether two dicts are compared key by key at all.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "telva_core/value/python_equality.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order::distance {

// Python-equality identity of a dict key: a string key by its bytes, a scalar key by its
// ScalarKey, a tuple key by its elements' ScalarKeys. Ordered by alternative, then content.
struct DictKeyIdentity {
  std::variant<std::string, value::ScalarKey, std::vector<value::ScalarKey>> key;

  friend bool operator<(const DictKeyIdentity& a, const DictKeyIdentity& b) {
    return a.key < b.key;
  }
};

// The outcome of matching two entry lists; everything is borrowed from the two objects.
struct DictKeyMatch {
  struct Matched {
    const value::ObjectKey* key;  // t2's key
    const value::Value* a;
    const value::Value* b;
  };
  struct Unmatched {
    const value::ObjectKey* key;
    const value::Value* value;
  };
  std::vector<Matched> matched;   // in t1's entry order
  std::vector<Unmatched> only_a;  // t1 entries, in t1's order
  std::vector<Unmatched> only_b;  // t2 entries, in t2's order
};

// True when the two key sets overlap so little (under a third of their union, with at least two
// distinct keys) that the dicts are reported as one changed value instead of key by key.
bool is_below_threshold_to_diff_deeper(std::span<const value::ObjectEntry> e1,
                                       std::span<const value::ObjectEntry> e2);

// The counts behind that rule: keys shared by both entry lists (by Python equality) and the size
// of their union.
struct KeyOverlap {
  std::size_t common = 0;
  std::size_t total = 0;

  bool below_threshold() const noexcept;
};
KeyOverlap key_overlap(std::span<const value::ObjectEntry> e1,
                       std::span<const value::ObjectEntry> e2);

// Pairs t1's entries with t2's by key identity. Of several t2 keys with one identity only the last
// can match; keys without identity never match.
DictKeyMatch match_dict_keys(std::span<const value::ObjectEntry> e1,
                             std::span<const value::ObjectEntry> e2);

// Nothing for a key (or tuple element) that has no ScalarKey.
std::optional<DictKeyIdentity> dict_key_identity(const value::ObjectKey& key);

}  // namespace telva_core::ignore_order::distance
