#include "telva_core/json/value_writer.hpp"

#include <cmath>

#include "telva_base/json_escape.hpp"
#include "telva_core/json/value_bridge.hpp"
#include "telva_core/json/writer.hpp"

namespace telva_core::json {

namespace {

using telva_core::value::NumberKind;
using telva_core::value::Value;
using telva_core::value::ValueKind;

// Leaves go through the JSON writer so that both writers agree on their text.
void write_leaf(const Value& value, std::string& out) {
  telva_core::json::write_compact(telva_core::json::to_json_tree(value), out);
}

void write_number(const Value& value, std::string& out) {
  const telva_core::value::Number& number = value.as_number();
  switch (number.kind()) {
    case NumberKind::Big:
      out += number.big_value().to_decimal();
      return;
    case NumberKind::Float: {
      const double f = number.float_value();
      if (std::isnan(f)) {
        out += "NaN";
        return;
      }
      if (std::isinf(f)) {
        out += f < 0 ? "-Infinity" : "Infinity";
        return;
      }
      write_leaf(value, out);
      return;
    }
    case NumberKind::PosInt:
    case NumberKind::NegInt:
      write_leaf(value, out);
      return;
  }
}

void write_quoted_wtf8(std::string_view bytes, std::string& out) {
  out += '"';
  telva_core::json::write_json_str_content(bytes, out);
  out += '"';
}

}  // namespace

bool needs_written_number(const Value& value) noexcept {
  switch (value.kind()) {
    case ValueKind::Number: {
      const telva_core::value::Number& number = value.as_number();
      if (number.kind() == NumberKind::Big) return true;
      return number.kind() == NumberKind::Float && !std::isfinite(number.float_value());
    }
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet:
      for (const Value& item : value.items()) {
        if (needs_written_number(item)) return true;
      }
      return false;
    case ValueKind::Object:
      for (const auto& entry : value.as_object().entries()) {
        if (needs_written_number(entry.value)) return true;
      }
      return false;
    default:
      return false;
  }
}

void write_json(const Value& value, std::string& out) {
  switch (value.kind()) {
    case ValueKind::Number:
      write_number(value, out);
      return;
    case ValueKind::Str:
      write_quoted_wtf8(value.as_str().bytes(), out);
      return;
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      out += '[';
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out += ',';
        first = false;
        write_json(item, out);
      }
      out += ']';
      return;
    }
    case ValueKind::Object: {
      out += '{';
      bool first = true;
      for (const auto& entry : value.as_object().entries()) {
        if (!first) out += ',';
        first = false;
        if (entry.key.is_string()) {
          write_quoted_wtf8(entry.key.string_bytes(), out);
        } else {
          telva_base::append_json_quoted(out, telva_core::json::object_key_json_string(entry.key));
        }
        out += ':';
        write_json(entry.value, out);
      }
      out += '}';
      return;
    }
    default:
      // Null, bools, dates, times and durations have one text in both writers.
      write_leaf(value, out);
      return;
  }
}

std::string to_json_string(const Value& value, bool force_writer) {
  std::string out;
  if (force_writer || needs_written_number(value)) {
    write_json(value, out);
    return out;
  }
  out.reserve(128);
  telva_core::json::write_compact(telva_core::json::to_json_tree(value), out);
  return out;
}

}  // namespace telva_core::json
