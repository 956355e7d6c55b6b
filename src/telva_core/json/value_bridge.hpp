// The JSON bridge of values: JSON text into Values (through the event reader of reader.hpp)
// and Values into the JSON tree of writer.hpp, plus the member-name and string-escaping
// rules that the binding's own JSON writer shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telva_base/result.hpp"
#include "telva_core/json/reader.hpp"
#include "telva_core/json/writer.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::json {

// Reader handler that builds one Value: numbers by the reader's classification, strings as Utf8,
// arrays as Lists, objects as plain dicts whose member names are interned and collapsed by
// Object::from_pairs (the last of equal names wins).
class ValueVisitor {
 public:
  // With a `check`, an object of many members is sorted with looks at it (Object::from_pairs);
  // once it says stop the values built are incomplete, for a reader being stopped to drop.
  explicit ValueVisitor(value::Interner& interner,
                        telva_base::CancellationCheck* check = nullptr) noexcept
      : interner_(interner), check_(check) {}

  void on_null() { push(value::Value::null()); }
  void on_bool(bool b) { push(value::Value::boolean(b)); }
  void on_u64(std::uint64_t v) { push(value::Value::from_u64(v)); }
  void on_i64(std::int64_t v) { push(value::Value::from_i64(v)); }
  void on_f64(double v);
  void on_string(std::string_view s) { push(value::Value::str_utf8(s)); }
  void on_key(std::string_view s) { keys_.push_back(interner_.intern(s)); }
  void on_array_begin() { enter(); }
  void on_object_begin() { enter(); }
  void on_array_end(std::size_t count);
  void on_object_end(std::size_t count);

  // The document's value, once the reader has finished without error.
  value::Value take_result();
  // What a stopped read had built (the finished values of the containers still open), as one
  // list.
  value::Value take_unfinished();
  // Levels below the document's root that its deepest node lies (0 for a scalar or an empty
  // container), measured while reading so that no walk has to.
  std::size_t height() const noexcept { return height_; }

 private:
  value::Interner& interner_;
  telva_base::CancellationCheck* check_;
  // Finished values whose container is still open, innermost last.
  std::vector<value::Value> values_;
  // Member names of the open objects, parallel to their values.
  std::vector<SharedText> keys_;
  // Open containers, and the deepest level a value was read at.
  std::size_t level_ = 0;
  std::size_t height_ = 0;

  void push(value::Value value) {
    if (level_ > height_) height_ = level_;
    values_.push_back(std::move(value));
  }
  void enter() {
    if (level_ > height_) height_ = level_;
    ++level_;
  }
};

// Reads one JSON document (nesting limit 128; only white space may follow it) into a Value,
// interning member names through `interner`.
telva_base::Result<value::Value, ParseError> parse_json(std::string_view text,
                                                        value::Interner& interner);
// The same, also giving the document's height (ValueVisitor::height). With a `check` each value
// read counts a step of it, and once it says stop the reading fails with kStopped. What it had
// built then goes to `unfinished` when one is given: most of a large document, which a caller
// that must answer at once frees elsewhere.
telva_base::Result<value::Value, ParseError> parse_json(
    std::string_view text, value::Interner& interner, std::size_t& height,
    telva_base::CancellationCheck* check = nullptr, value::Value* unfinished = nullptr);

// The JSON tree of a value: non-finite floats and big integers beyond the float range as null,
// other big integers as the nearest float, WTF-8 text decoded lossily, dates and times as their
// isoformat texts, durations as str(), every sequence as an array and every object as an object
// named by object_key_json_string (the later of equal names wins). Recurses once per container
// level.
// With a `check` (which may be null) each node counts a step of it, and once it says stop the
// tree ends early: incomplete, for a caller being stopped to drop.
Tree to_json_tree(const value::Value& value, telva_base::CancellationCheck* check = nullptr);

// The JSON member name of a key, as Python's json.dumps names None, bool, int and float keys
// (NaN, Infinity, -Infinity included); the repr for every other key value.
std::string object_key_json_string(const value::ObjectKey& key);

}  // namespace telva_core::json
