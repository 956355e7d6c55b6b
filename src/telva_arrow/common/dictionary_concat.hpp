// Concatenating chunks of a column whose dictionaries may hold a null entry or floats.
//
// A dictionary may hold a null entry (pyarrow's `dictionary_encode(null_encoding="encode")` makes
// one; a float dictionary may hold NaN and null), and a valid index may point at it. Arrow C++'s
// Concatenate keeps the first chunk's dictionary only where every chunk's dictionary equals it by
// value, and otherwise unifies them with its DictionaryUnifier, which refuses a dictionary holding
// a null ("Cannot yet unify dictionaries with nulls"). A float dictionary holding NaN never equals
// itself, so even two slices of one batch sharing it are unified. Members and the cell diff's
// changed rows gather rows of many batches, and many 65,536-row slices of one batch, into one:
// without this, the same rows diffed in one small batch would pass and in two would be refused.
//
// Both of Arrow's steps also take floats by value: a chunk whose dictionary holds -0.0 where the
// first chunk's holds 0.0 would read 0.0, and the unifier makes one entry of NaNs with different
// payloads. Dictionaries of floats are therefore joined here too, compared and unified bit for
// bit (bit_form.hpp).
//
// Every concatenation here also cuts each chunk holding a union to its window first
// (union_window.hpp), since Arrow copies a dense union's children whole for every chunk, and goes
// through the storage form of the chunks' type (type_tree.hpp), since Arrow copies a run-end
// encoded array through a builder and has none for extension types.
#pragma once

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <memory>

#include "telva_arrow/common/error.hpp"

namespace telva_arrow::common {

// One array holding the rows of `chunks` (at least two, all of one type) in order, with exactly
// their type, every value read bit for bit as its chunk reads it. Where no dictionary of any
// chunk, at any depth and under extension types too, holds a null entry or floats, this is
// Arrow's Concatenate. Otherwise every dictionary of the type is settled on its own: chunks that
// share one dictionary object keep it and only their indices are joined, so rows read from slices
// of one batch keep that batch's dictionary and indices exactly; so do chunks whose dictionaries
// are equal bit for bit. Chunks with different dictionaries get them unified as Arrow does, but
// over the bits of their values, their null entries left out of the unification and stood for by
// one null entry at the end of the unified dictionary, so that an index valid in the input stays
// valid and still reads as null. A unified dictionary that no longer fits the index type is
// refused as Arrow refuses it.
TableResult<std::shared_ptr<arrow::Array>> concatenate(const arrow::ArrayVector& chunks);

// A copy of `array` in buffers of its own at offset 0, of the rows it holds only: Arrow's
// concatenation of the array alone, after the cut to its window where it holds a union. Arrow's
// own status, for the spool's writer and the members' last copy; its dictionaries are kept.
arrow::Result<std::shared_ptr<arrow::Array>> compacted(const std::shared_ptr<arrow::Array>& array);

}  // namespace telva_arrow::common
