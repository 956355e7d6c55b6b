/*
 * Turns an Arrow type into display text by working through a stack of pending pieces instead of
 * recursing. `run` pops one piece at a time: a text is appended, a type goes through `expand`, and
 * a field writes its name before its type. Output that comes first is appended to `out_` at once,
 * while whatever must follow is pushed, last part first, so that popping restores reading order.
 * The pieces point into the type being shown, which has to stay alive until the walk ends.
 */
#include "telva_arrow/common/type_display.hpp"

#include <arrow/extension_type.h>
#include <arrow/type.h>

#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::common {
namespace {

// One piece of pending output: a fixed text, a type to expand, or a child field to expand.
struct Piece {
  // Tells which of the members below is set: `text` for Text, `type` for Type, `field` for Field.
  // The two pointers are borrowed from the root type's tree.
  enum class Kind : std::uint8_t { Text, Type, Field } kind;
  std::string text;
  const arrow::DataType* type = nullptr;
  const arrow::Field* field = nullptr;
};

// Besides the empty name and the characters of the display syntax, this catches names that quoting
// itself alters: a quoted form that is not exactly two bytes longer than the name holds more than
// the name between two quote marks.
bool name_needs_quotes(const std::string& name) {
  if (name.empty()) return true;
  if (name.find_first_of(",:() ") != std::string::npos) return true;
  const std::string quoted = quoted_column(name);
  return quoted.size() != name.size() + 2;
}

// Good for one text only: `run` moves `out_` away at the end, so `type_display` makes a new Writer
// per call.
class Writer {
 public:
  std::string run(const arrow::DataType& root) {
    type(root);
    while (!stack_.empty()) {
      // The piece is moved out and popped before it is handled, because handling it pushes new
      // pieces, which may reallocate the stack and must land on top of what is still pending.
      Piece piece = std::move(stack_.back());
      stack_.pop_back();
      switch (piece.kind) {
        case Piece::Kind::Text:
          out_.append(piece.text);
          break;
        case Piece::Kind::Type:
          expand(*piece.type);
          break;
        case Piece::Kind::Field: {
          const arrow::Field& f = *piece.field;
          out_.append(name_needs_quotes(f.name()) ? quoted_column(f.name()) : f.name());
          out_.append(": ");
          // Pushed before the type, so it is popped after it: a non-nullable string field `b`
          // reads `b: Utf8 not null`, and a nested type is written out in full before the suffix.
          if (!f.nullable()) text(" not null");
          type(*f.type());
          break;
        }
      }
    }
    return std::move(out_);
  }

 private:
  // Pieces are pushed in reverse order of output.
  void text(std::string t) { stack_.push_back(Piece{Piece::Kind::Text, std::move(t)}); }
  void type(const arrow::DataType& t) { stack_.push_back(Piece{Piece::Kind::Type, {}, &t}); }
  void field(const arrow::Field& f) {
    stack_.push_back(Piece{Piece::Kind::Field, {}, nullptr, &f});
  }

  // Writes `name(` now and schedules `a, b, ...)` where each argument was pushed by `args` in
  // reverse order.
  template <class PushArgsReversed>
  void call(std::string_view name, PushArgsReversed push_args_reversed) {
    // The name can be appended at once because the popped type is the next thing to be written.
    // The closing parenthesis goes on the stack before the arguments, and so comes out after them
    // and whatever they expand to.
    out_.append(name);
    out_.push_back('(');
    text(")");
    push_args_reversed();
  }

  // For fields a and b this pushes b, the separator, then a, which pops as a, separator, b.
  // Nothing is pushed for a type without fields, which gives `Struct()`.
  void fields_reversed(const arrow::DataType& t, std::string_view separator) {
    const int n = t.num_fields();
    for (int i = n - 1; i >= 0; --i) {
      field(*t.field(i));
      if (i > 0) text(std::string(separator));
    }
  }

  void expand(const arrow::DataType& t) {
    using arrow::Type;
    switch (t.id()) {
      case Type::NA:
        out_.append("Null");
        return;
      case Type::BOOL:
        out_.append("Boolean");
        return;
      case Type::UINT8:
        out_.append("UInt8");
        return;
      case Type::INT8:
        out_.append("Int8");
        return;
      case Type::UINT16:
        out_.append("UInt16");
        return;
      case Type::INT16:
        out_.append("Int16");
        return;
      case Type::UINT32:
        out_.append("UInt32");
        return;
      case Type::INT32:
        out_.append("Int32");
        return;
      case Type::UINT64:
        out_.append("UInt64");
        return;
      case Type::INT64:
        out_.append("Int64");
        return;
      case Type::HALF_FLOAT:
        out_.append("Float16");
        return;
      case Type::FLOAT:
        out_.append("Float32");
        return;
      case Type::DOUBLE:
        out_.append("Float64");
        return;
      case Type::STRING:
        out_.append("Utf8");
        return;
      case Type::LARGE_STRING:
        out_.append("LargeUtf8");
        return;
      case Type::STRING_VIEW:
        out_.append("Utf8View");
        return;
      case Type::BINARY:
        out_.append("Binary");
        return;
      case Type::LARGE_BINARY:
        out_.append("LargeBinary");
        return;
      case Type::BINARY_VIEW:
        out_.append("BinaryView");
        return;
      case Type::DATE32:
        out_.append("Date32");
        return;
      case Type::DATE64:
        out_.append("Date64");
        return;
      case Type::FIXED_SIZE_BINARY: {
        const auto& fsb = static_cast<const arrow::FixedSizeBinaryType&>(t);
        out_.append("FixedSizeBinary(" + std::to_string(fsb.byte_width()) + ")");
        return;
      }
      case Type::TIMESTAMP: {
        const auto& ts = static_cast<const arrow::TimestampType&>(t);
        out_.append("Timestamp(");
        out_.append(time_unit_name(ts.unit()));
        // An empty zone marks a timestamp without one, so the parameter is left out rather than
        // shown as empty quotes.
        if (!ts.timezone().empty()) out_.append(", " + quoted_column(ts.timezone()));
        out_.push_back(')');
        return;
      }
      case Type::TIME32:
      case Type::TIME64:
      case Type::DURATION: {
        // DurationType does not derive from Arrow's TimeType, so its unit has to be read through a
        // cast of its own.
        const auto unit = t.id() == Type::DURATION
                              ? static_cast<const arrow::DurationType&>(t).unit()
                              : static_cast<const arrow::TimeType&>(t).unit();
        out_.append(t.id() == Type::TIME32   ? "Time32("
                    : t.id() == Type::TIME64 ? "Time64("
                                             : "Duration(");
        out_.append(time_unit_name(unit));
        out_.push_back(')');
        return;
      }
      case Type::INTERVAL_MONTHS:
        out_.append("Interval(YearMonth)");
        return;
      case Type::INTERVAL_DAY_TIME:
        out_.append("Interval(DayTime)");
        return;
      case Type::INTERVAL_MONTH_DAY_NANO:
        out_.append("Interval(MonthDayNano)");
        return;
      case Type::DECIMAL32:
      case Type::DECIMAL64:
      case Type::DECIMAL128:
      case Type::DECIMAL256: {
        const auto& dec = static_cast<const arrow::DecimalType&>(t);
        // The width in the name is derived from the byte width: 16 bytes give 128, hence
        // `Decimal128(38, 10)`.
        const int bits = dec.byte_width() * 8;
        out_.append("Decimal" + std::to_string(bits) + "(" + std::to_string(dec.precision()) +
                    ", " + std::to_string(dec.scale()) + ")");
        return;
      }
      case Type::LIST:
      case Type::LARGE_LIST:
      case Type::LIST_VIEW:
      case Type::LARGE_LIST_VIEW: {
        const char* name = t.id() == Type::LIST         ? "List"
                           : t.id() == Type::LARGE_LIST ? "LargeList"
                           : t.id() == Type::LIST_VIEW  ? "ListView"
                                                        : "LargeListView";
        call(name, [&] { field(*t.field(0)); });
        return;
      }
      case Type::FIXED_SIZE_LIST: {
        const auto& fsl = static_cast<const arrow::FixedSizeListType&>(t);
        call("FixedSizeList", [&] {
          text(", " + std::to_string(fsl.list_size()));
          field(*fsl.value_field());
        });
        return;
      }
      case Type::STRUCT:
        call("Struct", [&] { fields_reversed(t, ", "); });
        return;
      case Type::MAP: {
        // Arrow stores a map as one child of key and value entries; the display skips that struct
        // and shows the two fields directly. They are pushed value first, so the key comes out
        // first and the sorted mark last.
        const auto& map = static_cast<const arrow::MapType&>(t);
        call("Map", [&] {
          if (map.keys_sorted()) text(", sorted");
          field(*map.item_field());
          text(", ");
          field(*map.key_field());
        });
        return;
      }
      case Type::SPARSE_UNION:
      case Type::DENSE_UNION: {
        const auto& un = static_cast<const arrow::UnionType&>(t);
        call(t.id() == Type::SPARSE_UNION ? "SparseUnion" : "DenseUnion", [&] {
          const int n = un.num_fields();
          for (int i = n - 1; i >= 0; --i) {
            field(*un.field(i));
            // Pushed after its field, so the type code is written just before it, as in `0 a:
            // Int64, 1 b: Utf8`. A code need not equal the field's position.
            text(std::to_string(un.type_codes()[i]) + " ");
            if (i > 0) text(", ");
          }
        });
        return;
      }
      case Type::DICTIONARY: {
        const auto& dict = static_cast<const arrow::DictionaryType&>(t);
        call("Dictionary", [&] {
          if (dict.ordered()) text(", ordered");
          type(*dict.value_type());
          text(", ");
          type(*dict.index_type());
        });
        return;
      }
      case Type::RUN_END_ENCODED: {
        const auto& ree = static_cast<const arrow::RunEndEncodedType&>(t);
        call("RunEndEncoded", [&] {
          type(*ree.value_type());
          text(", ");
          type(*ree.run_end_type());
        });
        return;
      }
      case Type::EXTENSION: {
        const auto& ext = static_cast<const arrow::ExtensionType&>(t);
        out_.append("Extension(");
        out_.append(ext.extension_name());
        out_.append(", ");
        text(")");
        type(*ext.storage_type());
        return;
      }
      case Type::MAX_ID:
        break;
    }
    TELVA_UNREACHABLE("type_display met a type id outside Arrow's list");
  }

  // The back of the vector is the next piece to be written.
  std::vector<Piece> stack_;
  std::string out_;
};

}  // namespace

std::string_view time_unit_name(arrow::TimeUnit::type unit) noexcept {
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      return "Second";
    case arrow::TimeUnit::MILLI:
      return "Millisecond";
    case arrow::TimeUnit::MICRO:
      return "Microsecond";
    case arrow::TimeUnit::NANO:
      return "Nanosecond";
  }
  return "Unknown";
}

std::string type_display(const arrow::DataType& type) {
  return Writer().run(type);
}

}  // namespace telva_arrow::common
