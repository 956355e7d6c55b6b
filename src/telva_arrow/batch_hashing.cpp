/*
 * Hashes the rows of Arrow record batches, giving each row a key hash and, where asked, a hash of
 * its value columns. Columns are picked by position and decoded to plain arrays first, so
 * dictionary and extension wrappers do not reach the cell encoder. The cells then go column by
 * column into one SipHash13 state per row, a chunk of rows at a time, and finishing the state
 * yields the hash. States start from the hasher's two keys and a domain byte. The same decoding
 * also serves to join one column across several batches.
 */
#include "telva_arrow/batch_hashing.hpp"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>

#include <algorithm>

#include "telva_arrow/cell_encoding.hpp"
#include "telva_arrow/compute_init.hpp"
#include "telva_core/check.hpp"

namespace telva_arrow::row_diff {
namespace {

// Rows hashed together: the per-row states of one chunk (48 bytes each, twice for key and row
// hashes) stay in the core's cache while every column passes over them.
constexpr std::int64_t CHUNK_ROWS = 1024;

using Columns = std::vector<std::shared_ptr<arrow::Array>>;

// Feeds rows begin..end of every column into `states`, each state already holding its domain
// byte.
TableStatus feed_columns(const Columns& columns, const std::vector<std::string>& names,
                         std::int64_t begin, std::int64_t end, SipHash13* states) {
  // Columns and names are paired by index, and whatever the longer list has beyond the shorter one
  // is left out of the hash.
  const std::size_t n = std::min(columns.size(), names.size());
  // The order of columns is part of the hash, since each state takes column 0 first, then column
  // 1. Hashes can be compared only if both sides list their columns in the same order.
  for (std::size_t c = 0; c < n; ++c) {
    TELVA_RETURN_NOT_OK(encode_cells(*columns[c], names[c], begin, end, states));
  }
  return {};
}

// Prepares one state with the keys and the domain byte and copies it to every row. It must run
// before each chunk, because the state buffers are reused and still hold the previous chunk's
// cells. The domain byte gives key and row hashes different starting points even over identical
// cells.
void start_states(const RowHasher& hasher, std::uint8_t domain, std::int64_t rows,
                  SipHash13* states) {
  SipHash13 start(hasher.k0, hasher.k1);
  start.write_u8(domain);
  std::fill(states, states + rows, start);
}

}  // namespace

// Peels one wrapper per turn until a plain array is left: an extension over a dictionary of
// strings becomes the dictionary, then the strings. A column without a wrapper comes back as the
// same array, not a copy. Only the outermost type is looked at, so a dictionary inside a list
// stays as it is.
TableResult<std::shared_ptr<arrow::Array>> decoded(const std::shared_ptr<arrow::Array>& column) {
  std::shared_ptr<arrow::Array> current = column;
  while (true) {
    if (current->type_id() == arrow::Type::DICTIONARY) {
      // Gathering the dictionary by the indices is what the cast to the value type does; it also
      // serves dictionaries of extension values, which the cast kernels refuse.
      TELVA_ARROW_RETURN_NOT_OK(ensure_compute_initialized());
      const auto& dict = static_cast<const arrow::DictionaryArray&>(*current);
      std::shared_ptr<arrow::Array> values = dict.dictionary();
      // Arrow C++ 26 has no take kernel for view types: gather from the same values with large
      // offsets instead, which encode, compare and render exactly like the views.
      const auto value_id = values->type_id();
      if (value_id == arrow::Type::STRING_VIEW || value_id == arrow::Type::BINARY_VIEW) {
        const auto wide =
            value_id == arrow::Type::STRING_VIEW ? arrow::large_utf8() : arrow::large_binary();
        TELVA_ARROW_ASSIGN_OR_RETURN(
            values, arrow::compute::Cast(*values, wide, arrow::compute::CastOptions::Safe(),
                                         serial_exec_context()));
      }
      // A row comes out null if its index is null or if the index points at a null dictionary
      // entry. The second case does not show in the dictionary array's own null count, so null
      // checks have to use the decoded column.
      TELVA_ARROW_ASSIGN_OR_RETURN(
          current,
          arrow::compute::Take(*values, *dict.indices(), arrow::compute::TakeOptions::Defaults(),
                               serial_exec_context()));
    } else if (current->type_id() == arrow::Type::EXTENSION) {
      current = static_cast<const arrow::ExtensionArray&>(*current).storage();
    } else {
      return current;
    }
  }
}

// The result follows the order of positions, not that of the batch: positions 2 and 0 give column
// 2 first.
TableResult<std::vector<std::shared_ptr<arrow::Array>>> prepared_columns(
    const Columns& columns, const std::vector<std::size_t>& positions) {
  Columns prepared;
  prepared.reserve(positions.size());
  for (std::size_t position : positions) {
    TELVA_CHECK(position < columns.size(), "column position inside the batch");
    TELVA_ASSIGN_OR_RETURN(auto column, decoded(columns[position]));
    prepared.push_back(std::move(column));
  }
  return prepared;
}

// Returns one entry per row, in batch order, and an empty vector for a batch without rows. The row
// hash covers the value columns only, so it says nothing about the key.
TableResult<std::vector<RowTriple>> hash_batch_row_pairs(const arrow::RecordBatch& batch,
                                                         const SideColumns& columns,
                                                         const std::vector<std::string>& key,
                                                         const std::vector<std::string>& values,
                                                         const RowHasher& hasher) {
  TELVA_ASSIGN_OR_RETURN(const Columns key_columns,
                         prepared_columns(batch.columns(), columns.key_positions));
  TELVA_ASSIGN_OR_RETURN(const Columns value_columns,
                         prepared_columns(batch.columns(), columns.value_positions));
  const std::int64_t rows = batch.num_rows();
  std::vector<RowTriple> triples(static_cast<std::size_t>(rows));
  // A small batch needs only as many states as it has rows; a larger one reuses the same 1024 for
  // each chunk.
  const std::int64_t chunk = std::min(rows, CHUNK_ROWS);
  std::vector<SipHash13> key_states(static_cast<std::size_t>(chunk));
  std::vector<SipHash13> row_states(static_cast<std::size_t>(chunk));
  const std::size_t key_cells = std::min(key_columns.size(), key.size());

  // With 2500 rows the chunks are 0 to 1024, 1024 to 2048 and 2048 to 2500, the last with n = 452.
  for (std::int64_t begin = 0; begin < rows; begin += CHUNK_ROWS) {
    const std::int64_t end = std::min(rows, begin + CHUNK_ROWS);
    const std::int64_t n = end - begin;
    start_states(hasher, KEY_DOMAIN, n, key_states.data());
    TELVA_RETURN_NOT_OK(feed_columns(key_columns, key, begin, end, key_states.data()));
    start_states(hasher, ROW_DOMAIN, n, row_states.data());
    TELVA_RETURN_NOT_OK(feed_columns(value_columns, values, begin, end, row_states.data()));
    // States and out are indexed within the chunk, while column cells are indexed within the
    // batch: row 2050 is entry 2 of the chunk that begins at 2048.
    RowTriple* out = triples.data() + begin;
    for (std::int64_t i = 0; i < n; ++i) {
      out[i].key_hash = key_states[i].finish();
      out[i].row_hash = row_states[i].finish();
    }
    // One null cell in any of these key columns is enough to mark the row, and a later column does
    // not clear the mark.
    for (std::size_t c = 0; c < key_cells; ++c) {
      const arrow::Array& column = *key_columns[c];
      // Columns of the null type are passed over, so their cells do not set the flag. A null count
      // of zero saves walking the rows.
      if (column.type_id() == arrow::Type::NA || column.null_count() == 0) continue;
      for (std::int64_t row = begin; row < end; ++row) {
        if (column.IsNull(row)) out[row - begin].key_has_null = true;
      }
    }
  }
  return triples;
}

// Goes through the same decoding, domain byte and feeding as the key half of hash_batch_row_pairs,
// so the same columns, names and hasher give the same key hashes. A change to one must be made in
// the other, or keys hashed by the two will no longer match.
TableResult<std::vector<u128>> hash_batch_keys(const arrow::RecordBatch& batch,
                                               const std::vector<std::size_t>& key_positions,
                                               const std::vector<std::string>& key,
                                               const RowHasher& hasher) {
  TELVA_ASSIGN_OR_RETURN(const Columns key_columns,
                         prepared_columns(batch.columns(), key_positions));
  const std::int64_t rows = batch.num_rows();
  std::vector<u128> hashes(static_cast<std::size_t>(rows));
  std::vector<SipHash13> states(static_cast<std::size_t>(std::min(rows, CHUNK_ROWS)));
  for (std::int64_t begin = 0; begin < rows; begin += CHUNK_ROWS) {
    const std::int64_t end = std::min(rows, begin + CHUNK_ROWS);
    start_states(hasher, KEY_DOMAIN, end - begin, states.data());
    TELVA_RETURN_NOT_OK(feed_columns(key_columns, key, begin, end, states.data()));
    for (std::int64_t row = begin; row < end; ++row) hashes[row] = states[row - begin].finish();
  }
  return hashes;
}

// Decoding comes before joining because each batch may bring its own dictionary, where the same
// index stands for another value. At least one batch is needed: Arrow's Concatenate returns an
// error for an empty list.
TableResult<std::shared_ptr<arrow::Array>> concat_decoded_column(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, std::size_t column_index) {
  Columns parts;
  parts.reserve(batches.size());
  for (const auto& batch : batches) {
    TELVA_CHECK(column_index < static_cast<std::size_t>(batch->num_columns()),
                "column index inside every batch");
    TELVA_ASSIGN_OR_RETURN(auto column, decoded(batch->column(static_cast<int>(column_index))));
    parts.push_back(std::move(column));
  }
  TELVA_ARROW_ASSIGN_OR_RETURN(auto joined, arrow::Concatenate(parts));
  return joined;
}

}  // namespace telva_arrow::row_diff
