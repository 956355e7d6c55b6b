/*
 * Hashes and classifies both inputs on the calling thread, or hands them to hash_parallel when a
 * read-ahead stops at a limit. A side travels as the batches already read plus its reader
 * positioned behind them; hashing takes those batches first and then drains the reader, so each
 * row is hashed once. The left input is opened first, and a failed open, read or hash returns at
 * once without a partial result.
 */
#include "telva_arrow/key_pass/key_pass.hpp"

#include <arrow/util/byte_size.h>

#include <optional>
#include <utility>

#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/key_pass/key_pass_internal.hpp"
#include "telva_arrow/key_pass/parallel_key_pass.hpp"

namespace telva_arrow::key_pass {
namespace {

// The loop copies everything in triples, so hashing must leave only this batch's rows in that
// reused vector. A hashing failure returns before pass is touched.
TableStatus hash_batch_into(const arrow::RecordBatch& batch, Side side, const plan::DiffPlan& plan,
                            std::vector<hashing::RowTriple>& triples, SidePass& pass) {
  TELVA_RETURN_NOT_OK(hashing::hash_batch_row_pairs_into(
      batch, plan.columns(side), plan.key_names(), plan.value_names(), plan.hasher(), triples));
  for (const hashing::RowTriple& triple : triples) {
    pass.pairs.push_back(KeyRowHash{triple.key_hash, triple.row_hash});
    if (triple.key_has_null) pass.null_keys.insert(triple.key_hash);
  }
  return {};
}

// The single-threaded pass over the left read-ahead and, when one was made, the right one;
// otherwise the right input is opened once the left reader is released.
TableResult<ClassifiedKeys> single_threaded_pass(PeekedSide left, std::optional<PeekedSide> right,
                                                 const TableInput& right_input,
                                                 const plan::DiffPlan& plan) {
  TELVA_ASSIGN_OR_RETURN(
      SidePass left_pass,
      hash_reader_and_prefix(std::move(left.prefix), std::move(left.reader), Side::Left, plan));
  if (!right) {
    // The fresh PeekedSide has no prefix batches, so hashing starts directly at the newly opened
    // reader. A right side that was read ahead skips this block and is not opened again.
    right.emplace();
    TELVA_ASSIGN_OR_RETURN(right->reader, right_input.open());
  }
  TELVA_ASSIGN_OR_RETURN(SidePass right_pass,
                         hash_reader_and_prefix(std::move(right->prefix), std::move(right->reader),
                                                Side::Right, plan));
  return sequential_result(std::move(left_pass), std::move(right_pass));
}

}  // namespace

TableResult<PeekedSide> peek_side(std::unique_ptr<arrow::RecordBatchReader> reader) {
  PeekedSide peeked;
  std::uint64_t rows = 0;
  std::uint64_t memory = 0;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    TELVA_RETURN_NOT_OK(from_arrow(reader->ReadNext(&batch)));
    if (batch == nullptr) {
      peeked.ended = true;
      break;
    }
    rows += static_cast<std::uint64_t>(batch->num_rows());
    std::uint64_t batch_memory = 0;
    // Arrow counts whole buffers even where a column is only a slice of them, so small slices of a
    // large table can pass the memory limit after few rows.
    for (const auto& column : batch->columns()) {
      batch_memory += static_cast<std::uint64_t>(arrow::util::TotalBufferSize(*column));
    }
    peeked.prefix.push_back(std::move(batch));
    // One batch of 50,000 rows stops here without setting ended, even if the reader has nothing
    // left; 49,999 rows do not exceed the limit.
    if (rows > kPeekRowLimit) break;
    memory += batch_memory;
    if (memory > kPeekMemoryLimit) break;
  }
  // The reader is returned even after it has ended; hash_reader_and_prefix calls ReadNext on it
  // again and relies on another null.
  peeked.reader = std::move(reader);
  return peeked;
}

TableResult<SidePass> hash_reader_and_prefix(
    std::vector<std::shared_ptr<arrow::RecordBatch>> prefix,
    std::unique_ptr<arrow::RecordBatchReader> reader, Side side, const plan::DiffPlan& plan) {
  SidePass pass;
  // Sized to a batch, kept across batches.
  std::vector<hashing::RowTriple> triples;
  for (auto& batch : prefix) {
    TELVA_RETURN_NOT_OK(hash_batch_into(*batch, side, plan, triples, pass));
    batch.reset();  // hashed batches need not wait for the rest of the prefix
  }
  prefix.clear();
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    TELVA_RETURN_NOT_OK(from_arrow(reader->ReadNext(&batch)));
    if (batch == nullptr) break;
    TELVA_RETURN_NOT_OK(hash_batch_into(*batch, side, plan, triples, pass));
  }
  return pass;
}

TableResult<KeyPassResult> run_key_pass(const TableInput& left, const TableInput& right,
                                        const plan::DiffPlan& plan) {
  PeekedSide left_peek;
  TELVA_ASSIGN_OR_RETURN(left_peek.reader, left.open());
  if (plan.threads() < 2) {
    TELVA_ASSIGN_OR_RETURN(ClassifiedKeys keys,
                           single_threaded_pass(std::move(left_peek), std::nullopt, right, plan));
    return KeyPassResult(std::move(keys));
  }
  TELVA_ASSIGN_OR_RETURN(left_peek, peek_side(std::move(left_peek.reader)));
  if (!left_peek.ended) {
    TELVA_ASSIGN_OR_RETURN(PartitionedKeys keys,
                           hash_parallel(std::move(left_peek), std::nullopt, right, plan));
    return KeyPassResult(std::move(keys));
  }
  TELVA_ASSIGN_OR_RETURN(auto right_reader, right.open());
  TELVA_ASSIGN_OR_RETURN(PeekedSide right_peek, peek_side(std::move(right_reader)));
  // The right side alone can select the partitioned pass: 100 left rows and 60,000 right rows
  // arrive here with the whole left input in its prefix.
  if (!right_peek.ended) {
    TELVA_ASSIGN_OR_RETURN(PartitionedKeys keys,
                           hash_parallel(std::move(left_peek), std::move(right_peek), right, plan));
    return KeyPassResult(std::move(keys));
  }
  TELVA_ASSIGN_OR_RETURN(
      ClassifiedKeys keys,
      single_threaded_pass(std::move(left_peek), std::move(right_peek), right, plan));
  return KeyPassResult(std::move(keys));
}

}  // namespace telva_arrow::key_pass
