#include "telva_arrow/c_data/batch_validation.hpp"

#include <arrow/array/data.h>
#include <arrow/type.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "telva_arrow/c_data/batch_check.hpp"

namespace telva_arrow::c_data {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Rows of one column a single call checks: enough to outweigh claiming the call, few enough that
// a batch of one slice and a few columns still gives every helper a share.
constexpr std::int64_t kCheckRows = 16'384;

// Cells (rows times columns) below which the slices are checked on the calling thread alone: a
// small batch's check takes less time than waking a helper does.
constexpr std::int64_t kSharedCells = 4 * kCheckRows;

// The rows [begin, end) of one column of slice `slice`; `whole` when the column's layout failed
// in the slice's batch, so that the slice's own column is checked in full, layout included.
struct RowsCall {
  std::size_t slice;
  int column;
  bool whole;
  std::int64_t begin;
  std::int64_t end;
};

bool reaches_dictionary(const arrow::ArrayData& data) {
  if (data.dictionary != nullptr) return true;
  return std::any_of(data.child_data.begin(), data.child_data.end(), [](const auto& child) {
    return child != nullptr && reaches_dictionary(*child);
  });
}

// Whether `type` holds an extension type anywhere. Arrow's structural validation writes a type's
// text into its failures, and the text of an extension type may need what only the calling thread
// holds (the display of a type defined in Python takes the interpreter, which the binding's diff
// worker holds while it waits for the helpers): such columns are checked on the calling thread.
bool reaches_extension(const arrow::DataType& type) {
  std::vector<const arrow::DataType*> stack{&type};
  while (!stack.empty()) {
    const arrow::DataType* node = stack.back();
    stack.pop_back();
    if (node->id() == arrow::Type::EXTENSION) return true;
    if (node->id() == arrow::Type::DICTIONARY) {
      stack.push_back(static_cast<const arrow::DictionaryType&>(*node).value_type().get());
    }
    for (const auto& field : node->fields()) stack.push_back(field->type().get());
  }
  return false;
}

}  // namespace

TableStatus validate_batch(const arrow::RecordBatch& batch) {
  TELVA_RETURN_NOT_OK(check_batch_layout(batch));
  return check_batch_rows(batch, 0, batch.num_rows());
}

TableStatus validate_slice(const ImportedSlice& slice) {
  auto valid = validate_batch(*slice.slice);
  if (valid.ok() || slice.batch == slice.slice) return valid;
  if (auto whole = validate_batch(*slice.batch); !whole.ok()) return whole;
  return valid;
}

TableResult<std::size_t> first_invalid_slice(std::span<const ImportedSlice> slices,
                                             pool::HelperPool& helpers) {
  // The layout is checked once for each imported batch, and each slice then only for the rows of
  // its window. A slice of a batch whose layout passed passes its own layout check whenever its
  // rows pass: its buffers are windows of the batch's, and its first and last offsets, the only
  // values that check reads, are among those the row check reads. A batch whose layout fails is
  // rare enough to have each of its slices checked in full, layout included, so that the slice
  // found is the one a slice-by-slice check meets first. Columns are checked apart, and a column's
  // rows in windows, so that a batch of one slice is spread over the helpers too: a slice fails
  // exactly when one of its columns, in one of its windows, does.
  std::int64_t cells = 0;
  for (const ImportedSlice& slice : slices) {
    cells += slice.slice->num_rows() * std::max(slice.slice->num_columns(), 1);
  }
  const auto for_each = [&](std::size_t count, const auto& body) -> TableStatus {
    if (cells >= kSharedCells) return helpers.for_each(count, body);
    for (std::size_t i = 0; i < count; ++i) body(i);
    return {};
  };
  std::vector<const arrow::RecordBatch*> batches;
  std::vector<std::size_t> batch_of(slices.size());
  std::unordered_map<const arrow::RecordBatch*, std::size_t> seen;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const auto [at, added] = seen.try_emplace(slices[i].batch, batches.size());
    if (added) batches.push_back(slices[i].batch);
    batch_of[i] = at->second;
  }
  // The layout of column c of batch b is at first_column[b] + c.
  std::vector<std::size_t> first_column(batches.size() + 1, 0);
  std::vector<std::pair<std::size_t, int>> layout_calls;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    for (int c = 0; c < batches[b]->num_columns(); ++c) layout_calls.emplace_back(b, c);
    first_column[b + 1] = layout_calls.size();
  }
  // A column's layout is a few words to read unless it reaches a dictionary, which is checked
  // whole: only those are worth handing to the helpers.
  std::vector<std::uint8_t> layout_valid(layout_calls.size(), 0);
  std::vector<std::size_t> heavy;
  for (std::size_t i = 0; i < layout_calls.size(); ++i) {
    const auto [b, c] = layout_calls[i];
    if (reaches_dictionary(*batches[b]->column_data(c)) &&
        !reaches_extension(*batches[b]->schema()->field(c)->type())) {
      heavy.push_back(i);
    } else {
      layout_valid[i] = check_column_layout(*batches[b], c).ok() ? 1 : 0;
    }
  }
  TELVA_RETURN_NOT_OK(for_each(heavy.size(), [&](std::size_t h) {
    const auto [b, c] = layout_calls[heavy[h]];
    layout_valid[heavy[h]] = check_column_layout(*batches[b], c).ok() ? 1 : 0;
  }));

  std::vector<RowsCall> rows_calls;
  // The slices' own layout checks of columns whose layout failed in their batch and that hold an
  // extension type, which the calling thread makes alone (see `reaches_extension`).
  std::vector<RowsCall> own_calls;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const arrow::RecordBatch& slice = *slices[i].slice;
    const std::int64_t rows = slice.num_rows();
    for (int c = 0; c < slice.num_columns(); ++c) {
      if (layout_valid[first_column[batch_of[i]] + static_cast<std::size_t>(c)] == 0) {
        (reaches_extension(*slice.schema()->field(c)->type()) ? own_calls : rows_calls)
            .push_back({i, c, true, 0, rows});
        continue;
      }
      std::int64_t begin = 0;
      do {
        const std::int64_t end = std::min(rows, begin + kCheckRows);
        rows_calls.push_back({i, c, false, begin, end});
        begin = end;
      } while (begin < rows);
    }
  }
  // Calls are claimed in order; once a slice failed, those of later slices need not run.
  std::atomic<std::size_t> first{kNone};
  const auto run_call = [&](const RowsCall& call) {
    if (call.slice > first.load(std::memory_order_relaxed)) return;
    const arrow::RecordBatch& slice = *slices[call.slice].slice;
    const bool passes = (!call.whole || check_column_layout(slice, call.column).ok()) &&
                        check_column_rows(slice, call.column, call.begin, call.end).ok();
    if (passes) return;
    std::size_t earlier = first.load();
    while (call.slice < earlier && !first.compare_exchange_weak(earlier, call.slice)) {
    }
  };
  for (const RowsCall& call : own_calls) run_call(call);
  TELVA_RETURN_NOT_OK(for_each(rows_calls.size(), [&](std::size_t k) { run_call(rows_calls[k]); }));
  const std::size_t failed = first.load();
  return failed == kNone ? slices.size() : failed;
}

TableResult<std::size_t> first_invalid_slice(std::span<const ImportedSlice> slices,
                                             std::uint64_t threads) {
  pool::HelperPool helpers(threads > 1 ? threads - 1 : 0);
  return first_invalid_slice(slices, helpers);
}

TableStatus validate_slices(std::span<const ImportedSlice> slices, pool::HelperPool& helpers) {
  TELVA_ASSIGN_OR_RETURN(const std::size_t failed, first_invalid_slice(slices, helpers));
  if (failed == slices.size()) return {};
  return validate_slice(slices[failed]);
}

TableStatus validate_slices(std::span<const ImportedSlice> slices, std::uint64_t threads) {
  pool::HelperPool helpers(threads > 1 ? threads - 1 : 0);
  return validate_slices(slices, helpers);
}

TableStatus recheck_slices(std::span<const std::shared_ptr<arrow::RecordBatch>> slices,
                           pool::HelperPool& helpers) {
  // One call a window of a column's rows, and one a dictionary, each dictionary once however many
  // slices share it; in the order a slice-by-slice recheck meets them, so that the failure
  // reported is the first of that order, whichever thread met it.
  struct Call {
    const arrow::RecordBatch* slice;
    int column;
    const arrow::ArrayData* dictionary;  // null for rows
    std::int64_t begin;
    std::int64_t end;
  };
  std::vector<Call> calls;
  std::unordered_set<const arrow::ArrayData*> seen;
  std::int64_t cells = 0;
  for (const auto& slice : slices) {
    cells += slice->num_rows() * std::max(slice->num_columns(), 1);
    for (int c = 0; c < slice->num_columns(); ++c) {
      for (const arrow::ArrayData* dictionary : column_dictionaries(*slice, c)) {
        if (seen.insert(dictionary).second) calls.push_back({slice.get(), c, dictionary, 0, 0});
      }
      std::int64_t begin = 0;
      do {
        const std::int64_t end = std::min(slice->num_rows(), begin + kCheckRows);
        calls.push_back({slice.get(), c, nullptr, begin, end});
        begin = end;
      } while (begin < slice->num_rows());
    }
  }
  const auto run = [&](const Call& call) {
    return call.dictionary != nullptr
               ? recheck_dictionary(*call.slice, call.column, *call.dictionary)
               : recheck_column_rows(*call.slice, call.column, call.begin, call.end);
  };
  std::atomic<std::size_t> first{kNone};
  const auto body = [&](std::size_t k) {
    if (k > first.load(std::memory_order_relaxed) || run(calls[k]).ok()) return;
    std::size_t earlier = first.load();
    while (k < earlier && !first.compare_exchange_weak(earlier, k)) {
    }
  };
  if (cells >= kSharedCells) {
    TELVA_RETURN_NOT_OK(helpers.for_each(calls.size(), body));
  } else {
    for (std::size_t k = 0; k < calls.size(); ++k) body(k);
  }
  const std::size_t failed = first.load();
  if (failed == kNone) return {};
  // The message is made again here, on the calling thread.
  return run(calls[failed]);
}

TableStatus recheck_slices(std::span<const std::shared_ptr<arrow::RecordBatch>> slices,
                           std::uint64_t threads) {
  pool::HelperPool helpers(threads > 1 ? threads - 1 : 0);
  return recheck_slices(slices, helpers);
}

}  // namespace telva_arrow::c_data
