// Dict keys, typed sequences and objects: key order, the packed entry records and their lookups.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "telva_base/check.hpp"
#include "telva_base/stoppable_sort.hpp"
#include "telva_core/value/value.hpp"
#include "telva_core/value/value_internal.hpp"

namespace telva_core::value {

using internal::weak;

namespace {

// Unsigned byte order, then the shorter first. Dict keys are short, and a plain loop over them
// beats a call into the library's memcmp.
std::weak_ordering bytes_order(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 16) return weak(a <=> b);
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return weak(a.size() <=> b.size());
}

std::string hex_lower(std::uint64_t v) {
  char buf[17];
  const int n = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

ObjectKey ObjectKey::interned(SharedText text) {
  ObjectKey k;
  k.text_ = std::move(text);
  return k;
}

ObjectKey ObjectKey::wtf8(std::string_view bytes) {
  ObjectKey k;
  k.text_.~SharedText();
  k.kind_ = KeyKind::Wtf8;
  k.wtf8_ = new std::string(bytes);
  return k;
}

ObjectKey ObjectKey::value(Value v) {
  ObjectKey k;
  k.text_.~SharedText();
  k.kind_ = KeyKind::Value;
  k.value_ = new Value(std::move(v));
  return k;
}

ObjectKey ObjectKey::from_key(Key key) {
  return std::move(key).into_object_key();
}

ObjectKey ObjectKey::clone() const {
  switch (kind_) {
    case KeyKind::Interned:
      return interned(text_);
    case KeyKind::Wtf8:
      return wtf8(*wtf8_);
    case KeyKind::Value:
      break;
  }
  return value(value_->clone());
}

std::weak_ordering ObjectKey::cmp(const ObjectKey& a, const ObjectKey& b) noexcept {
  // Keys of one conversion share their interned texts, so the same block settles most equal pairs
  // without reading the bytes.
  if (a.kind_ == KeyKind::Interned && b.kind_ == KeyKind::Interned && a.text_.same_block(b.text_)) {
    return std::weak_ordering::equivalent;
  }
  const bool as = a.is_string();
  const bool bs = b.is_string();
  if (as && bs) return bytes_order(a.string_bytes(), b.string_bytes());
  if (as != bs) return as ? std::weak_ordering::less : std::weak_ordering::greater;
  return canonical_cmp(*a.value_, *b.value_);
}

Key Key::interned(SharedText text) {
  return Key(ObjectKey::interned(std::move(text)));
}

Key Key::wtf8(std::string_view bytes) {
  return Key(ObjectKey::wtf8(bytes));
}

Typed Typed::clone(telva_base::CancellationCheck* check) const {
  Typed t;
  t.items.reserve(items.size());
  if (check == nullptr) {
    for (const auto& item : items) t.items.push_back(item.clone());
  } else {
    for (const auto& item : items) {
      if (check->step()) break;
      t.items.push_back(item.clone(*check));
    }
  }
  t.subclass_name = subclass_name;
  return t;
}

Object::Object(Object&& other) noexcept
    : entries_(std::move(other.entries_)), class_(std::move(other.class_)) {
  // Packed records live only inside values, which never hand them out for moving.
  TELVA_DCHECK(other.packed_ == nullptr, "a packed object record moved");
}

Object& Object::operator=(Object&& other) noexcept {
  TELVA_DCHECK(packed_ == nullptr && other.packed_ == nullptr, "a packed object record moved");
  entries_ = std::move(other.entries_);
  class_ = std::move(other.class_);
  return *this;
}

Object Object::clone(telva_base::CancellationCheck* check) const {
  Object o;
  const auto source = entries();
  o.entries_.reserve(source.size());
  if (check == nullptr) {
    for (const auto& e : source) o.entries_.push_back(ObjectEntry{e.key.clone(), e.value.clone()});
  } else {
    // A prefix of the entries is still in key order.
    for (const auto& e : source) {
      if (check->step()) break;
      o.entries_.push_back(ObjectEntry{e.key.clone(), e.value.clone(*check)});
    }
  }
  if (class_) o.class_ = std::make_unique<ObjectClass>(*class_);
  return o;
}

namespace {

bool key_less(const ObjectEntry& a, const ObjectEntry& b) noexcept {
  return ObjectKey::cmp(a.key, b.key) < 0;
}

// A stable sort of entries that mostly arrive as a few ascending runs: a report's paths come in
// path order, which renders to byte order but where positions change their number of digits, so
// its millions of keys form a handful of runs. Those are merged in place of a sort from scratch;
// input of many short runs is sorted as usual. `stop()` is asked as they merge and by the
// sort; false once it said true, leaving the entries unsorted.
template <class Stop>
bool sort_runs(std::vector<ObjectEntry>& pairs, Stop stop) {
  constexpr std::size_t kMaxRuns = 64;
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (!key_less(pairs[i], pairs[i - 1])) continue;
    starts.push_back(i);
    if (starts.size() > kMaxRuns) {
      return telva_base::stoppable_stable_sort(pairs.begin(), pairs.end(), key_less, stop);
    }
  }
  starts.push_back(pairs.size());
  // Neighbouring runs merged pairwise, pass after pass; the earlier run's entries stay first among
  // equal keys.
  std::vector<ObjectEntry> buffer;
  while (starts.size() > 2) {
    std::vector<std::size_t> merged{0};
    for (std::size_t r = 0; r + 2 < starts.size(); r += 2) {
      const auto at = [&](std::size_t k) { return pairs.begin() + static_cast<std::ptrdiff_t>(k); };
      if (!telva_base::stoppable_merge(at(starts[r]), at(starts[r + 1]), at(starts[r + 2]),
                                       key_less, stop, buffer)) {
        return false;
      }
      merged.push_back(starts[r + 2]);
    }
    if (merged.back() != pairs.size()) merged.push_back(pairs.size());
    starts = std::move(merged);
  }
  return true;
}

// Sorts the entries stably by key and collapses runs of equal keys: the first key object stays,
// the last value wins. `stop` as for sort_runs; false when it was stopped, leaving the entries
// unsorted.
template <class Stop>
bool sort_entries(std::vector<ObjectEntry>& pairs, Stop stop) {
  // Most objects arrive already in key order (JSON written by sorted writers, reports, small
  // dicts), and strictly ascending input has nothing to sort or collapse. Millions of keys take a
  // while to compare even so.
  std::size_t look = telva_base::kMergeStride;
  std::size_t i = 1;
  for (; i < pairs.size() && key_less(pairs[i - 1], pairs[i]); ++i) {
    if (--look == 0) {
      if (stop()) return false;
      look = telva_base::kMergeStride;
    }
  }
  if (i >= pairs.size()) return true;
  // Small objects dominate; a stable insertion sort avoids the scratch buffer that
  // std::stable_sort allocates for every call.
  constexpr std::size_t kInsertionSortLimit = 24;
  if (pairs.size() <= kInsertionSortLimit) {
    for (auto it = std::next(pairs.begin()); it != pairs.end(); ++it) {
      auto slot = std::upper_bound(pairs.begin(), it, *it, key_less);
      std::rotate(slot, it, std::next(it));
    }
  } else if (!sort_runs(pairs, stop)) {
    return false;
  }
  std::size_t kept = 0;
  for (i = 1; i < pairs.size(); ++i) {
    // Stopped here, the entries not yet kept are left moved-from or in place, all freeable.
    if (--look == 0) {
      if (stop()) return false;
      look = telva_base::kMergeStride;
    }
    if (ObjectKey::cmp(pairs[kept].key, pairs[i].key) == 0) {
      pairs[kept].value = std::move(pairs[i].value);
    } else if (++kept != i) {
      pairs[kept] = std::move(pairs[i]);
    }
  }
  pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(kept + 1), pairs.end());
  return true;
}

}  // namespace

Object Object::from_pairs(std::vector<ObjectEntry> pairs) {
  sort_entries(pairs, [] { return false; });
  Object o;
  o.entries_ = std::move(pairs);
  return o;
}

std::optional<Object> Object::from_pairs(std::vector<ObjectEntry>&& pairs,
                                         telva_base::CancellationCheck& check) {
  if (!sort_entries(pairs, [&check] { return check.due(); })) return std::nullopt;
  Object o;
  o.entries_ = std::move(pairs);
  return o;
}

Object Object::into_class(ClassKind kind, SharedText display_name, SharedText identity,
                          std::size_t item_length, std::size_t rough_length_base,
                          std::size_t type_change_base,
                          std::vector<SharedText> class_attribute_names,
                          std::optional<std::uint64_t> address) && {
  std::sort(class_attribute_names.begin(), class_attribute_names.end());
  auto record = std::make_unique<ObjectClass>();
  record->address = address;
  record->display_name = std::move(display_name);
  record->identity = std::move(identity);
  record->class_attribute_names = std::move(class_attribute_names);
  record->item_length = item_length;
  record->rough_length_base = rough_length_base;
  record->type_change_base = type_change_base;
  record->kind = kind;
  class_ = std::move(record);
  return std::move(*this);
}

const Value* Object::get(const ObjectKey& key) const noexcept {
  const auto all = entries();
  auto it = std::lower_bound(
      all.begin(), all.end(), key,
      [](const ObjectEntry& e, const ObjectKey& k) { return ObjectKey::cmp(e.key, k) < 0; });
  if (it == all.end() || ObjectKey::cmp(it->key, key) != 0) return nullptr;
  return &it->value;
}

const Value* Object::get(std::string_view string_key) const noexcept {
  // String keys come first and are ordered by bytes; a value key ends the string range.
  const auto all = entries();
  auto it = std::lower_bound(all.begin(), all.end(), string_key,
                             [](const ObjectEntry& e, std::string_view k) {
                               return e.key.is_string() && e.key.string_bytes() < k;
                             });
  if (it == all.end() || !it->key.is_string() || it->key.string_bytes() != string_key) {
    return nullptr;
  }
  return &it->value;
}

std::optional<Value> Object::failure_token(const ObjectClass* object_class) {
  if (object_class == nullptr || object_class->kind != ClassKind::Failed ||
      !object_class->address.has_value()) {
    return std::nullopt;
  }
  Builder builder;
  return builder.opaque(object_class->display_name, SharedText(hex_lower(*object_class->address)));
}

}  // namespace telva_core::value
