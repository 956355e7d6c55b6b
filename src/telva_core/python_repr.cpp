// Python repr texts of values: path::python_repr and its pieces.
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "telva_base/check.hpp"
#include "telva_base/unicode_category.hpp"
#include "telva_core/path.hpp"

namespace telva_core::path {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit value takes 20 characters, sign included, so the error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes exactly `digits` hex digits, highest first and zero-padded: code 0xa0 with prefix 'x' and
// two digits gives \xa0.
void append_hex_escape(std::string& out, char prefix, std::uint32_t code, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Bytes of the WTF-8 sequence whose lead byte is `lead` (well-formed input only).
std::size_t sequence_length(unsigned char lead) noexcept {
  // The caller must stand on a lead byte; a continuation byte would be counted as a sequence of
  // two.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// ", tzinfo=..." and the seconds/microseconds tail shared by datetime and time reprs.
void append_clock_tail(std::string& out, unsigned second, std::uint32_t microsecond,
                       std::optional<std::int32_t> utc_offset) {
  // The arguments are positional, so a zero second must still be written when microseconds follow:
  // 12:30 with 500000 microseconds ends in "12, 30, 0, 500000". This helper also closes the
  // parenthesis its caller opened.
  if (second != 0 || microsecond != 0) {
    out += ", ";
    append_int(out, second);
  }
  if (microsecond != 0) {
    out += ", ";
    append_int(out, microsecond);
  }
  out += tzinfo_repr_suffix(utc_offset);
  out += ')';
}

// Days rounded towards negative infinity and the non-negative remainder in seconds.
void split_days(std::int64_t total_seconds, std::int64_t& days, std::int64_t& seconds) {
  // C++ division truncates towards zero, so a negative remainder means one more day down: -1
  // second becomes -1 day and 86399 seconds, while -86400 stays exactly -1 day.
  days = total_seconds / 86400;
  if (total_seconds % 86400 < 0) --days;
  seconds = total_seconds - days * 86400;
}

void append_number(std::string& out, const value::Number& n) {
  switch (n.kind()) {
    case value::NumberKind::PosInt:
      append_int(out, n.pos_int_value());
      return;
    case value::NumberKind::NegInt:
      append_int(out, n.neg_int_value());
      return;
    case value::NumberKind::Float:
      append_python_float_repr(out, n.float_value());
      return;
    case value::NumberKind::Big:
      out += n.big_value().to_decimal();
      return;
  }
}

void append_timedelta(std::string& out, const datetime::TimeDelta& td) {
  std::int64_t days, seconds;
  split_days(td.total_seconds, days, seconds);
  // `field` below skips zeros, so an all-zero delta would otherwise come out with empty
  // parentheses.
  if (days == 0 && seconds == 0 && td.microseconds == 0) {
    out += "datetime.timedelta(0)";
    return;
  }
  out += "datetime.timedelta(";
  bool first = true;
  // Names each non-zero part and puts a comma before all but the first one written. 90000 seconds
  // with no microseconds gives "days=1, seconds=3600".
  const auto field = [&](const char* name, std::int64_t v) {
    if (v == 0) return;
    if (!first) out += ", ";
    first = false;
    out += name;
    append_int(out, v);
  };
  field("days=", days);
  field("seconds=", seconds);
  field("microseconds=", td.microseconds);
  out += ')';
}

// Appends the repr of a value that holds no child values.
void append_scalar(std::string& out, const value::Value& v) {
  switch (v.kind()) {
    case value::ValueKind::Null:
      out += "None";
      return;
    case value::ValueKind::Bool:
      out += v.as_bool() ? "True" : "False";
      return;
    case value::ValueKind::Number:
      append_number(out, v.as_number());
      return;
    case value::ValueKind::Str:
      append_python_repr_bytes(out, v.as_str().bytes());
      return;
    case value::ValueKind::DateTime: {
      const datetime::DateTime dt = v.as_datetime();
      out += "datetime.datetime(";
      append_int(out, dt.date.year);
      out += ", ";
      // The braces widen the field to unsigned and would not compile if that conversion could
      // narrow it.
      append_int(out, unsigned{dt.date.month});
      out += ", ";
      append_int(out, unsigned{dt.date.day});
      out += ", ";
      append_int(out, unsigned{dt.hour});
      out += ", ";
      append_int(out, unsigned{dt.minute});
      append_clock_tail(out, dt.second, dt.microsecond, dt.utc_offset);
      return;
    }
    case value::ValueKind::Date: {
      const datetime::Date d = v.as_date();
      out += "datetime.date(";
      append_int(out, d.year);
      out += ", ";
      append_int(out, unsigned{d.month});
      out += ", ";
      append_int(out, unsigned{d.day});
      out += ')';
      return;
    }
    case value::ValueKind::Time: {
      const datetime::Time t = v.as_time();
      out += "datetime.time(";
      append_int(out, unsigned{t.hour});
      out += ", ";
      append_int(out, unsigned{t.minute});
      append_clock_tail(out, t.second, t.microsecond, t.utc_offset);
      return;
    }
    case value::ValueKind::TimeDelta:
      append_timedelta(out, v.as_timedelta());
      return;
    // append_python_repr handles lists, tuples, both set kinds and objects itself, so a container
    // arriving here means its switch has lost a case.
    default:
      TELVA_UNREACHABLE("a container rendered as a scalar");
  }
}

// One step of the repr walk: a value still to render, a fixed piece of text, or an object key
// (followed by ": ").
struct Work {
  enum class Kind : std::uint8_t { Value, Literal, Key } kind;
  // Points to a value::Value for Value, to a value::ObjectKey for Key, and is null for Literal;
  // the casts in the walk rely on this pairing. It is not owned, so the rendered tree must stay
  // unchanged until the walk ends.
  const void* item;
  std::string_view literal;
};

}  // namespace

void append_python_repr_bytes(std::string& out, std::string_view wtf8) {
  const bool has_apostrophe = wtf8.find('\'') != std::string_view::npos;
  const bool has_quote = wtf8.find('"') != std::string_view::npos;
  // Python's choice: double quotes only when the text has an apostrophe and no double quote. With
  // both present, single quotes are used and each apostrophe is escaped.
  const char quote = has_apostrophe && !has_quote ? '"' : '\'';
  out.reserve(out.size() + wtf8.size() + 2);
  out += quote;
  std::size_t i = 0;
  const std::size_t n = wtf8.size();
  while (i < n) {
    // Plain printable ASCII is copied a run at a time.
    const std::size_t run = i;
    while (i < n) {
      const auto c = static_cast<unsigned char>(wtf8[i]);
      // Only the chosen quote stops the run; the other one is copied as it is.
      if (c < 0x20 || c >= 0x7F || c == '\\' || c == static_cast<unsigned char>(quote)) break;
      ++i;
    }
    out.append(wtf8.data() + run, i - run);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(wtf8[i]);
    if (c < 0x80) {
      switch (c) {
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          // What else reaches this point is a control character or 0x7f, written as two hex
          // digits, such as \x01.
          if (c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += quote;
          } else {
            append_hex_escape(out, 'x', c, 2);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(c);
    // Checked before substr, which would silently clip a sequence running past the end.
    TELVA_CHECK(i + len <= n, "a Str holding truncated WTF-8");
    const std::optional<value::Wtf8Char> ch = value::Wtf8Chars(wtf8.substr(i, len)).next();
    TELVA_CHECK(ch.has_value(), "a WTF-8 sequence that decodes to nothing");
    // A lone surrogate has no valid UTF-8 form, so it is escaped without asking the category
    // table; four digits hold its whole range.
    if (ch->kind == value::Wtf8Char::Kind::Surrogate) {
      append_hex_escape(out, 'u', ch->code, 4);
    } else if (telva_base::unicode::is_repr_escaped(ch->code)) {
      if (ch->code < 0x100) {
        append_hex_escape(out, 'x', ch->code, 2);
      } else if (ch->code < 0x10000) {
        append_hex_escape(out, 'u', ch->code, 4);
      } else {
        append_hex_escape(out, 'U', ch->code, 8);
      }
    } else {
      out.append(wtf8.data() + i, len);
    }
    i += len;
  }
  out += quote;
}

std::string python_repr_bytes(std::string_view wtf8) {
  std::string out;
  append_python_repr_bytes(out, wtf8);
  return out;
}

std::string tzinfo_repr_suffix(std::optional<std::int32_t> utc_offset) {
  if (!utc_offset.has_value()) return {};
  if (*utc_offset == 0) return ", tzinfo=datetime.timezone.utc";
  std::int64_t days, seconds;
  // Python normalises a negative offset to negative days and positive seconds: -18000 gives
  // "days=-1, seconds=68400".
  split_days(*utc_offset, days, seconds);
  std::string out = ", tzinfo=datetime.timezone(datetime.timedelta(";
  if (days != 0) {
    out += "days=";
    append_int(out, days);
    out += ", ";
  }
  // Written without a zero test: a non-zero offset of less than a day either way always leaves 1
  // to 86399 seconds here.
  out += "seconds=";
  append_int(out, seconds);
  out += "))";
  return out;
}

// Pending work lives on a last-in, first-out stack, so whatever must be printed last is pushed
// first. Each container writes its opening text at once, then pushes its closing text and its
// children from last to first.
void append_python_repr(std::string& out, const value::Value& root) {
  std::vector<Work> stack;
  stack.push_back(Work{Work::Kind::Value, &root, {}});
  while (!stack.empty()) {
    // Copied, not referenced, because pop_back ends the element's life and later pushes may
    // reallocate the stack.
    const Work work = stack.back();
    stack.pop_back();
    if (work.kind == Work::Kind::Literal) {
      out += work.literal;
      continue;
    }
    if (work.kind == Work::Kind::Key) {
      const auto& key = *static_cast<const value::ObjectKey*>(work.item);
      if (key.is_string()) {
        append_python_repr_bytes(out, key.string_bytes());
      } else {
        // Keys are scalars, dates or tuples of them: the nesting stays shallow.
        append_python_repr(out, key.as_value());
      }
      out += ": ";
      continue;
    }
    const auto& v = *static_cast<const value::Value*>(work.item);
    std::string_view open, close;
    switch (v.kind()) {
      case value::ValueKind::List:
        open = "[", close = "]";
        break;
      case value::ValueKind::Tuple:
        // A one-element tuple needs the trailing comma, as in (1,); without it Python would read a
        // parenthesised value.
        open = "(", close = v.items().size() == 1 ? ",)" : ")";
        break;
      case value::ValueKind::Set:
        // An empty set has no brace form, since {} is an empty dict.
        if (v.items().empty()) {
          out += "set()";
          continue;
        }
        open = "{", close = "}";
        break;
      case value::ValueKind::FrozenSet:
        if (v.items().empty()) {
          out += "frozenset()";
          continue;
        }
        open = "frozenset({", close = "})";
        break;
      case value::ValueKind::Object: {
        const auto entries = v.as_object().entries();
        out += '{';
        stack.push_back(Work{Work::Kind::Literal, nullptr, "}"});
        // Each entry is pushed as value, key, separator, so it pops as separator, key, value, and
        // the Key step supplies the ": ". The first entry gets no separator.
        for (std::size_t k = entries.size(); k-- > 0;) {
          stack.push_back(Work{Work::Kind::Value, &entries[k].value, {}});
          stack.push_back(Work{Work::Kind::Key, &entries[k].key, {}});
          if (k > 0) stack.push_back(Work{Work::Kind::Literal, nullptr, ", "});
        }
        continue;
      }
      default:
        append_scalar(out, v);
        continue;
    }
    const auto items = v.items();
    out += open;
    stack.push_back(Work{Work::Kind::Literal, nullptr, close});
    // For [1, 2] the stack receives "]", 2, ", " and 1, and pops them as 1, ", ", 2 and "]".
    for (std::size_t k = items.size(); k-- > 0;) {
      stack.push_back(Work{Work::Kind::Value, &items[k], {}});
      if (k > 0) stack.push_back(Work{Work::Kind::Literal, nullptr, ", "});
    }
  }
}

std::string python_repr(const value::Value& value) {
  std::string out;
  append_python_repr(out, value);
  return out;
}

}  // namespace telva_core::path
