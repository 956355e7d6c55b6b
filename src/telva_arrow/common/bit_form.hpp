// The bit form of a type: the same buffers, with every floating-point value read as the unsigned
// integer of its width.
//
// Arrow C++ compares and unifies floats by value: its `Equals` takes -0.0 for 0.0 (and, asked to,
// every NaN for every other), its `DictionaryUnifier` takes NaNs for one another where their hashes
// meet, and its concatenation and IPC writer decide by `Equals` whether batches share a
// dictionary. Two dictionaries that read differently would then be taken for one, and a member
// would show -0.0 as 0.0 or a NaN with another payload. In the bit form those steps see every bit.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

namespace telva_arrow::common {

// Whether `type` holds a floating-point type (Float16, Float32, Float64) at any depth: itself, a
// child, a dictionary's values or an extension type's storage.
bool holds_float(const arrow::DataType& type);

// `type` with UInt16, UInt32 and UInt64 in place of Float16, Float32 and Float64 at any depth, and
// the storage type's bit form in place of an extension type that holds one; the very same type
// when it holds none. An array of `type` reads as its bit form through `retyped` (type_tree.hpp).
std::shared_ptr<arrow::DataType> bit_form(const std::shared_ptr<arrow::DataType>& type);

// Whether `a` and `b` (of one type) read alike bit for bit: the same rows, null in the same rows,
// and every value the same in its bit form.
bool equal_bits(const arrow::Array& a, const arrow::Array& b);

}  // namespace telva_arrow::common
