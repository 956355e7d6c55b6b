/*
 * Builds values from the JSON reader's events and turns values back into a JSON tree. While
 * reading, finished values and pending keys wait on two stacks; the end of a container replaces
 * its items at the top with one value, so a complete document leaves a single value and no keys.
 * Going back, the tree is built by recursion, with tuples and sets as arrays and dates and times
 * as strings. One cancellation check can serve the reader and the building of objects, and a
 * result made after a stop holds nulls as fillers.
 */
#include "telva_core/json/value_bridge.hpp"

#include <cmath>
#include <iterator>
#include <optional>

#include "telva_base/check.hpp"
#include "telva_base/utf8.hpp"
#include "telva_core/path.hpp"
#include "telva_core/value/datetime.hpp"

namespace telva_core::json {

using value::Interner;
using value::KeyKind;
using value::Number;
using value::NumberKind;
using value::Object;
using value::ObjectEntry;
using value::ObjectKey;
using value::Str;
using value::Value;
using value::ValueKind;

void ValueVisitor::on_f64(double v) {
  // The reader refuses numbers beyond the float range; a non-finite value cannot be JSON anyway.
  push(std::isfinite(v) ? Value::from_f64(v) : Value::null());
}

void ValueVisitor::on_array_end(std::size_t count) {
  --level_;
  // The items of this array are the last count values, since inner containers have already shrunk
  // to one value each. With a, 1, 2 on the stack and count 2, the stack becomes a, [1, 2].
  const auto first = values_.end() - static_cast<std::ptrdiff_t>(count);
  std::vector<Value> items(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
  values_.erase(first, values_.end());
  values_.push_back(Value::list(std::move(items)));
}

void ValueVisitor::on_object_end(std::size_t count) {
  --level_;
  std::vector<ObjectEntry> entries;
  entries.reserve(count);
  // Both stacks hold count entries for this object at their tops, in the same order, so key i
  // belongs to value i. Entries below these bases belong to containers still open.
  const std::size_t key_base = keys_.size() - count;
  const std::size_t value_base = values_.size() - count;
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back(ObjectEntry{ObjectKey::interned(std::move(keys_[key_base + i])),
                                  std::move(values_[value_base + i])});
  }
  keys_.resize(key_base);
  values_.resize(value_base);
  if (check_ == nullptr) {
    values_.push_back(Value::object(Object::from_pairs(std::move(entries))));
    return;
  }
  // Building a large object can take long, so the check goes along and an empty result means it
  // said stop.
  std::optional<Object> object = Object::from_pairs(std::move(entries), *check_);
  // Told to stop: the reader stops at its next step, and a stand-in keeps the stack whole.
  values_.push_back(object ? Value::object(std::move(*object)) : Value::null());
}

// Valid only after a successful parse; a stopped or failed one can leave several values or
// unmatched keys.
Value ValueVisitor::take_result() {
  TELVA_CHECK(values_.size() == 1 && keys_.empty(), "a JSON document that left no single value");
  Value result = std::move(values_.back());
  values_.clear();
  return result;
}

// Hands over what a stopped parse had built, as one flat list without keys, so the caller decides
// when it is destroyed.
Value ValueVisitor::take_unfinished() {
  keys_.clear();
  std::vector<Value> values = std::move(values_);
  values_.clear();
  return Value::list(std::move(values));
}

telva_base::Result<Value, ParseError> parse_json(std::string_view text, Interner& interner) {
  std::size_t height = 0;
  return parse_json(text, interner, height);
}

// The height is written only on success. The unfinished values are handed over only when the check
// stopped the reading; after a syntax error they are destroyed with the visitor.
telva_base::Result<Value, ParseError> parse_json(std::string_view text, Interner& interner,
                                                 std::size_t& height,
                                                 telva_base::CancellationCheck* check,
                                                 Value* unfinished) {
  ValueVisitor visitor(interner, check);
  auto status = json::parse(text, visitor, kDefaultNestingLimit, check);
  if (!status.ok()) {
    if (unfinished != nullptr && status.error().code == ParseErrorCode::kStopped) {
      *unfinished = visitor.take_unfinished();
    }
    return telva_base::fail(std::move(status).error());
  }
  height = visitor.height();
  return visitor.take_result();
}

namespace {

json::Tree number_tree(const Number& n) {
  switch (n.kind()) {
    case NumberKind::PosInt:
      return json::Tree::u64(n.pos_int_value());
    case NumberKind::NegInt:
      return json::Tree::i64(n.neg_int_value());
    case NumberKind::Float:
    case NumberKind::Big: {
      // A big number goes through a double and can lose digits. Infinity and NaN have no JSON form
      // and become null.
      const double x = n.as_f64();
      return std::isfinite(x) ? json::Tree::f64(x) : json::Tree::null();
    }
  }
  return json::Tree::null();
}

json::Tree text_tree(const Str& s) {
  // Text that is not valid UTF-8 is decoded lossily, so the tree gets a valid string but the
  // original bytes cannot be recovered from it.
  return json::Tree::string(s.is_utf8() ? std::string(s.bytes())
                                        : telva_base::utf8::decode_lossy(s.bytes()));
}

}  // namespace

// Recursion depth follows the nesting of the value. After a stop each remaining sibling still gets
// a null, so a caller that passes a check must ask it before using the tree.
json::Tree to_json_tree(const Value& value, telva_base::CancellationCheck* check) {
  if (check != nullptr && check->step()) return json::Tree::null();
  switch (value.kind()) {
    case ValueKind::Null:
      return json::Tree::null();
    case ValueKind::Bool:
      return json::Tree::boolean(value.as_bool());
    case ValueKind::Number:
      return number_tree(value.as_number());
    case ValueKind::Str:
      return text_tree(value.as_str());
    case ValueKind::DateTime:
      return json::Tree::string(value.as_datetime().rendered('T'));
    case ValueKind::Date: {
      std::string text;
      datetime::render_date(text, value.as_date());
      return json::Tree::string(std::move(text));
    }
    case ValueKind::Time:
      return json::Tree::string(value.as_time().rendered());
    case ValueKind::TimeDelta:
      return json::Tree::string(value.as_timedelta().python_str());
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      const auto items = value.items();
      json::Tree::Array array;
      array.reserve(items.size());
      for (const Value& item : items) array.push_back(to_json_tree(item, check));
      return json::Tree::array(std::move(array));
    }
    case ValueKind::Object: {
      const auto entries = value.as_object().entries();
      json::Tree::Object members;
      members.reserve(entries.size());
      // Members keep the entry order and names are not made unique: the number key 1 and the
      // string key "1" both give a member named "1".
      for (const ObjectEntry& e : entries) {
        members.push_back(
            json::Member{object_key_json_string(e.key), to_json_tree(e.value, check)});
      }
      return json::Tree::object(std::move(members));
    }
  }
  return json::Tree::null();
}

std::string object_key_json_string(const ObjectKey& key) {
  switch (key.kind()) {
    case KeyKind::Interned:
      return std::string(key.string_bytes());
    case KeyKind::Wtf8:
      return telva_base::utf8::decode_lossy(key.string_bytes());
    case KeyKind::Value:
      break;
  }
  const Value& v = key.as_value();
  switch (v.kind()) {
    // Null and booleans take their JSON spelling here, since the Python repr would give None, True
    // and False.
    case ValueKind::Null:
      return "null";
    case ValueKind::Bool:
      return v.as_bool() ? "true" : "false";
    case ValueKind::Number: {
      const Number& n = v.as_number();
      if (n.kind() == NumberKind::Float) {
        const double x = n.float_value();
        // Python's repr would write nan and inf, while json.dumps uses these names.
        if (std::isnan(x)) return "NaN";
        if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
      }
      // Integers in decimal and finite floats by their repr, as json.dumps names keys.
      return path::python_repr(v);
    }
    default:
      return path::python_repr(v);
  }
}

}  // namespace telva_core::json
