#include "telva_core/ignore_order/distance_cache.hpp"

#include <vector>

#include "telva_core/ignore_order/hash_keys.hpp"

namespace telva_core::ignore_order::distance {

using value::ClassKind;
using value::Value;
using value::ValueKind;

std::uint64_t value_hash(const Value& root) {
  FxHasher h;
  std::vector<const Value*> stack;
  stack.push_back(&root);
  while (!stack.empty()) {
    const Value& v = *stack.back();
    stack.pop_back();
    h.write_u8(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case ValueKind::Null:
        break;
      case ValueKind::Bool:
        h.write_u8(v.as_bool() ? 1 : 0);
        break;
      case ValueKind::Number:
        hash::number_key(v.as_number()).hash(h);
        break;
      case ValueKind::Str: {
        const auto bytes = v.as_str().bytes();
        h.write_usize(bytes.size());
        h.write_bytes(bytes);
        break;
      }
      case ValueKind::DateTime:
        h.write_i64(v.as_datetime().instant());
        break;
      case ValueKind::Date:
        h.write_i64(v.as_date().day_number());
        break;
      case ValueKind::Time: {
        const auto t = v.as_time();
        const std::int64_t offset = t.utc_offset.value_or(0);
        h.write_u8(t.utc_offset ? 1 : 0);
        h.write_i64((std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 +
                     std::int64_t{t.second} - offset) *
                        1000000 +
                    std::int64_t{t.microsecond});
        break;
      }
      case ValueKind::TimeDelta: {
        const auto td = v.as_timedelta();
        h.write_i64(td.total_seconds);
        h.write_u32(td.microseconds);
        break;
      }
      case ValueKind::List:
      case ValueKind::Tuple:
      case ValueKind::Set:
      case ValueKind::FrozenSet: {
        const auto items = v.items();
        h.write_usize(items.size());
        for (std::size_t i = items.size(); i-- > 0;) stack.push_back(&items[i]);
        break;
      }
      case ValueKind::Object: {
        const auto& obj = v.as_object();
        const auto* cls = obj.object_class();
        h.write_usize(obj.size());
        h.write_u8(cls != nullptr && cls->kind == ClassKind::Custom ? 1 : 0);
        if (cls != nullptr) h.write_bytes(cls->display_name.view());
        const auto entries = obj.entries();
        for (const auto& e : entries) {
          if (e.key.is_string()) {
            const auto bytes = e.key.string_bytes();
            h.write_usize(bytes.size());
            h.write_bytes(bytes);
          }
        }
        for (std::size_t i = entries.size(); i-- > 0;) {
          stack.push_back(&entries[i].value);
          if (!entries[i].key.is_string()) stack.push_back(&entries[i].key.as_value());
        }
        break;
      }
    }
  }
  return h.finish();
}

DistKey::DistKey(const Value& v)
    : value_(std::make_unique<Value>(v.clone())), hash_(value_hash(*value_)) {}

std::optional<double> DistanceCache::find(std::uint64_t removed,
                                          std::uint64_t added) const noexcept {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t pair = pack(removed, added);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(pair) & mask; slots_[i].pair != kFree; i = (i + 1) & mask) {
    if (slots_[i].pair == pair) return slots_[i].distance;
  }
  return std::nullopt;
}

void DistanceCache::insert_or_assign(std::uint64_t removed, std::uint64_t added, double d) {
  // Ids are dense per run and two of them share one word; past four billion distinct items the
  // cache simply stops growing.
  constexpr std::uint64_t kIdLimit = 0xffffffffULL;
  if (removed >= kIdLimit || added >= kIdLimit) return;
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t pair = pack(removed, added);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(pair) & mask;
  while (slots_[i].pair != kFree && slots_[i].pair != pair) i = (i + 1) & mask;
  if (slots_[i].pair == kFree) ++count_;
  slots_[i] = Slot{pair, d};
}

void DistanceCache::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{kFree, 0.0});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.pair == kFree) continue;
    std::size_t i = slot_of(s.pair) & mask;
    while (slots_[i].pair != kFree) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace telva_core::ignore_order::distance
