#include "telva_arrow/table_driver.hpp"

#include <arrow/type.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include "telva_arrow/base/batch_ops.hpp"
#include "telva_arrow/base/mapped_array.hpp"
#include "telva_arrow/cells/cell_rules.hpp"
#include "telva_arrow/cells/sequential_cells.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/hashing/cell_encoding.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/key_pass/key_pass_result.hpp"
#include "telva_arrow/key_pass/parallel_key_pass.hpp"
#include "telva_arrow/key_pass/path_choice.hpp"
#include "telva_arrow/members/parallel_members.hpp"
#include "telva_arrow/members/row_members.hpp"
#include "telva_arrow/schema/schema_diff.hpp"
#include "telva_arrow/spool/spool_mapping.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow {
namespace {

// One side's pairs while they are collected: in a mapped array, which grows without copying and
// without holding a doubled block, then moved into a list of exactly their size.
struct SideCollector {
  base::MappedArray<hashing::KeyRowHash> pairs;
  // Sized to a batch, kept across batches.
  std::vector<hashing::RowTriple> triples;
  std::unordered_set<u128, U128Hash> null_keys;
};

TableStatus hash_batch_into(const arrow::RecordBatch& batch, const hashing::SideColumns& columns,
                            const hashing::RowDiffContext& context, SideCollector& side) {
  TELVA_RETURN_NOT_OK(hashing::hash_batch_row_pairs_into(
      batch, columns, context.key, context.value_columns, context.hasher, side.triples));
  for (const hashing::RowTriple& triple : side.triples) {
    side.pairs.push_back(hashing::KeyRowHash{triple.key_hash, triple.row_hash});
    if (triple.key_has_null) side.null_keys.insert(triple.key_hash);
  }
  return {};
}

// The collected pairs copied into an exactly sized list, a stretch at a time, each stretch's
// pages handed back once copied: the pairs are held once, plus one stretch.
hashing::SidePass finish_side(SideCollector side) {
  constexpr std::size_t kStretch = std::size_t{1} << 15;  // 1 MiB of pairs
  hashing::SidePass pass;
  const std::size_t n = side.pairs.size();
  pass.pairs.reserve(n);
  for (std::size_t at = 0; at < n; at += kStretch) {
    const std::size_t end = std::min(n, at + kStretch);
    pass.pairs.insert(pass.pairs.end(), side.pairs.data() + at, side.pairs.data() + end);
    side.pairs.release(at, end);
  }
  pass.null_keys = std::move(side.null_keys);
  return pass;
}

struct SideInput {
  const TableInput& input;
  const hashing::SideColumns& columns;
};

// The single-threaded key pass over the left read-ahead and, when one was made, the right one;
// otherwise the right input is opened once the left reader is released.
TableResult<key_pass::ClassifiedKeys> single_threaded_pass(hashing::PeekedSide left,
                                                           std::optional<hashing::PeekedSide> right,
                                                           const SideInput& right_side,
                                                           const hashing::SideColumns& left_columns,
                                                           const hashing::RowDiffContext& context) {
  TELVA_ASSIGN_OR_RETURN(hashing::SidePass left_pass,
                         hash_reader_and_prefix(std::move(left.prefix), std::move(left.reader),
                                                left_columns, context));
  if (!right) {
    right.emplace();
    TELVA_ASSIGN_OR_RETURN(right->reader, right_side.input.open());
  }
  TELVA_ASSIGN_OR_RETURN(hashing::SidePass right_pass,
                         hash_reader_and_prefix(std::move(right->prefix), std::move(right->reader),
                                                right_side.columns, context));
  return key_pass::sequential_result(std::move(left_pass), std::move(right_pass));
}

// The key-pass choice. With fewer than two threads no input is read ahead. Otherwise the left
// input is read ahead, and the right one only when the left ended within the limits; a
// read-ahead that does not end is where the partitioned key pass takes over. The result is the
// same on both paths; only speed and memory differ.
TableResult<key_pass::KeyPassResult> run_key_pass(const SideInput& left, const SideInput& right,
                                                  const hashing::RowDiffContext& context) {
  hashing::PeekedSide left_peek;
  TELVA_ASSIGN_OR_RETURN(left_peek.reader, left.input.open());
  if (context.threads < 2) {
    TELVA_ASSIGN_OR_RETURN(
        key_pass::ClassifiedKeys keys,
        single_threaded_pass(std::move(left_peek), std::nullopt, right, left.columns, context));
    return key_pass::KeyPassResult(std::move(keys));
  }
  TELVA_ASSIGN_OR_RETURN(left_peek, key_pass::peek_side(std::move(left_peek.reader)));
  if (!left_peek.ended) {
    TELVA_ASSIGN_OR_RETURN(key_pass::PartitionedKeys keys,
                           key_pass::hash_parallel(std::move(left_peek), std::nullopt, right.input,
                                                   left.columns, right.columns, context));
    return key_pass::KeyPassResult(std::move(keys));
  }
  TELVA_ASSIGN_OR_RETURN(auto right_reader, right.input.open());
  TELVA_ASSIGN_OR_RETURN(hashing::PeekedSide right_peek,
                         key_pass::peek_side(std::move(right_reader)));
  if (!right_peek.ended) {
    TELVA_ASSIGN_OR_RETURN(
        key_pass::PartitionedKeys keys,
        key_pass::hash_parallel(std::move(left_peek), std::move(right_peek), right.input,
                                left.columns, right.columns, context));
    return key_pass::KeyPassResult(std::move(keys));
  }
  TELVA_ASSIGN_OR_RETURN(key_pass::ClassifiedKeys keys,
                         single_threaded_pass(std::move(left_peek), std::move(right_peek), right,
                                              left.columns, context));
  return key_pass::KeyPassResult(std::move(keys));
}

}  // namespace

TableResult<hashing::SidePass> hash_reader_and_prefix(
    std::vector<std::shared_ptr<arrow::RecordBatch>> prefix,
    std::unique_ptr<arrow::RecordBatchReader> reader, const hashing::SideColumns& columns,
    const hashing::RowDiffContext& context) {
  SideCollector side;
  for (auto& batch : prefix) {
    TELVA_RETURN_NOT_OK(hash_batch_into(*batch, columns, context, side));
    batch.reset();  // hashed batches need not wait for the rest of the prefix
  }
  prefix.clear();
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status status = reader->ReadNext(&batch);
    if (!status.ok()) return telva_base::fail(base::read_error(status));
    if (batch == nullptr) break;
    TELVA_RETURN_NOT_OK(hash_batch_into(*batch, columns, context, side));
  }
  return finish_side(std::move(side));
}

TableResult<output::TableDiff> diff_inputs(const TableInput& left, const TableInput& right,
                                           const options::TableDiffOptions& options) {
  // 1-2. The key list, then both schemas, held until the end.
  if (options.key.empty()) return telva_base::fail(TableDiffError::empty_key());
  const std::shared_ptr<arrow::Schema> left_schema = left.schema();
  const std::shared_ptr<arrow::Schema> right_schema = right.schema();
  const arrow::FieldVector& left_fields = left_schema->fields();
  const arrow::FieldVector& right_fields = right_schema->fields();

  // 3-6. Nesting depth, repeated names, the schema diff and the key checks.
  TELVA_RETURN_NOT_OK(schema::check_depths(left_fields));
  TELVA_RETURN_NOT_OK(schema::check_depths(right_fields));
  std::vector<schema::SchemaChange> schema_changes;
  {
    TELVA_ASSIGN_OR_RETURN(const auto left_index, schema::index_by_name(left_fields, Side::Left));
    TELVA_ASSIGN_OR_RETURN(const auto right_index,
                           schema::index_by_name(right_fields, Side::Right));
    schema_changes = schema::diff_schemas(left_fields, right_fields, left_index, right_index);
  }
  TELVA_RETURN_NOT_OK(schema::check_keys(*left_schema, *right_schema, schema_changes, options.key));

  // 7-9. Thread count, hash keys, hashable columns.
  if (options.threads > MAX_THREADS) {
    return telva_base::fail(TableDiffError::too_many_threads(options.threads, MAX_THREADS));
  }
  TELVA_ASSIGN_OR_RETURN(const hashing::RowHasher hasher, hashing::RowHasher::make());
  TELVA_RETURN_NOT_OK(hashing::reject_unhashable_columns(left_fields, options.key));
  TELVA_RETURN_NOT_OK(hashing::reject_unhashable_columns(right_fields, options.key));

  // 10-12. The compared columns and the key-pass context.
  std::vector<std::string> value_columns =
      cells::common_value_columns(left_fields, *right_schema, options.key);
  const hashing::SideColumns left_columns =
      members::side_columns(*left_schema, options.key, value_columns);
  const hashing::SideColumns right_columns =
      members::side_columns(*right_schema, options.key, value_columns);
  const hashing::RowDiffContext context{options.key, value_columns, hasher, options.threads};

  // 13. Key pass.
  TELVA_ASSIGN_OR_RETURN(
      key_pass::KeyPassResult pass,
      run_key_pass(SideInput{left, left_columns}, SideInput{right, right_columns}, context));

  // 14-15. The duplicate_keys schema and the changed-key set.
  key_pass::PartitionedKeys* partitioned = std::get_if<key_pass::PartitionedKeys>(&pass);
  key_pass::ClassifiedKeys& keys =
      partitioned != nullptr ? partitioned->keys : std::get<key_pass::ClassifiedKeys>(pass);
  members::DupKeySchema dup_keys = members::dup_key_schema(*left_schema, options.key);
  key_pass::KeySet changed;
  {
    std::vector<u128> changed_list = std::move(keys.classified.changed);
    keys.classified.changed.clear();
    changed.reserve(changed_list.size());
    changed.insert(changed_list.begin(), changed_list.end());
  }

  // 16. Members. The partitioned key pass's result, with its captured right rows, selects the
  // partitioned member path, whatever the thread count; the single-threaded key pass leads to the
  // sequential member path. Both give the same members and cells.
  const hashing::MemberContext member_context{left_columns, right_columns,   options.key,
                                              hasher,       dup_keys.schema, dup_keys.key_types};
  output::RowDiff row_diff;
  if (partitioned != nullptr) {
    const hashing::CellDiffContext cell_context{left_schema,  right_schema,       options.key,
                                                left_columns, right_columns,      value_columns,
                                                hasher,       dup_keys.key_types, options.threads};
    TELVA_ASSIGN_OR_RETURN(
        row_diff, members::diff_members_parallel(left, left_schema, right_schema, member_context,
                                                 cell_context, keys.classified, changed,
                                                 std::move(partitioned->capture)));
  } else {
    const hashing::CellDiffContext cell_context{left_schema,  right_schema,       options.key,
                                                left_columns, right_columns,      value_columns,
                                                hasher,       dup_keys.key_types, /*threads=*/1};
    TELVA_ASSIGN_OR_RETURN(members::RowMembers members,
                           members::materialize_row_members(left, left_schema, right, right_schema,
                                                            member_context, keys.classified));
    TELVA_ASSIGN_OR_RETURN(auto cells_changed,
                           cells::diff_cells(left, right, cell_context, changed));
    row_diff = output::RowDiff{std::move(members.rows_added), std::move(members.rows_removed),
                               std::move(members.duplicate_keys), std::move(cells_changed)};
  }

  // The members may still hold buffers of batches read back from the inputs' spool files, which
  // lie in those files' mappings and would keep the files on disk as long as the caller keeps the
  // result: a batch whose rows all became members is kept whole, a filter or concatenation of
  // dictionary columns shares the dictionary read with the batch, a run-end encoded column is
  // selected as slices. Only such buffers are copied, once, here.
  for (auto* member : {&row_diff.rows_added, &row_diff.rows_removed, &row_diff.duplicate_keys,
                       &row_diff.cells_changed}) {
    TELVA_ASSIGN_OR_RETURN(*member, spool::detached_batch(std::move(*member)));
  }

  // 17. The result.
  output::TableDiff result;
  result.schema_changes = std::move(schema_changes);
  result.rows_added = keys.classified.added.size();
  result.rows_removed = keys.classified.removed.size();
  result.rows_changed = changed.size();
  result.duplicate_keys = keys.classified.duplicates.size();
  result.null_keys = keys.null_keys.size();
  result.cells_changed = static_cast<std::uint64_t>(row_diff.cells_changed->num_rows());
  result.row_diff = std::move(row_diff);
  return result;
}

}  // namespace telva_arrow
