#include "telva_core/ignore_order/memo_tables.hpp"

#include <vector>

namespace telva_core::ignore_order {

namespace distance {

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

DistKey::DistKey(const Value& v) {
  auto copy = std::make_unique<Value>(v.clone());
  const std::uint64_t h = value_hash(*copy);
  const bool reflexive = copy->eq(*copy);
  data_ = std::make_shared<const Data>(Data{std::move(copy), h, reflexive});
}

}  // namespace distance

std::size_t PyHashKeyHash::operator()(const hash::PyHashKey& k) const noexcept {
  FxHasher h;
  h.write_usize(k.size());
  for (const auto& p : k) p.hash(h);
  return static_cast<std::size_t>(h.finish());
}

hash::RepId MemoTables::content_rep(hash::MemberContent content) {
  const hash::RepId next = content_ids.size();
  return content_ids.try_emplace(std::move(content), next).first->second;
}

std::optional<double> MemoTables::cached_distance(const distance::DistKey& removed,
                                                  const distance::DistKey& added) const {
  // A key holding a NaN equals nothing, itself included, so it can never be found.
  if (!removed.reflexive() || !added.reflexive()) return std::nullopt;
  const auto it = distance_cache.find(std::make_pair(removed, added));
  if (it == distance_cache.end()) return std::nullopt;
  return it->second;
}

void MemoTables::store_distance(const distance::DistKey& removed, const distance::DistKey& added,
                                double d) {
  // Hash maps need an equivalence relation; entries under a key unequal to itself could never be
  // found again, so leaving them out changes nothing but the memory use.
  if (!removed.reflexive() || !added.reflexive()) return;
  distance_cache.insert_or_assign(std::make_pair(removed, added), d);
}

}  // namespace telva_core::ignore_order
