/*
 * Turns the cells of an Arrow column into the byte sequence that per-row SipHash states consume.
 * encode_cells picks a typed loop by the column's type id, and for_each_cell runs it over a row
 * range, writing a null tag or a type tag followed by a normalised value. Equal values held in
 * different Arrow types, such as an int8 and an int64, or 1.20 and 1.2 as decimals, are meant to
 * give equal bytes. A changed byte here changes the hashes and has to be matched by the vector
 * encoders. Callers decode dictionary columns first and can ask is_hashable before reading rows.
 */
#include "telva_arrow/hashing/cell_encoding.hpp"

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/float16.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "telva_arrow/common/storage_type.hpp"
#include "telva_arrow/common/time_unit.hpp"
#include "telva_arrow/common/type_display.hpp"
#include "telva_arrow/hashing/cell_tags.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::hashing {
namespace {

using arrow::Type;

// Divisor that decides whether a date64 value is a whole number of days and can share the date32
// form.
constexpr std::int64_t kMsPerDay = 86'400'000;
// Up to this magnitude a double holds every integer exactly, so the cast to int64 in write_float
// loses nothing. Past it neighbouring integers start to share a double: 2^53 + 1 has none of its
// own.
constexpr double kTwoPow53 = 9007199254740992.0;

// Runs `encode(state, row)` for every non-null cell and writes the null tag for the others.
// `encode` is inlined into the loop: one typed loop per column, no call per cell.
template <class Encode>
[[gnu::always_inline]] inline void for_each_cell(const arrow::Array& column, std::int64_t begin,
                                                 std::int64_t end, SipHash13* states,
                                                 Encode encode) {
  // A column without nulls may have no bitmap at all, so this branch must come before any read of
  // `validity`. It also spares the loop a bit test per row.
  if (column.null_count() == 0) {
    for (std::int64_t row = begin; row < end; ++row) encode(states[row - begin], row);
    return;
  }
  // null_count() > 0 on an encodable type means a validity bitmap (Null-typed columns are handled
  // before this loop).
  const std::uint8_t* validity = column.null_bitmap_data();
  // The bitmap pointer ignores the array's slice offset, unlike the pointers from GetValues(1)
  // that the encoders use. In a slice at offset 5, row 3 is bit 8 of the bitmap but values[3] of
  // the values, so the offset is added for the bitmap alone.
  const std::int64_t offset = column.offset();
  for (std::int64_t row = begin; row < end; ++row) {
    // States are numbered from the start of the range, not of the column: with begin 1024, row
    // 1030 feeds states[6].
    SipHash13& state = states[row - begin];
    if (!arrow::bit_util::GetBit(validity, row + offset)) {
      // A null writes its tag and no value, because the value slot under a null holds arbitrary
      // data that must not reach the hash.
      state.write_u8(kTagNull);
    } else {
      encode(state, row);
    }
  }
}

// Every integer is written at 128 bits whatever its column's width, so 7 as int8 and 7 as uint64
// give the same bytes. Booleans and whole floats come through here too.
[[gnu::always_inline]] inline void write_int(SipHash13& state, __int128 value) {
  state.write_u8(kTagInt);
  state.write_i128(value);
}

// GetValues(1) already points at the slice's first value, so `row` indexes it directly. The cast
// widens by value: int8 -1 stays -1, and the largest uint64 stays positive, which a 64-bit signed
// form could not hold.
template <class CType>
void encode_integers(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                     SipHash13* states) {
  const CType* values = column.data()->GetValues<CType>(1);
  for_each_cell(column, begin, end, states, [values](SipHash13& state, std::int64_t row) {
    write_int(state, static_cast<__int128>(values[row]));
  });
}

// Makes floats that compare equal hash equally, and whole ones hash like integers: 3.0 is written
// as the integer 3, while 0.5 keeps the float tag and its bits. The order of the tests matters,
// since NaN has to be taken out before the comparisons.
[[gnu::always_inline]] inline void write_float(SipHash13& state, double x) {
  if (std::isnan(x)) {
    state.write_u8(kTagFloat);
    // NaN has many bit patterns; writing one constant makes them all hash alike.
    state.write_u64(kCanonicalNan);
  } else if (std::fabs(x) <= kTwoPow53 && x - std::trunc(x) == 0.0) {
    // Negative zero also lands here and becomes the integer 0, so -0.0 and 0.0 hash the same
    // although their bits differ. The bound in the condition keeps infinities and large values
    // away from this cast, which would be undefined for those outside int64.
    write_int(state, static_cast<__int128>(static_cast<std::int64_t>(x)));
  } else {
    std::uint64_t bits;
    // Copies the bit pattern without breaking the aliasing rules. Only fractions, infinities and
    // magnitudes above 2^53 get here.
    std::memcpy(&bits, &x, 8);
    state.write_u8(kTagFloat);
    state.write_u64(bits);
  }
}

// Widening a float to double is exact, so 0.5 hashes the same from either width. 0.1 does not: the
// float nearest to 0.1 is a different number from the double nearest to it.
template <class CType>
void encode_floats(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                   SipHash13* states) {
  const CType* values = column.data()->GetValues<CType>(1);
  for_each_cell(column, begin, end, states, [values](SipHash13& state, std::int64_t row) {
    write_float(state, static_cast<double>(values[row]));
  });
}

// Half floats are stored as raw 16-bit patterns, so they must be decoded; converting the stored
// integer itself would hash the pattern as a number.
void encode_half_floats(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                        SipHash13* states) {
  const std::uint16_t* values = column.data()->GetValues<std::uint16_t>(1);
  for_each_cell(column, begin, end, states, [values](SipHash13& state, std::int64_t row) {
    write_float(state, arrow::util::Float16::FromBits(values[row]).ToDouble());
  });
}

// The scale is computed in 64 bits and written as its low 32 bits: only a declared scale within
// 76 of the 32-bit limit could wrap, which no producer writes.
[[gnu::always_inline]] inline void write_decimal_scale(SipHash13& state, std::int64_t scale) {
  state.write_u32(static_cast<std::uint32_t>(scale));
}

// Strips trailing zeros so that equal decimals of different scales give one form. 12.00, stored as
// 1200 at scale 2, goes to 120 at scale 1 and then 12 at scale 0. The scale may turn negative: 500
// at scale 0 becomes 5 at scale -2.
[[gnu::always_inline]] inline void write_small_decimal(SipHash13& state, __int128 value,
                                                       std::int64_t scale) {
  // Zero needs its own case: 0 % 10 is always 0, so the loop below would never end. Fixing the
  // scale at 0 also makes 0.0 and 0.00 the same.
  if (value == 0) {
    scale = 0;
  } else {
    // The remainder of a negative number is zero under the same condition as for a positive one,
    // so -50 becomes -5 without handling the sign.
    while (value % 10 == 0) {
      value /= 10;
      --scale;
    }
  }
  state.write_u8(kTagDecimal);
  // Low half first, then the half made of sign bits: together they span the same 256 bits that
  // encode_decimal256 writes as four words, least significant first.
  state.write_i128(value);
  state.write_i128(value < 0 ? -1 : 0);  // sign extension to 256 bits
  write_decimal_scale(state, scale);
}

// Serves the 32-bit and 64-bit decimals, whose stored integers widen to 128 bits by value. The
// scale belongs to the type, so it is read once for the whole column.
template <class CType>
void encode_decimals(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                     SipHash13* states) {
  const auto scale = static_cast<const arrow::DecimalType&>(*column.type()).scale();
  const CType* values = column.data()->GetValues<CType>(1);
  for_each_cell(column, begin, end, states, [values, scale](SipHash13& state, std::int64_t row) {
    write_small_decimal(state, static_cast<__int128>(values[row]), scale);
  });
}

void encode_decimal128(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                       SipHash13* states) {
  const auto scale = static_cast<const arrow::DecimalType&>(*column.type()).scale();
  // The second argument 0 stops GetValues from adding the slice offset, which it would count in
  // single bytes here. The offset is added by hand at 16 bytes per value.
  const std::uint8_t* bytes =
      column.data()->GetValues<std::uint8_t>(1, 0) + column.data()->offset * 16;
  for_each_cell(column, begin, end, states, [bytes, scale](SipHash13& state, std::int64_t row) {
    __int128 value;
    // Copied rather than read through a cast pointer, since the buffer need not be aligned for a
    // 128-bit integer.
    std::memcpy(&value, bytes + row * 16, 16);
    write_small_decimal(state, value, scale);
  });
}

// 256-bit magnitude, least significant word first: divides by 10 in place when the remainder is
// zero.
bool divide_by_ten_if_exact(std::uint64_t (&words)[4]) {
  // The quotient is built aside so that `words` stays untouched when the division is not exact;
  // the caller goes on to hash those words.
  std::uint64_t quotient[4];
  unsigned __int128 remainder = 0;
  for (int i = 3; i >= 0; --i) {
    // Long division from the top word down. The remainder carried in is at most 9, so `current` is
    // below 10 * 2^64 and its quotient fits one 64-bit word.
    const unsigned __int128 current = (remainder << 64) | words[i];
    quotient[i] = static_cast<std::uint64_t>(current / 10);
    remainder = current % 10;
  }
  if (remainder != 0) return false;
  std::copy(quotient, quotient + 4, words);
  return true;
}

// Two's complement negation in place: invert every word and add 1, starting at the least
// significant. From {1, 0, 0, 0} the first word becomes all ones with no carry, and the others are
// inverted to all ones, which is -1.
void negate(std::uint64_t (&words)[4]) {
  std::uint64_t carry = 1;
  for (auto& w : words) {
    const std::uint64_t inverted = ~w;
    w = inverted + carry;
    // The added 1 moves on only when the word wrapped to zero, which happens when the original
    // word was 0.
    carry = (carry != 0 && w == 0) ? 1 : 0;
  }
}

void encode_decimal256(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                       SipHash13* states) {
  const auto scale = static_cast<const arrow::DecimalType&>(*column.type()).scale();
  // As for decimal128, the slice offset is applied by hand, here at 32 bytes per value.
  const std::uint8_t* bytes =
      column.data()->GetValues<std::uint8_t>(1, 0) + column.data()->offset * 32;
  for_each_cell(column, begin, end, states, [bytes, scale](SipHash13& state, std::int64_t row) {
    std::uint64_t words[4];
    std::memcpy(words, bytes + row * 32, 32);
    std::int64_t normalized_scale = scale;
    // The top bit of the most significant word is the sign in two's complement.
    const bool negative = (words[3] >> 63) != 0;
    // Zero divides by ten exactly without end, so it must skip the loop, and it takes scale 0 as
    // in write_small_decimal.
    if ((words[0] | words[1] | words[2] | words[3]) == 0) {
      normalized_scale = 0;
    } else {
      // The division treats the words as unsigned, so a negative value is turned into its
      // magnitude first. The lowest 256-bit value negates to itself, which read as unsigned is
      // still its correct magnitude, 2^255.
      if (negative) negate(words);
      while (divide_by_ten_if_exact(words)) --normalized_scale;
      // Restores the sign, so that -1.50 at scale 2 is written as -15 with scale 1, the same
      // number a narrower decimal column would give.
      if (negative) negate(words);
    }
    state.write_u8(kTagDecimal);
    for (std::uint64_t w : words) state.write_u64(w);
    write_decimal_scale(state, normalized_scale);
  });
}

// The length goes before the bytes so that cell boundaries stay fixed in the stream. Without it,
// text containing a tag byte could read like the end of one cell and the start of the next.
[[gnu::always_inline]] inline void write_bytes(SipHash13& state, std::uint8_t tag,
                                               std::string_view bytes) {
  state.write_u8(tag);
  state.write_u64(bytes.size());
  state.write_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The offset width and the view layout leave no trace in the bytes, so the same text hashes alike
// from the string, large string and string view types. The tag keeps text and binary apart even
// when their bytes are equal.
template <class ArrayType>
void encode_byte_strings(const arrow::Array& column, std::uint8_t tag, std::int64_t begin,
                         std::int64_t end, SipHash13* states) {
  const auto& typed = static_cast<const ArrayType&>(column);
  for_each_cell(column, begin, end, states, [&typed, tag](SipHash13& state, std::int64_t row) {
    write_bytes(state, tag, typed.GetView(row));
  });
}

// Writes the width as the length, under the binary tag, so a fixed-size value hashes like the same
// bytes in a variable-length binary column.
void encode_fixed_size_binary(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                              SipHash13* states) {
  const auto& typed = static_cast<const arrow::FixedSizeBinaryArray&>(column);
  const std::size_t width = static_cast<std::size_t>(typed.byte_width());
  for_each_cell(column, begin, end, states, [&typed, width](SipHash13& state, std::int64_t row) {
    write_bytes(state, kTagBinary,
                std::string_view(reinterpret_cast<const char*>(typed.GetValue(row)), width));
  });
}

// Timestamps, durations and times: the stored value times the unit's factor, exact in 128 bits.
template <class CType>
void encode_scaled(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                   SipHash13* states, std::uint8_t tag, std::int64_t factor, int zone_byte) {
  // Scaling to a common unit makes 2 seconds and 2000 milliseconds hash alike. A 64-bit product
  // could overflow for far-off second values, hence the widening before the multiplication.
  const CType* values = column.data()->GetValues<CType>(1);
  for_each_cell(column, begin, end, states,
                [values, tag, factor, zone_byte](SipHash13& state, std::int64_t row) {
                  state.write_u8(tag);
                  // A negative zone_byte means that the type has no such byte; it is left out, not
                  // written as a value.
                  if (zone_byte >= 0) state.write_u8(static_cast<std::uint8_t>(zone_byte));
                  state.write_i128(static_cast<__int128>(values[row]) * factor);
                });
}

// Days are sign-extended to 64 bits, so day -1 becomes all ones. The byte 0 marks a count of days,
// the form encode_date64 also uses for whole days.
void encode_date32(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                   SipHash13* states) {
  const std::int32_t* values = column.data()->GetValues<std::int32_t>(1);
  for_each_cell(column, begin, end, states, [values](SipHash13& state, std::int64_t row) {
    state.write_u8(kTagDate);
    state.write_u8(0);
    state.write_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(values[row])));
  });
}

void encode_date64(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                   SipHash13* states) {
  const std::int64_t* values = column.data()->GetValues<std::int64_t>(1);
  for_each_cell(column, begin, end, states, [values](SipHash13& state, std::int64_t row) {
    const std::int64_t ms = values[row];
    state.write_u8(kTagDate);
    // 86'400'000 ms is written as day 1, exactly as date32 would write it. 90'000'000 ms is no
    // whole day, so it keeps its milliseconds under marker 1, which stops a count of milliseconds
    // from matching an equal count of days. Negative values work too: -86'400'000 gives day -1.
    if (ms % kMsPerDay == 0) {
      state.write_u8(0);
      state.write_u64(static_cast<std::uint64_t>(ms / kMsPerDay));
    } else {
      state.write_u8(1);
      state.write_u64(static_cast<std::uint64_t>(ms));
    }
  });
}

// The byte after the interval tag tells the three layouts apart: 0 for months, 1 for days with
// milliseconds, 2 for months, days and nanoseconds. Intervals of different layouts therefore never
// share a byte form.
void encode_month_intervals(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                            SipHash13* states) {
  const std::int32_t* values = column.data()->GetValues<std::int32_t>(1);
  for_each_cell(column, begin, end, states, [values](SipHash13& state, std::int64_t row) {
    state.write_u8(kTagInterval);
    state.write_u8(0);
    state.write_u32(static_cast<std::uint32_t>(values[row]));
  });
}

// The fields are hashed as stored, with no carrying between them: 1 day and 86'400'000
// milliseconds give different bytes.
void encode_day_time_intervals(const arrow::Array& column, std::int64_t begin, std::int64_t end,
                               SipHash13* states) {
  const auto* values = column.data()->GetValues<arrow::DayTimeIntervalType::DayMilliseconds>(1);
  for_each_cell(column, begin, end, states, [values](SipHash13& state, std::int64_t row) {
    state.write_u8(kTagInterval);
    state.write_u8(1);
    state.write_u32(static_cast<std::uint32_t>(values[row].days));
    state.write_u32(static_cast<std::uint32_t>(values[row].milliseconds));
  });
}

// Months, days and nanoseconds stay separate here as well, since a month has no fixed number of
// days.
void encode_month_day_nano_intervals(const arrow::Array& column, std::int64_t begin,
                                     std::int64_t end, SipHash13* states) {
  const auto* values = column.data()->GetValues<arrow::MonthDayNanoIntervalType::MonthDayNanos>(1);
  for_each_cell(column, begin, end, states, [values](SipHash13& state, std::int64_t row) {
    state.write_u8(kTagInterval);
    state.write_u8(2);
    state.write_u32(static_cast<std::uint32_t>(values[row].months));
    state.write_u32(static_cast<std::uint32_t>(values[row].days));
    state.write_u64(static_cast<std::uint64_t>(values[row].nanoseconds));
  });
}

// Builds the error from the column's name and its displayed type; it touches no state.
TableStatus unhashable(const arrow::Array& column, std::string_view name) {
  return telva_base::fail(
      TableDiffError::unhashable_column(std::string(name), common::type_display(*column.type())));
}

}  // namespace

// Peels dictionary and extension layers in any nesting order until neither is left. The result
// refers into the tree that `type` owns, so it must not outlive `type`.
const arrow::DataType& unwrapped_type(const arrow::DataType& type) {
  const arrow::DataType* t = &type;
  while (true) {
    if (t->id() == Type::DICTIONARY) {
      t = static_cast<const arrow::DictionaryType&>(*t).value_type().get();
    } else if (t->id() == Type::EXTENSION) {
      t = static_cast<const arrow::ExtensionType&>(*t).storage_type().get();
    } else {
      return *t;
    }
  }
}

// Must agree with the switch in encode_cells: a type accepted here but not handled there would
// fail only once rows are being hashed. Dictionaries are judged by their value type, although
// encode_cells itself takes them only after decoding.
bool is_hashable(const arrow::DataType& type) {
  const arrow::DataType& t = unwrapped_type(type);
  switch (t.id()) {
    case Type::NA:
    case Type::BOOL:
    case Type::INT8:
    case Type::INT16:
    case Type::INT32:
    case Type::INT64:
    case Type::UINT8:
    case Type::UINT16:
    case Type::UINT32:
    case Type::UINT64:
    case Type::HALF_FLOAT:
    case Type::FLOAT:
    case Type::DOUBLE:
    case Type::TIMESTAMP:
    case Type::DATE32:
    case Type::DATE64:
    case Type::DURATION:
    case Type::INTERVAL_MONTHS:
    case Type::INTERVAL_DAY_TIME:
    case Type::INTERVAL_MONTH_DAY_NANO:
    case Type::BINARY:
    case Type::LARGE_BINARY:
    case Type::BINARY_VIEW:
    case Type::STRING:
    case Type::LARGE_STRING:
    case Type::STRING_VIEW:
    case Type::DECIMAL32:
    case Type::DECIMAL64:
    case Type::DECIMAL128:
    case Type::DECIMAL256:
      return true;
    case Type::FIXED_SIZE_BINARY:
      // encode_fixed_size_binary converts the width to an unsigned size, where a negative one
      // would become an enormous length.
      return static_cast<const arrow::FixedSizeBinaryType&>(t).byte_width() >= 0;
    case Type::TIME32: {
      const auto unit = static_cast<const arrow::Time32Type&>(t).unit();
      // Only these two units are valid for a 32-bit time; encode_cells treats the others as
      // unreachable, so they have to be turned away here.
      return unit == arrow::TimeUnit::SECOND || unit == arrow::TimeUnit::MILLI;
    }
    case Type::TIME64: {
      const auto unit = static_cast<const arrow::Time64Type&>(t).unit();
      return unit == arrow::TimeUnit::MICRO || unit == arrow::TimeUnit::NANO;
    }
    default:
      return false;
  }
}

// Looks at the storage type's outermost id alone. False does not imply hashable: RUN_END_ENCODED,
// for one, is listed neither here nor in is_hashable.
bool is_nested_column_type(const arrow::DataType& type) {
  switch (common::storage_type_of(type).id()) {
    case Type::LIST:
    case Type::LIST_VIEW:
    case Type::FIXED_SIZE_LIST:
    case Type::LARGE_LIST:
    case Type::LARGE_LIST_VIEW:
    case Type::STRUCT:
    case Type::SPARSE_UNION:
    case Type::DENSE_UNION:
    case Type::MAP:
      return true;
    default:
      return false;
  }
}

// `states` must hold end - begin entries, and each is advanced by exactly one cell, so calling
// this column after column builds up whole rows. An empty range writes nothing. The one error, an
// unhashable type, is returned before any state changes.
TableStatus encode_cells(const arrow::Array& column, std::string_view name, std::int64_t begin,
                         std::int64_t end, SipHash13* states) {
  TELVA_DCHECK(begin >= 0 && begin <= end && end <= column.length(), "cell range in the column");
  switch (column.type_id()) {
    case Type::NA:
      // A Null-typed array has no validity bitmap to read although all its cells are null, so it
      // cannot go through for_each_cell.
      for (std::int64_t row = begin; row < end; ++row) states[row - begin].write_u8(kTagNull);
      return {};
    case Type::BOOL: {
      const auto& typed = static_cast<const arrow::BooleanArray&>(column);
      for_each_cell(column, begin, end, states, [&typed](SipHash13& state, std::int64_t row) {
        // Booleans are bit-packed, so the value is read through the array class, which applies the
        // slice offset. True hashes like the integer 1 and false like 0.
        write_int(state, typed.Value(row) ? 1 : 0);
      });
      return {};
    }
    case Type::INT8:
      encode_integers<std::int8_t>(column, begin, end, states);
      return {};
    case Type::INT16:
      encode_integers<std::int16_t>(column, begin, end, states);
      return {};
    case Type::INT32:
      encode_integers<std::int32_t>(column, begin, end, states);
      return {};
    case Type::INT64:
      encode_integers<std::int64_t>(column, begin, end, states);
      return {};
    case Type::UINT8:
      encode_integers<std::uint8_t>(column, begin, end, states);
      return {};
    case Type::UINT16:
      encode_integers<std::uint16_t>(column, begin, end, states);
      return {};
    case Type::UINT32:
      encode_integers<std::uint32_t>(column, begin, end, states);
      return {};
    case Type::UINT64:
      encode_integers<std::uint64_t>(column, begin, end, states);
      return {};
    case Type::HALF_FLOAT:
      encode_half_floats(column, begin, end, states);
      return {};
    case Type::FLOAT:
      encode_floats<float>(column, begin, end, states);
      return {};
    case Type::DOUBLE:
      encode_floats<double>(column, begin, end, states);
      return {};
    case Type::DECIMAL32:
      encode_decimals<std::int32_t>(column, begin, end, states);
      return {};
    case Type::DECIMAL64:
      encode_decimals<std::int64_t>(column, begin, end, states);
      return {};
    case Type::DECIMAL128:
      encode_decimal128(column, begin, end, states);
      return {};
    case Type::DECIMAL256:
      encode_decimal256(column, begin, end, states);
      return {};
    case Type::STRING:
      encode_byte_strings<arrow::StringArray>(column, kTagUtf8, begin, end, states);
      return {};
    case Type::LARGE_STRING:
      encode_byte_strings<arrow::LargeStringArray>(column, kTagUtf8, begin, end, states);
      return {};
    case Type::STRING_VIEW:
      encode_byte_strings<arrow::StringViewArray>(column, kTagUtf8, begin, end, states);
      return {};
    case Type::BINARY:
      encode_byte_strings<arrow::BinaryArray>(column, kTagBinary, begin, end, states);
      return {};
    case Type::LARGE_BINARY:
      encode_byte_strings<arrow::LargeBinaryArray>(column, kTagBinary, begin, end, states);
      return {};
    case Type::BINARY_VIEW:
      encode_byte_strings<arrow::BinaryViewArray>(column, kTagBinary, begin, end, states);
      return {};
    case Type::FIXED_SIZE_BINARY:
      encode_fixed_size_binary(column, begin, end, states);
      return {};
    case Type::TIMESTAMP: {
      const auto& type = static_cast<const arrow::TimestampType&>(*column.type());
      // The zone byte records whether a zone is set, not which one: the same instant hashes alike
      // under two named zones, but differently from a timestamp without a zone.
      encode_scaled<std::int64_t>(column, begin, end, states, kTagTimestamp,
                                  common::nanos_per_unit(type.unit()),
                                  type.timezone().empty() ? 0 : 1);
      return {};
    }
    case Type::DATE32:
      encode_date32(column, begin, end, states);
      return {};
    case Type::DATE64:
      encode_date64(column, begin, end, states);
      return {};
    case Type::TIME32: {
      const auto unit = static_cast<const arrow::Time32Type&>(*column.type()).unit();
      if (unit != arrow::TimeUnit::SECOND && unit != arrow::TimeUnit::MILLI) {
        TELVA_UNREACHABLE("is_hashable refuses this Time32 unit before any row is read");
      }
      encode_scaled<std::int32_t>(column, begin, end, states, kTagTime,
                                  common::nanos_per_unit(unit), -1);
      return {};
    }
    case Type::TIME64: {
      const auto unit = static_cast<const arrow::Time64Type&>(*column.type()).unit();
      if (unit != arrow::TimeUnit::MICRO && unit != arrow::TimeUnit::NANO) {
        TELVA_UNREACHABLE("is_hashable refuses this Time64 unit before any row is read");
      }
      encode_scaled<std::int64_t>(column, begin, end, states, kTagTime,
                                  common::nanos_per_unit(unit), -1);
      return {};
    }
    case Type::DURATION: {
      const auto unit = static_cast<const arrow::DurationType&>(*column.type()).unit();
      encode_scaled<std::int64_t>(column, begin, end, states, kTagDuration,
                                  common::nanos_per_unit(unit), -1);
      return {};
    }
    case Type::INTERVAL_MONTHS:
      encode_month_intervals(column, begin, end, states);
      return {};
    case Type::INTERVAL_DAY_TIME:
      encode_day_time_intervals(column, begin, end, states);
      return {};
    case Type::INTERVAL_MONTH_DAY_NANO:
      encode_month_day_nano_intervals(column, begin, end, states);
      return {};
    case Type::EXTENSION: {
      // Hashed as its storage. The storage carries the extension array's own validity.
      const auto& storage = *static_cast<const arrow::ExtensionArray&>(column).storage();
      // Recursion also handles an extension stored as another extension. A dictionary as storage
      // ends in the default case, so such columns must go through decoded() first.
      return encode_cells(storage, name, begin, end, states);
    }
    default:
      // Reached by nested types and by dictionary arrays that were not decoded.
      return unhashable(column, name);
  }
}

// A range of one row, so the hasher's single state serves as the whole array of states. The state
// is left open, and the caller can feed more cells before finishing.
TableStatus hash_cell(CellHasher& hasher, const arrow::Array& column, std::string_view name,
                      std::int64_t row) {
  TELVA_CHECK(row >= 0 && row < column.length(), "cell row inside its column");
  return encode_cells(column, name, row, row + 1, &hasher.state());
}

// Hashes one cell by itself. The domain byte has to go in before the cell, and an unhashable type
// returns the error in place of a hash.
TableResult<u128> cell_hash(const RowHasher& hasher, const arrow::Array& column, std::int64_t row) {
  CellHasher cell = hasher.start();
  cell.write_u8(kCellDomain);
  TELVA_RETURN_NOT_OK(hash_cell(cell, column, "", row));
  return cell.finish();
}

}  // namespace telva_arrow::hashing
