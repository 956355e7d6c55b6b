// Hand-run timing of the table engine's inner loop: key and row hashes of 10M rows x 10 mixed
// columns (make bench; build/bench/hash_bench), beside a plain memcpy of the same Arrow buffers in
// the same run as the memory-bandwidth floor.
//
// Columns: id Int64 and code Utf8 (the key); qty Int32, price Float64, ratio Float32, name Utf8,
// created and updated Timestamp(us, "UTC"), region Dictionary(Int32, Utf8), flag Boolean (the
// values). Batches of 65,536 rows, as a spool file yields them.
#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "table_workload.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/hashing/row_hasher.hpp"

using telva_arrow::hashing::hash_batch_row_pairs;
using telva_arrow::hashing::RowHasher;
using telva_arrow::hashing::SideColumns;
using telva_arrow::hashing::lanes::HashKernel;

using varnel_bench::check;
using varnel_bench::kBatchRows;
using varnel_bench::make_batch;
using varnel_bench::workload_schema;

namespace {

constexpr std::int64_t kRows = 10'000'000;

template <class F>
double seconds(F&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every buffer of an array and of its children and dictionary.
void collect_buffers(const arrow::ArrayData& data, std::vector<const arrow::Buffer*>& out) {
  for (const auto& b : data.buffers) {
    if (b) out.push_back(b.get());
  }
  for (const auto& child : data.child_data) collect_buffers(*child, out);
  if (data.dictionary) collect_buffers(*data.dictionary, out);
}

}  // namespace

int main() {
  const auto schema = workload_schema();
  std::mt19937_64 rng(13);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (std::int64_t first = 0; first < kRows; first += kBatchRows) {
    batches.push_back(make_batch(schema, first, std::min(kBatchRows, kRows - first), rng));
  }
  std::vector<const arrow::Buffer*> buffers;
  std::int64_t bytes = 0;
  for (const auto& batch : batches) {
    for (const auto& column : batch->columns()) collect_buffers(*column->data(), buffers);
  }
  for (const auto* b : buffers) bytes += b->size();
  std::printf("%lld rows x 10 columns in %zu batches, %.1f MB of Arrow buffers\n",
              static_cast<long long>(kRows), batches.size(), static_cast<double>(bytes) / 1e6);

  auto hasher = RowHasher::make();
  if (!hasher.ok()) return 1;
  const SideColumns columns{{0, 1}, {2, 3, 4, 5, 6, 7, 8, 9}};
  const std::vector<std::string> key = {"id", "code"};
  const std::vector<std::string> values = {"qty",     "price",   "ratio",  "name",
                                           "created", "updated", "region", "flag"};

  // The floor: copy every buffer once, into memory that has been touched before.
  std::vector<std::uint8_t> sink(static_cast<std::size_t>(bytes));
  std::memset(sink.data(), 1, sink.size());
  double copy_best = 1e9;
  for (int round = 0; round < 3; ++round) {
    copy_best =
        std::min(copy_best, seconds([&] {
                   std::size_t at = 0;
                   for (const auto* b : buffers) {
                     std::memcpy(sink.data() + at, b->data(), static_cast<std::size_t>(b->size()));
                     at += static_cast<std::size_t>(b->size());
                   }
                 }));
  }

  std::atomic<std::uint64_t> checksum{0};
  auto hash_range = [&](std::size_t begin, std::size_t step, HashKernel kernel) {
    std::uint64_t local = 0;
    for (std::size_t i = begin; i < batches.size(); i += step) {
      auto triples = hash_batch_row_pairs(*batches[i], columns, key, values, *hasher, kernel);
      if (!triples.ok()) {
        std::fprintf(stderr, "%s\n", triples.error().message().c_str());
        std::exit(1);
      }
      for (const auto& t : *triples) local += static_cast<std::uint64_t>(t.key_hash ^ t.row_hash);
    }
    checksum += local;
  };
  // Every kernel this CPU runs, one core each; the checksums must agree.
  const HashKernel best = telva_arrow::hashing::lanes::best_kernel();
  double kernel_best[3] = {0, 0, 0};
  std::uint64_t kernel_sum[3] = {0, 0, 0};
  for (int k = 0; k <= static_cast<int>(best); ++k) {
    double fastest = 1e9;
    for (int round = 0; round < 3; ++round) {
      checksum = 0;
      fastest = std::min(fastest, seconds([&] { hash_range(0, 1, static_cast<HashKernel>(k)); }));
    }
    kernel_best[k] = fastest;
    kernel_sum[k] = checksum.load();
  }

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  double parallel_best = 1e9;
  for (int round = 0; round < 3; ++round) {
    parallel_best = std::min(parallel_best, seconds([&] {
                               std::vector<std::thread> pool;
                               for (unsigned t = 0; t < threads; ++t)
                                 pool.emplace_back(hash_range, t, threads, best);
                               for (auto& thread : pool) thread.join();
                             }));
  }

  const double rows = static_cast<double>(kRows);
  std::printf("memcpy of the same buffers, 1 core: %.3f s, %.1f M rows/s, %.2f GB/s\n", copy_best,
              rows / copy_best / 1e6, static_cast<double>(bytes) / copy_best / 1e9);
  static const char* const kNames[] = {"scalar", "AVX2", "AVX-512"};
  for (int k = 0; k <= static_cast<int>(best); ++k) {
    std::printf("key + row hashes, 1 core, %-8s %.3f s, %.2f M rows/s, %.2f GB/s of input%s\n",
                kNames[k], kernel_best[k], rows / kernel_best[k] / 1e6,
                static_cast<double>(bytes) / kernel_best[k] / 1e9,
                kernel_sum[k] == kernel_sum[0] ? "" : "  (CHECKSUM DIFFERS FROM SCALAR)");
  }
  std::printf(
      "key + row hashes, %u threads, %-7s %.3f s, %.2f M rows/s (%.2f M rows/s per thread)\n",
      threads, kNames[static_cast<int>(best)], parallel_best, rows / parallel_best / 1e6,
      rows / parallel_best / 1e6 / threads);
  std::printf("(checksum %llx)\n", static_cast<unsigned long long>(kernel_sum[0]));
  return 0;
}
