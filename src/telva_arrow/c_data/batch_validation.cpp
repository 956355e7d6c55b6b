#include "telva_arrow/c_data/batch_validation.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "telva_arrow/pool/worker_scope.hpp"

#include "telva_arrow/c_data/batch_check.hpp"

namespace telva_arrow::c_data {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The first i in [0, count) for which `passes(i)` is false, or kNone, checked on up to `threads`
// threads. Workers take indices in order; once one failed, the indices after it need no check.
template <typename Passes>
TableResult<std::size_t> first_failure(std::size_t count, std::uint64_t threads,
                                       const Passes& passes) {
  const std::size_t workers = std::min<std::size_t>(threads, count);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!passes(i)) return i;
    }
    return kNone;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first{kNone};
  pool::WorkerScope pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.spawn([&]() -> TableStatus {
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        if (i > first.load(std::memory_order_relaxed)) break;
        if (passes(i)) continue;
        std::size_t seen = first.load();
        while (i < seen && !first.compare_exchange_weak(seen, i)) {
        }
      }
      return {};
    });
  }
  TELVA_RETURN_NOT_OK(pool.join());
  return first.load();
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
                                             std::uint64_t threads) {
  // The layout is checked once for each imported batch, and each slice then only for the rows of
  // its window. A slice of a batch whose layout passed passes its own layout check whenever its
  // rows pass: its buffers are windows of the batch's, and its first and last offsets, the only
  // values that check reads, are among those the row check reads. A batch whose layout fails is
  // rare enough to have each of its slices checked in full, layout included, so that the slice
  // found is the one a slice-by-slice check meets first.
  std::vector<const arrow::RecordBatch*> batches;
  std::vector<std::size_t> batch_of(slices.size());
  std::unordered_map<const arrow::RecordBatch*, std::size_t> seen;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const auto [at, added] = seen.try_emplace(slices[i].batch, batches.size());
    if (added) batches.push_back(slices[i].batch);
    batch_of[i] = at->second;
  }
  std::vector<std::uint8_t> layout_valid(batches.size(), 0);
  TELVA_RETURN_NOT_OK(first_failure(batches.size(), threads, [&](std::size_t b) {
    layout_valid[b] = check_batch_layout(*batches[b]).ok() ? 1 : 0;
    return true;
  }));
  TELVA_ASSIGN_OR_RETURN(const std::size_t failed,
                         first_failure(slices.size(), threads, [&](std::size_t i) {
                           const arrow::RecordBatch& slice = *slices[i].slice;
                           if (layout_valid[batch_of[i]] == 0) return validate_batch(slice).ok();
                           return check_batch_rows(slice, 0, slice.num_rows()).ok();
                         }));
  return failed == kNone ? slices.size() : failed;
}

TableStatus validate_slices(std::span<const ImportedSlice> slices, std::uint64_t threads) {
  TELVA_ASSIGN_OR_RETURN(const std::size_t failed, first_invalid_slice(slices, threads));
  if (failed == slices.size()) return {};
  return validate_slice(slices[failed]);
}

}  // namespace telva_arrow::c_data
