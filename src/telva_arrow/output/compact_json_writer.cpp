/*
 * Appends JSON text to one string while a stack of flags, one for each open container, records
 * whether that container already has an item. Every value and key passes through before_value,
 * which decides on the comma, so callers only have to nest their begin, key, value and end calls
 * correctly.
 */
#include "telva_arrow/output/compact_json_writer.hpp"

#include <arrow/util/utf8.h>

#include <charconv>

#include "telva_base/check.hpp"
#include "telva_base/json_escape.hpp"

namespace telva_arrow::output {
namespace {

// How much of an offending text the error shows.
constexpr std::size_t kShownBytes = 64;

TableStatus check_utf8(std::string_view text) {
  if (arrow::util::ValidateUTF8(text)) return {};
  std::string shown = quoted_column(text.substr(0, kShownBytes));
  if (text.size() > kShownBytes) shown.append("...");
  return telva_base::fail(TableDiffError::json("a text is not valid UTF-8: " + shown));
}

}  // namespace

CompactJsonWriter::CompactJsonWriter(std::size_t capacity) {
  // Arrow requires this initialization before ValidateUTF8 is used.
  arrow::util::InitializeUTF8();
  out_.reserve(capacity);
}

// A value right after a key takes no comma, since the key already placed it. For [1,2], the first
// call finds the flag false and sets it, and the second adds the comma.
void CompactJsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (container_has_items_.empty()) {
    TELVA_CHECK(out_.empty(), "one top-level JSON value");
    return;
  }
  if (container_has_items_.back()) out_.push_back(',');
  container_has_items_.back() = true;
}

void CompactJsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value, so that the comma logic acts on the parent and not on the new
  // object.
  container_has_items_.push_back(false);
}

void CompactJsonWriter::end_object() {
  TELVA_DCHECK(!container_has_items_.empty() && !after_key_,
               "an open object without a dangling key");
  container_has_items_.pop_back();
  out_.push_back('}');
}

void CompactJsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  container_has_items_.push_back(false);
}

void CompactJsonWriter::end_array() {
  TELVA_DCHECK(!container_has_items_.empty(), "an open array");
  container_has_items_.pop_back();
  out_.push_back(']');
}

TableStatus CompactJsonWriter::key(std::string_view name) {
  TELVA_DCHECK(!after_key_, "a member value before the next key");
  // Checked before anything is appended, so a rejected name leaves the text and the flags
  // unchanged.
  TELVA_RETURN_NOT_OK(check_utf8(name));
  before_value();
  telva_base::append_json_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return {};
}

TableStatus CompactJsonWriter::string(std::string_view text) {
  TELVA_RETURN_NOT_OK(check_utf8(text));
  before_value();
  telva_base::append_json_quoted(out_, text);
  return {};
}

void CompactJsonWriter::null() {
  before_value();
  out_.append("null");
}

void CompactJsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void CompactJsonWriter::uint(std::uint64_t value) {
  before_value();
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

}  // namespace telva_arrow::output
