/*
 * Feeds values into an FxHasher as a flat run of words, either one scalar or a whole tree. The
 * tree walk keeps its own stack instead of recursing, so deep nesting costs heap and not call
 * stack. A container writes its kind and size before its children are popped, and each other node
 * goes through the scalar routine, so both hashes share one encoding of leaves. Meeting a NaN that
 * is no part of a dict key abandons the walk without a hash.
 */
#include "telva_core/ignore_order/value_hash.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "telva_core/ignore_order/hash_keys.hpp"

namespace telva_core::ignore_order {

using value::ClassKind;
using value::Value;
using value::ValueKind;

void hash_scalar(FxHasher& h, const Value& v) noexcept {
  h.write_u8(static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case ValueKind::Bool:
      h.write_u8(v.as_bool() ? 1 : 0);
      break;
    case ValueKind::Number:
      // Floats by value (0.0 and -0.0 alike) and integers by value, apart from each other.
      hash::number_key(v.as_number()).hash(h);
      break;
    case ValueKind::Str: {
      const auto bytes = v.as_str().bytes();
      // The length goes first so that neighbouring strings cannot run together: "ab", "c" and "a",
      // "bc" feed different words.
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
      // The awareness, then the microseconds of the day (of UTC when aware).
      const auto t = v.as_time();
      const std::int64_t offset = t.utc_offset.value_or(0);
      h.write_u8(t.utc_offset ? 1 : 0);
      // Worked in 64 bits because a day has 86,400,000,000 microseconds. An aware 00:30 at offset
      // 3600 gives (1800 - 3600) * 1000000 = -1800000000; the result is not wrapped into one day.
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
    default:
      break;
  }
}

std::optional<std::uint64_t> value_hash(const Value& root) {
  FxHasher h;
  // Each node with whether it is a dict key, whose NaN Value::eq does match (keys compare in the
  // canonical order).
  std::vector<std::pair<const Value*, bool>> stack;
  stack.emplace_back(&root, false);
  while (!stack.empty()) {
    const auto [at, is_key] = stack.back();
    const Value& v = *at;
    stack.pop_back();
    switch (v.kind()) {
      case ValueKind::List:
      case ValueKind::Tuple:
      case ValueKind::Set:
      case ValueKind::FrozenSet: {
        h.write_u8(static_cast<std::uint8_t>(v.kind()));
        const auto items = v.items();
        h.write_usize(items.size());
        // Pushed last to first, so that items[0] is popped first. The flag is inherited: a NaN
        // inside a tuple used as a key still counts as part of a key.
        for (std::size_t i = items.size(); i-- > 0;) stack.emplace_back(&items[i], is_key);
        break;
      }
      case ValueKind::Object: {
        h.write_u8(static_cast<std::uint8_t>(v.kind()));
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
          stack.emplace_back(&entries[i].value, is_key);
          // The key lies above its value on the stack and is hashed before it. String keys were
          // already written above.
          if (!entries[i].key.is_string()) stack.emplace_back(&entries[i].key.as_value(), true);
        }
        break;
      }
      default:
        if (!is_key && v.kind() == ValueKind::Number && v.as_number().is_float() &&
            std::isnan(v.as_number().float_value())) {
          return std::nullopt;
        }
        hash_scalar(h, v);
    }
  }
  return h.finish();
}

}  // namespace telva_core::ignore_order
