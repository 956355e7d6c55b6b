// The canonical byte encoding of one cell, which every key, row and cell hash is made of.
//
// Each cell is a tag byte and a payload (integers little-endian two's complement):
//   0x00 null (a Null-typed column, or a null cell)
//   0x01 i128: Boolean, every integer type, and floats that are whole with magnitude <= 2^53
//   0x02 f64 bits: other floats (Float16/Float32 widened exactly); every NaN as 0x7FF8000000000000
//   0x03 i256 unscaled value, i32 scale: decimals with trailing zeros divided out (0 has scale 0)
//   0x04 u64 length, bytes: Utf8, LargeUtf8, Utf8View
//   0x05 u64 length, bytes: Binary, LargeBinary, BinaryView, FixedSizeBinary
//   0x06 u8 has-zone, i128 nanoseconds: Timestamp
//   0x07 u8 0, i64 days: Date32 and whole-day Date64; u8 1, i64 milliseconds: other Date64
//   0x08 i128 nanoseconds since midnight: Time32, Time64
//   0x09 i128 nanoseconds: Duration
//   0x0A u8 unit, raw fields: Interval (YearMonth 0: i32; DayTime 1: i32, i32;
//        MonthDayNano 2: i32, i32, i64)
// Units are scaled to nanoseconds exactly in 128 bits. Extension arrays are encoded as their
// storage. The column name never enters the hash.
//
// Batches reaching these functions have passed full validation where they entered the engine
// (see batch_validation.hpp): the loops below read offsets and views without bounds checks.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"
#include "telva_arrow/hashing/siphash.hpp"

namespace telva_arrow::hashing {

// The type a column's values have once dictionary and extension wrapping, at any depth, is removed.
const arrow::DataType& unwrapped_type(const arrow::DataType& type);

// Whether the canonical encoding can express a type, after removing dictionary (and extension)
// wrapping: Null, Boolean, integers, floats, decimals, the string and binary types, Timestamp,
// Date32/64, Time32 (s, ms), Time64 (us, ns), Duration and Interval.
bool is_hashable(const arrow::DataType& type);

// Whether a column's own type is nested (a list-like, struct, union or map; an extension counts
// as its storage). Nested value columns are skipped rather than refused.
bool is_nested_column_type(const arrow::DataType& type);

// Feeds cells begin..end of `column` (decoded: no dictionary) into states[0..end-begin), the
// cell at row begin + i into states[i]. Type dispatch happens once per call; the loop over the
// rows is typed. An unencodable type is `UnhashableColumn` naming `name`.
TableStatus encode_cells(const arrow::Array& column, std::string_view name, std::int64_t begin,
                         std::int64_t end, SipHash13* states);

// Feeds the tag and payload of one cell into `hasher`.
TableStatus hash_cell(CellHasher& hasher, const arrow::Array& column, std::string_view name,
                      std::int64_t row);

// The cell hash: domain byte 0x03, then the cell's encoding. Its callers only pass decoded
// columns that the plan's column resolution accepted (`plan::reject_unhashable_columns`).
TableResult<u128> cell_hash(const RowHasher& hasher, const arrow::Array& column, std::int64_t row);

}  // namespace telva_arrow::hashing
