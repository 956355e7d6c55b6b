// The interner of dict-key texts and the builder that makes dicts and objects with it.
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_core/value/value.hpp"

namespace telva_core::value {

namespace {

std::uint64_t text_hash(std::string_view text) noexcept {
  // The table takes its slot from the high bits, so the hash is mixed to spread those too.
  // The low bit is kept set, so that 0 can mark a free slot.
  return (static_cast<std::uint64_t>(std::hash<std::string_view>()(text)) *
          std::uint64_t{0x9E3779B97F4A7C15}) |
         1;
}

}  // namespace

// Capacity starts at 64 and doubles, so it stays a power of two and `capacity - 1` works as a bit
// mask. The stored hashes are reused, so no text is read again, and the entries are known to be
// distinct, so only a free slot is looked for.
void Interner::grow() {
  const std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  const std::size_t mask = capacity - 1;
  for (Slot& s : old) {
    if (s.hash == 0) continue;
    // The start slot must be computed exactly as in intern(), or later lookups would begin at
    // another slot and miss the moved entry.
    std::size_t i = static_cast<std::size_t>(s.hash >> 32) & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

// Linear probing: equal texts end at the same slot, so their keys share one text block and
// ObjectKey::cmp can settle them without reading bytes.
SharedText Interner::intern(std::string_view text) {
  // At most half full, so that probe runs stay short.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = text_hash(text);
  // Taken after the possible grow(), which changes the capacity. With 32 texts in 64 slots, 33 * 2
  // exceeds 64, so the table has 128 slots by now.
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
  // The loop ends because the load limit leaves free slots in the table.
  for (;;) {
    Slot& s = slots_[i];
    // A free slot ends the probe run, so the text is not in the table and takes this slot.
    if (s.hash == 0) {
      s.hash = h;
      s.text = SharedText(text);
      ++size_;
      return s.text;
    }
    // The hash is compared first as a cheap filter; the bytes still decide, since different texts
    // can share a hash.
    if (s.hash == h && s.text.view() == text) return s.text;
    i = (i + 1) & mask;
  }
}

// Pairs may come in any order and repeat keys: from_pairs sorts them and lets the last value of a
// key win, so b=1, a=2, b=3 becomes a=2, b=3.
Value Builder::object(std::vector<std::pair<std::string_view, Value>> pairs) {
  std::vector<ObjectEntry> entries;
  entries.reserve(pairs.size());
  for (auto& [key, value] : pairs) {
    entries.push_back(ObjectEntry{ObjectKey::interned(interner_.intern(key)), std::move(value)});
  }
  return Value::object(Object::from_pairs(std::move(entries)));
}

Value Builder::object(std::vector<std::pair<Str, Value>> pairs) {
  std::vector<ObjectEntry> entries;
  entries.reserve(pairs.size());
  for (auto& [key, value] : pairs) {
    // Only UTF-8 text goes through the interner; other keys get their own copy of the bytes.
    ObjectKey k = key.is_utf8() ? ObjectKey::interned(interner_.intern(key.bytes()))
                                : ObjectKey::wtf8(key.bytes());
    entries.push_back(ObjectEntry{std::move(k), std::move(value)});
  }
  return Value::object(Object::from_pairs(std::move(entries)));
}

// An object with no entries, no attribute names and no address; the display name and identity
// alone describe it.
Value Builder::opaque(SharedText display_name, SharedText identity) {
  return Value::object(Object().into_class(ClassKind::Opaque, std::move(display_name),
                                           std::move(identity), 0, 0, 1, {}, std::nullopt));
}

// The entries are sorted first, then into_class attaches the class record to that temporary and
// sorts the attribute names.
Value Builder::custom_object(std::vector<ObjectEntry> pairs, SharedText display_name,
                             SharedText identity, std::size_t item_length,
                             std::size_t rough_length_base, std::size_t type_change_base,
                             std::vector<SharedText> class_attribute_names, std::uint64_t address) {
  return Value::object(Object::from_pairs(std::move(pairs))
                           .into_class(ClassKind::Custom, std::move(display_name),
                                       std::move(identity), item_length, rough_length_base,
                                       type_change_base, std::move(class_attribute_names),
                                       address));
}

}  // namespace telva_core::value
