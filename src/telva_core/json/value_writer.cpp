#include "telva_core/json/value_writer.hpp"

#include <cmath>
#include <utility>

#include "telva_base/disposal.hpp"
#include "telva_base/json_escape.hpp"
#include "telva_base/utf8.hpp"
#include "telva_core/json/value_bridge.hpp"
#include "telva_core/json/writer.hpp"

namespace telva_core::json {

namespace {

using value::NumberKind;
using value::Value;
using value::ValueKind;

// Leaves go through the JSON writer so that both writers agree on their text.
void write_leaf(const Value& value, std::string& out) {
  write_compact(to_json_tree(value), out);
}

void write_number(const Value& value, std::string& out) {
  const value::Number& number = value.as_number();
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
  write_json_str_content(bytes, out);
  out += '"';
}

}  // namespace

bool needs_written_number(const Value& value, telva_base::CancellationCheck* check) noexcept {
  // A stop answers false: the caller looks at the check before it writes anything.
  if (check != nullptr && check->step()) return false;
  switch (value.kind()) {
    case ValueKind::Number: {
      const value::Number& number = value.as_number();
      if (number.kind() == NumberKind::Big) return true;
      return number.kind() == NumberKind::Float && !std::isfinite(number.float_value());
    }
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet:
      for (const Value& item : value.items()) {
        if (needs_written_number(item, check)) return true;
      }
      return false;
    case ValueKind::Object:
      for (const auto& entry : value.as_object().entries()) {
        if (needs_written_number(entry.value, check)) return true;
      }
      return false;
    default:
      return false;
  }
}

void write_json(const Value& value, std::string& out, telva_base::CancellationCheck* check) {
  if (check != nullptr && check->step()) return;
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
        write_json(item, out, check);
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
          telva_base::append_json_quoted(out, object_key_json_string(entry.key));
        }
        out += ':';
        write_json(entry.value, out, check);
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

void write_json_str_content(std::string_view wtf8, std::string& out) {
  // A surrogate is the only WTF-8 sequence that starts 0xED 0xA0..0xBF, so the runs between them
  // are found without decoding the other characters.
  std::size_t run = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t ed = wtf8.find('\xED', i);
    if (ed == std::string_view::npos) break;
    if (!telva_base::utf8::starts_with_surrogate(wtf8.substr(ed))) {
      i = ed + 1;
      continue;
    }
    telva_base::append_json_escaped(out, wtf8.substr(run, ed - run));
    const char32_t unit = telva_base::utf8::three_byte_code(wtf8.substr(ed));
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
    i = run = ed + 3;
  }
  telva_base::append_json_escaped(out, wtf8.substr(run));
}

std::string to_json_string(const Value& value, bool force_writer) {
  std::string out;
  if (force_writer || needs_written_number(value)) {
    write_json(value, out);
    return out;
  }
  out.reserve(128);
  write_compact(to_json_tree(value), out);
  return out;
}

std::optional<std::string> to_json_string(const Value& value, bool force_writer,
                                          telva_base::CancellationCheck& check) {
  std::string out;
  // The look for numbers the tree cannot carry walks the whole report too, so it is stoppable.
  const bool written = force_writer || needs_written_number(value, &check);
  if (check.stopped()) return std::nullopt;
  if (written) {
    write_json(value, out, &check);
  } else {
    Tree tree = to_json_tree(value, &check);
    if (!check.stopped()) write_compact(tree, out, &check);
    // The tree of a large report takes longer to free than a stop may keep the user waiting.
    if (check.stopped()) telva_base::dispose(check, std::move(tree));
  }
  if (check.stopped()) return std::nullopt;
  return out;
}

}  // namespace telva_core::json
