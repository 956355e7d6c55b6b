// Hand-run timing of the key pass alone, single-threaded (T = 1) against the partitioned key pass
// (T = 2, 4, 8): two spooled inputs of N rows x 10 columns each (make bench;
// build/bench/key_pass_bench [N [T]], N = 10,000,000 by default, T one thread count), read back
// from their spool files the way the driver reads them. The right side differs from the left in 1 %
// of its rows (a changed value), 0.5 % replaced by new keys (one removed and one added key each).
//
// Each thread count runs in a child process of its own, so that its peak memory is measured
// apart: the growth of the resident set over the child's start (VmHWM - VmRSS), which counts the
// pairs, index, captures, queued batches and reader buffers, not the inputs (their spool files
// sit in the page cache).
#include <arrow/api.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "table_workload.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/key_pass/key_pass_internal.hpp"
#include "telva_arrow/key_pass/parallel_key_pass.hpp"
#include "telva_arrow/plan/plan_builder.hpp"
#include "telva_arrow/spool/spool.hpp"
#include "telva_arrow/spool/spool_reader.hpp"
#include "telva_arrow/table_driver.hpp"

namespace {

using namespace telva_arrow;
using namespace telva_arrow::hashing;
using namespace telva_arrow::key_pass;
using namespace telva_arrow::plan;
using varnel_bench::check;

template <class R>
R take(TableResult<R> result) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    std::exit(1);
  }
  return std::move(result).value();
}

void check(const TableStatus& status) {
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    std::exit(1);
  }
}

// A spooled input, as the binding makes them.
class SpooledBenchInput final : public TableInput {
 public:
  explicit SpooledBenchInput(spool::SpoolFile file) : file_(std::move(file)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return file_.schema(); }
  TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override {
    TELVA_ASSIGN_OR_RETURN(auto reader, spool::reopen(file_));
    return std::unique_ptr<arrow::RecordBatchReader>(std::move(reader));
  }

 private:
  spool::SpoolFile file_;
};

// The batch with `id` and `qty` replaced where the right side differs from the left.
std::shared_ptr<arrow::RecordBatch> right_variant(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                  std::int64_t rows_total) {
  const auto& ids = static_cast<const arrow::Int64Array&>(*batch->column(0));
  const auto& qty = static_cast<const arrow::Int32Array&>(*batch->column(2));
  arrow::Int64Builder new_ids;
  arrow::Int32Builder new_qty;
  for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
    const std::int64_t id = ids.Value(i);
    check(new_ids.Append(id % 200 == 7 ? id + rows_total : id));             // 0.5 %: new key
    check(new_qty.Append(id % 100 == 3 ? qty.Value(i) + 1 : qty.Value(i)));  // 1 %: changed
  }
  std::shared_ptr<arrow::Array> id_column, qty_column;
  check(new_ids.Finish(&id_column));
  check(new_qty.Finish(&qty_column));
  auto columns = batch->columns();
  columns[0] = id_column;
  columns[2] = qty_column;
  return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), columns);
}

std::pair<spool::SpoolFile, spool::SpoolFile> write_inputs(std::int64_t rows) {
  const auto schema = varnel_bench::workload_schema();
  auto left = spool::open(schema);
  auto right = spool::open(schema);
  if (!left.ok() || !right.ok()) std::exit(1);
  for (std::int64_t first = 0; first < rows; first += varnel_bench::kBatchRows) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(first) + 1);
    const auto batch = varnel_bench::make_batch(
        schema, first, std::min(varnel_bench::kBatchRows, rows - first), rng);
    check(left->writer->write(*batch, "write to"));
    check(right->writer->write(*right_variant(batch, rows), "write to"));
  }
  check(left->writer->finish());
  check(right->writer->finish());
  return {std::move(left->file), std::move(right->file)};
}

std::int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

struct Outcome {
  double seconds;
  double cpu;
  std::int64_t peak_growth_kib;
  std::uint64_t changed, added, removed, duplicates;
};

// The driver's key pass for this thread count: with one thread both sides single-threaded, else
// the left read ahead and the partitioned pass.
ClassifiedKeys key_pass(const TableInput& left, const TableInput& right, const DiffPlan& plan) {
  auto left_reader = take(left.open());
  if (plan.threads() < 2) {
    SidePass left_pass = take(hash_reader_and_prefix({}, std::move(left_reader), Side::Left, plan));
    auto right_reader = take(right.open());
    SidePass right_pass =
        take(hash_reader_and_prefix({}, std::move(right_reader), Side::Right, plan));
    return sequential_result(std::move(left_pass), std::move(right_pass));
  }
  PeekedSide peeked = take(peek_side(std::move(left_reader)));
  if (peeked.ended) std::exit(2);  // the workload is far past the read-ahead
  return take(hash_parallel(std::move(peeked), std::nullopt, right, plan)).keys;
}

Outcome run_once(const TableInput& left, const TableInput& right, std::uint64_t threads) {
  const RowHasher hasher = take(RowHasher::make());
  const std::vector<std::string> key = {"id", "code"};
  const std::vector<std::string> values = {"created", "flag",  "name",   "price",
                                           "qty",     "ratio", "region", "updated"};
  const DiffPlan plan = resolve_plan(left.schema(), right.schema(), key, hasher, threads);
  if (plan.value_names() != values) std::exit(3);  // the workload's columns changed
  const std::int64_t rss_start = status_kib("VmRSS:");
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  ClassifiedKeys result = key_pass(left, right, plan);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Outcome out{seconds,
              cpu_seconds() - cpu_start,
              status_kib("VmHWM:") - rss_start,
              result.classified.changed.size(),
              result.classified.added.size(),
              result.classified.removed.size(),
              result.classified.duplicates.size()};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  // A second argument runs one thread count only.
  std::vector<std::uint64_t> counts = {1, 2, 4, 8};
  if (argc > 2) counts = {static_cast<std::uint64_t>(std::atoll(argv[2]))};
  std::printf("writing two spooled inputs of %lld rows x 10 columns...\n",
              static_cast<long long>(rows));
  auto [left_file, right_file] = write_inputs(rows);
  const SpooledBenchInput left(std::move(left_file));
  const SpooledBenchInput right(std::move(right_file));

  std::printf("%8s %9s %9s %14s %9s %16s %6s   %s\n", "threads", "seconds", "cpu s",
              "rows/s (both)", "speed-up", "peak growth MiB", "load", "changed/added/removed/dups");
  double single = 0;
  for (const std::uint64_t threads : counts) {
    // Best of two runs, each in a fresh child process.
    Outcome best{1e9, 0, 0, 0, 0, 0, 0};
    const double load = load_average();
    for (int round = 0; round < 2; ++round) {
      std::fflush(stdout);
      int pipe_fds[2];
      if (pipe(pipe_fds) != 0) return 1;
      const pid_t child = fork();
      if (child == 0) {
        close(pipe_fds[0]);
        const Outcome out = run_once(left, right, threads);
        if (write(pipe_fds[1], &out, sizeof out) != sizeof out) _exit(1);
        _exit(0);
      }
      close(pipe_fds[1]);
      Outcome out{};
      const bool got = read(pipe_fds[0], &out, sizeof out) == sizeof out;
      close(pipe_fds[0]);
      int status = 0;
      waitpid(child, &status, 0);
      if (!got || status != 0) {
        std::fprintf(stderr, "the run with %llu threads failed (status %d)\n",
                     static_cast<unsigned long long>(threads), status);
        return 1;
      }
      if (out.seconds < best.seconds) best = out;
    }
    if (threads == 1) single = best.seconds;
    std::printf("%8llu %9.3f %9.2f %12.2f M %8.2fx %16.1f %6.1f   %llu/%llu/%llu/%llu\n",
                static_cast<unsigned long long>(threads), best.seconds, best.cpu,
                2.0 * static_cast<double>(rows) / best.seconds / 1e6, single / best.seconds,
                static_cast<double>(best.peak_growth_kib) / 1024.0, load,
                static_cast<unsigned long long>(best.changed),
                static_cast<unsigned long long>(best.added),
                static_cast<unsigned long long>(best.removed),
                static_cast<unsigned long long>(best.duplicates));
  }
  return 0;
}
