// The records of the key passes: the hashes of one row, and one side's key-pass input and output.
// PeekedSide owns a reader and is moved, never shared.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "telva_arrow/common/mapped_array.hpp"
#include "telva_arrow/common/u128.hpp"

namespace telva_arrow::key_pass {

// The key hash and row hash of one row.
struct KeyRowHash {
  u128 key_hash = 0;
  u128 row_hash = 0;
  friend bool operator==(const KeyRowHash&, const KeyRowHash&) = default;
};

// One side's single-threaded key pass.
struct SidePass {
  // One per row, in input order; rows whose key holds a null component included. A mapped array:
  // it grows without copying and is sorted where it lies, so the pairs are written once.
  common::MappedArray<KeyRowHash> pairs;
  // Key hashes of the rows whose key holds a null component.
  std::unordered_set<u128, U128Hash> null_keys;
};

// One side's bounded read-ahead.
struct PeekedSide {
  // The batches read so far, in input order (possibly none).
  std::vector<std::shared_ptr<arrow::RecordBatch>> prefix;
  // The side's reader, positioned right after the prefix.
  std::unique_ptr<arrow::RecordBatchReader> reader;
  // The reader reported its end before either read-ahead limit was passed.
  bool ended = false;
};

}  // namespace telva_arrow::key_pass
