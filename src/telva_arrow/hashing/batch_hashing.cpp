#include "telva_arrow/hashing/batch_hashing.hpp"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "telva_arrow/common/compute_init.hpp"
#include "telva_arrow/common/null_views.hpp"
#include "telva_arrow/hashing/cell_encoding.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::hashing {
namespace {

// Rows hashed together by the scalar states: the per-row states of one chunk (48 bytes each,
// twice for key and row hashes) stay in the core's cache while every column passes over them.
constexpr std::int64_t kScalarChunkRows = 1024;

using Columns = std::vector<std::shared_ptr<arrow::Array>>;

// A decoded column with the name its errors are worded with; made together, so that a column can
// never be hashed under another column's name or left out for want of one.
struct NamedColumn {
  std::shared_ptr<arrow::Array> array;
  std::string_view name;
};
using NamedColumns = std::vector<NamedColumn>;

// The decoded column at each position with the name beside it (one name per position).
TableResult<NamedColumns> named_columns(const Columns& columns,
                                        const std::vector<std::size_t>& positions,
                                        const std::vector<std::string>& names) {
  TELVA_CHECK(positions.size() == names.size(), "one column name per hashed column");
  TELVA_ASSIGN_OR_RETURN(Columns prepared, prepared_columns(columns, positions));
  NamedColumns named;
  named.reserve(prepared.size());
  for (std::size_t c = 0; c < prepared.size(); ++c) {
    named.push_back(NamedColumn{std::move(prepared[c]), names[c]});
  }
  return named;
}

// Feeds rows begin..end of every column into `states`, each state already holding its domain
// byte.
TableStatus feed_columns(const NamedColumns& columns, std::int64_t begin, std::int64_t end,
                         SipHash13* states) {
  for (const NamedColumn& column : columns) {
    TELVA_RETURN_NOT_OK(encode_cells(*column.array, column.name, begin, end, states));
  }
  return {};
}

void start_states(const RowHasher& hasher, std::uint8_t domain, std::int64_t rows,
                  SipHash13* states) {
  SipHash13 start(hasher.k0, hasher.k1);
  start.write_u8(domain);
  std::fill(states, states + rows, start);
}

// The hashes of chunks of rows over a fixed list of columns: the domain byte, then each row's
// cells of the columns in order. The scalar kernel keeps one
// `SipHash13` per row; a vector kernel keeps the states word by word (`lanes::LaneStates`) and
// feeds each column through its lane encoder, or, for a type without one, through the scalar
// encoder on a copy of the states. Either way each state consumes the same bytes, so the hashes
// and the errors (the first unencodable column, in column order) are the same on every kernel.
class ChunkHasher {
 public:
  ChunkHasher(const NamedColumns& columns, std::uint8_t domain, const RowHasher& hasher,
              lanes::HashKernel kernel)
      : columns_(columns), domain_(domain), hasher_(hasher) {
    if (kernel != lanes::HashKernel::Scalar) {
      ops_ = &lanes::kernel_ops(kernel);
      lane_columns_.reserve(columns.size());
      for (const NamedColumn& column : columns) {
        lane_columns_.push_back(lanes::lane_column(*column.array));
      }
    }
  }

  std::int64_t chunk_rows() const noexcept {
    return ops_ == nullptr ? kScalarChunkRows : lanes::kChunkRows;
  }

  // Hashes rows begin..end (at most chunk_rows() of them) and hands hash i to out(i, hash).
  template <class Out>
  TableStatus hash(std::int64_t begin, std::int64_t end, Out out) {
    const std::int64_t n = end - begin;
    if (ops_ == nullptr) {
      scalar_.resize(static_cast<std::size_t>(n));
      start_states(hasher_, domain_, n, scalar_.data());
      TELVA_RETURN_NOT_OK(feed_columns(columns_, begin, end, scalar_.data()));
      for (std::int64_t i = 0; i < n; ++i) out(i, scalar_[static_cast<std::size_t>(i)].finish());
      return {};
    }
    if (!lanes_) lanes_ = std::make_unique<Lanes>();
    lanes::LaneStates& states = lanes_->states;
    ops_->start(states, n, hasher_.k0, hasher_.k1, domain_);
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (lane_columns_[c]) {
        ops_->feed(*lane_columns_[c], begin, n, states);
      } else {
        TELVA_RETURN_NOT_OK(feed_scalar(c, begin, n, states));
      }
    }
    ops_->finish(states, n, lanes_->low, lanes_->high);
    for (std::int64_t i = 0; i < n; ++i) {
      out(i, (static_cast<u128>(lanes_->high[i]) << 64) | lanes_->low[i]);
    }
    return {};
  }

 private:
  struct Lanes {
    lanes::LaneStates states;
    std::uint64_t low[lanes::kChunkRows];
    std::uint64_t high[lanes::kChunkRows];
  };

  TableStatus feed_scalar(std::size_t c, std::int64_t begin, std::int64_t n,
                          lanes::LaneStates& states) {
    scalar_.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      scalar_[static_cast<std::size_t>(i)] =
          SipHash13::from_words({states.v0[i], states.v1[i], states.v2[i], states.v3[i],
                                 states.tail[i], states.length[i]});
    }
    TELVA_RETURN_NOT_OK(
        encode_cells(*columns_[c].array, columns_[c].name, begin, begin + n, scalar_.data()));
    for (std::int64_t i = 0; i < n; ++i) {
      const SipHash13::Words w = scalar_[static_cast<std::size_t>(i)].words();
      states.v0[i] = w.v0;
      states.v1[i] = w.v1;
      states.v2[i] = w.v2;
      states.v3[i] = w.v3;
      states.tail[i] = w.tail;
      states.length[i] = w.length;
    }
    return {};
  }

  const NamedColumns& columns_;
  std::uint8_t domain_;
  const RowHasher& hasher_;
  const lanes::KernelOps* ops_ = nullptr;
  std::vector<std::optional<lanes::LaneColumn>> lane_columns_;
  std::unique_ptr<Lanes> lanes_;
  std::vector<SipHash13> scalar_;
};

}  // namespace

TableResult<std::shared_ptr<arrow::Array>> decoded(const std::shared_ptr<arrow::Array>& column) {
  std::shared_ptr<arrow::Array> current = column;
  while (true) {
    if (current->type_id() == arrow::Type::DICTIONARY) {
      // Gathering the dictionary by the indices is what the cast to the value type does; it also
      // serves dictionaries of extension values, which the cast kernels refuse.
      TELVA_RETURN_NOT_OK(common::ensure_compute_initialized());
      const auto& dict = static_cast<const arrow::DictionaryArray&>(*current);
      std::shared_ptr<arrow::Array> values = dict.dictionary();
      // Arrow C++ 26 has no take kernel for view types: gather from the same values with large
      // offsets instead, which encode, compare and render exactly like the views.
      const auto value_id = values->type_id();
      if (value_id == arrow::Type::STRING_VIEW || value_id == arrow::Type::BINARY_VIEW) {
        const auto wide =
            value_id == arrow::Type::STRING_VIEW ? arrow::large_utf8() : arrow::large_binary();
        TELVA_ASSIGN_OR_RETURN(values, from_arrow(common::cast_from_views(values, wide)));
      }
      TELVA_ASSIGN_OR_RETURN(
          current, from_arrow(arrow::compute::Take(*values, *dict.indices(),
                                                   arrow::compute::TakeOptions::Defaults(),
                                                   common::serial_exec_context())));
    } else if (current->type_id() == arrow::Type::EXTENSION) {
      current = static_cast<const arrow::ExtensionArray&>(*current).storage();
    } else {
      return current;
    }
  }
}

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

TableResult<std::vector<RowTriple>> hash_batch_row_pairs(const arrow::RecordBatch& batch,
                                                         const SideColumns& columns,
                                                         const std::vector<std::string>& key,
                                                         const std::vector<std::string>& values,
                                                         const RowHasher& hasher) {
  return hash_batch_row_pairs(batch, columns, key, values, hasher, lanes::best_kernel());
}

namespace {

TableStatus hash_row_pairs(const arrow::RecordBatch& batch, const SideColumns& columns,
                           const std::vector<std::string>& key,
                           const std::vector<std::string>& values, const RowHasher& hasher,
                           lanes::HashKernel kernel, std::vector<RowTriple>& triples) {
  TELVA_ASSIGN_OR_RETURN(const NamedColumns key_columns,
                         named_columns(batch.columns(), columns.key_positions, key));
  TELVA_ASSIGN_OR_RETURN(const NamedColumns value_columns,
                         named_columns(batch.columns(), columns.value_positions, values));
  const std::int64_t rows = batch.num_rows();
  triples.resize(static_cast<std::size_t>(rows));
  ChunkHasher key_hasher(key_columns, kKeyDomain, hasher, kernel);
  ChunkHasher row_hasher(value_columns, kRowDomain, hasher, kernel);
  const std::int64_t chunk = key_hasher.chunk_rows();

  for (std::int64_t begin = 0; begin < rows; begin += chunk) {
    const std::int64_t end = std::min(rows, begin + chunk);
    RowTriple* out = triples.data() + begin;
    TELVA_RETURN_NOT_OK(
        key_hasher.hash(begin, end, [out](std::int64_t i, u128 h) { out[i].key_hash = h; }));
    TELVA_RETURN_NOT_OK(
        row_hasher.hash(begin, end, [out](std::int64_t i, u128 h) { out[i].row_hash = h; }));
    // A reused buffer holds the flags of an earlier batch.
    for (std::int64_t row = begin; row < end; ++row) out[row - begin].key_has_null = false;
    for (const NamedColumn& key_column : key_columns) {
      const arrow::Array& column = *key_column.array;
      if (column.type_id() == arrow::Type::NA || column.null_count() == 0) continue;
      for (std::int64_t row = begin; row < end; ++row) {
        if (column.IsNull(row)) out[row - begin].key_has_null = true;
      }
    }
  }
  return {};
}

}  // namespace

TableResult<std::vector<RowTriple>> hash_batch_row_pairs(const arrow::RecordBatch& batch,
                                                         const SideColumns& columns,
                                                         const std::vector<std::string>& key,
                                                         const std::vector<std::string>& values,
                                                         const RowHasher& hasher,
                                                         lanes::HashKernel kernel) {
  std::vector<RowTriple> triples;
  TELVA_RETURN_NOT_OK(hash_row_pairs(batch, columns, key, values, hasher, kernel, triples));
  return triples;
}

TableStatus hash_batch_row_pairs_into(const arrow::RecordBatch& batch, const SideColumns& columns,
                                      const std::vector<std::string>& key,
                                      const std::vector<std::string>& values,
                                      const RowHasher& hasher, std::vector<RowTriple>& out) {
  return hash_row_pairs(batch, columns, key, values, hasher, lanes::best_kernel(), out);
}

TableResult<std::vector<u128>> hash_batch_keys(const arrow::RecordBatch& batch,
                                               const std::vector<std::size_t>& key_positions,
                                               const std::vector<std::string>& key,
                                               const RowHasher& hasher) {
  return hash_batch_keys(batch, key_positions, key, hasher, lanes::best_kernel());
}

TableResult<std::vector<u128>> hash_batch_keys(const arrow::RecordBatch& batch,
                                               const std::vector<std::size_t>& key_positions,
                                               const std::vector<std::string>& key,
                                               const RowHasher& hasher, lanes::HashKernel kernel) {
  TELVA_ASSIGN_OR_RETURN(const NamedColumns key_columns,
                         named_columns(batch.columns(), key_positions, key));
  const std::int64_t rows = batch.num_rows();
  std::vector<u128> hashes(static_cast<std::size_t>(rows));
  ChunkHasher key_hasher(key_columns, kKeyDomain, hasher, kernel);
  const std::int64_t chunk = key_hasher.chunk_rows();
  for (std::int64_t begin = 0; begin < rows; begin += chunk) {
    const std::int64_t end = std::min(rows, begin + chunk);
    u128* out = hashes.data() + begin;
    TELVA_RETURN_NOT_OK(key_hasher.hash(begin, end, [out](std::int64_t i, u128 h) { out[i] = h; }));
  }
  return hashes;
}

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
  TELVA_ASSIGN_OR_RETURN(auto joined, from_arrow(arrow::Concatenate(parts)));
  return joined;
}

}  // namespace telva_arrow::hashing
