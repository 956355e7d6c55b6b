#include "telva_arrow/c_data/batch_validation.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "telva_arrow/pool/scoped_threads.hpp"

#include "telva_arrow/c_data/batch_check.hpp"

namespace telva_arrow::c_data {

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

TableStatus validate_slices(std::span<const ImportedSlice> slices, std::uint64_t threads) {
  const std::size_t workers = std::min<std::size_t>(threads, slices.size());
  if (workers <= 1) {
    for (const ImportedSlice& slice : slices) {
      if (auto valid = validate_slice(slice); !valid.ok()) return valid;
    }
    return {};
  }
  // Workers take slices in order; once a slice failed, the slices after it need no check.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  pool::ScopedThreads pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.spawn([&]() -> TableStatus {
      for (std::size_t i = next.fetch_add(1); i < slices.size(); i = next.fetch_add(1)) {
        if (i > first_failure.load(std::memory_order_relaxed)) break;
        if (validate_batch(*slices[i].slice).ok()) continue;
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
      return {};
    });
  }
  TELVA_RETURN_NOT_OK(pool.join());
  const std::size_t failed = first_failure.load();
  if (failed == std::numeric_limits<std::size_t>::max()) return {};
  return validate_slice(slices[failed]);
}

}  // namespace telva_arrow::c_data
