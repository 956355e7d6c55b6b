// The compact JSON text of the table diff's document (RFC 8259): no white space anywhere, object
// members in the order the caller writes them, integers in plain decimal digits, and strings
// escaped exactly as Python's json.dumps(..., ensure_ascii=False) does: the quotation mark and the
// backslash with a backslash, \b \t \n \f \r, every other character below U+0020 as \u00xx
// (lower-case), everything else (U+007F, "/" and every non-ASCII character included) as its
// UTF-8 bytes.
//
// Strings must be UTF-8. Arrow C++ does not promise that of field names (a producer handing a
// table over through the C data interface can name a column with any bytes), so every string is
// checked, and one that is not UTF-8 fails the writer with `Json` instead of yielding a document
// that no JSON reader accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::output {

class CompactJsonWriter {
 public:
  explicit CompactJsonWriter(std::size_t capacity = 128);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The name of the next object member; the next value written is its value.
  TableStatus key(std::string_view name);

  TableStatus string(std::string_view text);
  void null();
  void boolean(bool value);
  void uint(std::uint64_t value);

  // The text written so far.
  std::string take() && { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> container_has_items_;  // one entry per open object or array
  bool after_key_ = false;
};

}  // namespace telva_arrow::output
