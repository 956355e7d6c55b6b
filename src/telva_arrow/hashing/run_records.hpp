// The records the driver builds once per diff and hands to the passes: which columns are keys and
// compared values on each side, the run's hash key and thread count, and one side's key-pass input
// and output. All but PeekedSide are immutable once built and read concurrently by pool threads;
// PeekedSide owns a reader and is moved, never shared.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "telva_arrow/base/u128.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"

namespace telva_arrow::hashing {

// One side's column positions (zero-based indexes into that side's schema).
struct SideColumns {
  // One per key name, in key order.
  std::vector<std::size_t> key_positions;
  // One per compared value column, in the order of the value-column list (sorted by name).
  std::vector<std::size_t> value_positions;
};

// What the key passes share.
struct RowDiffContext {
  std::vector<std::string> key;            // in the options' order
  std::vector<std::string> value_columns;  // sorted by name
  RowHasher hasher;
  std::uint64_t threads = 1;
};

// What the row-member builders share.
struct MemberContext {
  SideColumns left_columns;
  SideColumns right_columns;
  std::vector<std::string> key;
  RowHasher hasher;
  // The "duplicate_keys" member's schema and the key columns' types, made together.
  std::shared_ptr<arrow::Schema> dup_key_schema;
  std::vector<std::shared_ptr<arrow::DataType>> key_types;
};

// What the cell diffs share.
struct CellDiffContext {
  std::shared_ptr<arrow::Schema> left_schema;
  std::shared_ptr<arrow::Schema> right_schema;
  std::vector<std::string> key;
  SideColumns left_columns;
  SideColumns right_columns;
  std::vector<std::string> value_columns;
  RowHasher hasher;
  std::vector<std::shared_ptr<arrow::DataType>> key_types;
  // 1 on the sequential member path, the options' count on the partitioned one.
  std::uint64_t threads = 1;
};

// The key hash and row hash of one row.
struct KeyRowHash {
  u128 key_hash = 0;
  u128 row_hash = 0;
  friend bool operator==(const KeyRowHash&, const KeyRowHash&) = default;
};

// One side's single-threaded key pass.
struct SidePass {
  // One per row, in input order; rows whose key holds a null component included.
  std::vector<KeyRowHash> pairs;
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

}  // namespace telva_arrow::hashing
