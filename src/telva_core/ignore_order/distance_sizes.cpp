/*
 * Weighs values by recursive walks, so the call depth follows the nesting of the value. The rough
 * size counts every container as a node on top of its contents, while the item length adds up
 * leaves only. For objects the class can change the result: it adds a base and hides attribute
 * entries in the rough size, and may replace the item length outright.
 */
#include "telva_core/ignore_order/distance_sizes.hpp"

#include <algorithm>
#include <string_view>

namespace telva_core::ignore_order::distance {

using value::ClassKind;
using value::Object;
using value::Value;
using value::ValueKind;

namespace {

// Entries whose string key is a class attribute do not count towards an object's rough size.
bool is_class_attribute(const value::ObjectClass& cls, const value::ObjectKey& key) noexcept {
  if (key.kind() != value::KeyKind::Interned) return false;
  const auto name = key.string_bytes();
  const auto& names = cls.class_attribute_names;  // sorted by bytes
  // The binary search needs the names in byte order; an unsorted list would let attributes slip
  // into the size.
  const auto it =
      std::lower_bound(names.begin(), names.end(), name,
                       [](const SharedText& a, std::string_view b) { return a.view() < b; });
  return it != names.end() && it->view() == name;
}

// Keys that name bookkeeping rather than data when a dict's size is weighed.
bool is_skipped_item_key(const value::ObjectKey& key) noexcept {
  if (key.kind() != value::KeyKind::Interned) return false;
  const auto k = key.string_bytes();
  // Guards the read of k[0] below.
  if (k.empty()) return false;
  return k[0] == '_' || k == "new_path" || k == "old_type" || k == "old_value" ||
         k == "deep_distance";
}

}  // namespace

std::size_t rough_length(const Value& v) noexcept {
  if (v.is_typed()) {
    const auto items = v.items();
    if (items.empty()) return 1;
    // The container itself counts 1, so [1, [2, 3]] weighs 1 + 1 + 3 = 5.
    std::size_t n = 1;
    for (const Value& item : items) n += rough_length(item);
    return n;
  }
  if (!v.is_object()) return 1;
  const auto& obj = v.as_object();
  const auto* cls = obj.object_class();
  std::size_t n = 1;
  if (cls != nullptr) n += cls->rough_length_base;
  for (const auto& e : obj.entries()) {
    if (cls != nullptr && is_class_attribute(*cls, e.key)) continue;
    // The extra 1 stands for the key: a plain dict with one scalar entry weighs 1 + 1 + 1 = 3.
    n += 1 + rough_length(e.value);
  }
  return n;
}

std::size_t item_length(const Value& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Null:
      return 0;
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      std::size_t n = 0;
      for (const Value& item : v.items()) n += item_length(item);
      return n;
    }
    case ValueKind::Object: {
      const auto& obj = v.as_object();
      const auto* cls = obj.object_class();
      // Instances of other classes have a fixed length and their entries are not visited; dict
      // subclasses are counted by entries like plain dicts.
      if (cls != nullptr && cls->kind != ClassKind::DictSubclass) return cls->item_length;
      return dict_item_length(obj);
    }
    default:
      return 1;
  }
}

std::size_t dict_item_length(const Object& obj) noexcept {
  std::size_t n = 0;
  for (const auto& e : obj.entries()) {
    if (!is_skipped_item_key(e.key)) n += item_length(e.value);
  }
  return n;
}

}  // namespace telva_core::ignore_order::distance
