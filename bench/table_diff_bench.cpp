// Hand-run timing of one whole table diff (telva_arrow::diff_inputs) over two Arrow IPC stream
// files, the way the binding will run it: each input is first spooled to an anonymous spool file,
// then the driver diffs the two spooled inputs. bench/table_diff_bench.py generates the data and
// runs this program beside DuckDB and a pyarrow join on the same files.
//
// Usage: table_diff_bench LEFT.arrows RIGHT.arrows KEY THREADS
// Prints one line of JSON: spool and diff seconds, peak resident memory, spool file bytes, the peak
// of temporary disk held during the diff (input spools and spill files) and the result's counts.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "telva_arrow/spool/spool.hpp"
#include "telva_arrow/spool/spool_reader.hpp"
#include "telva_arrow/table_driver.hpp"

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

class SpooledInput final : public telva_arrow::TableInput {
 public:
  SpooledInput(telva_arrow::spool::SpoolFile file, std::uint64_t threads)
      : file_(std::move(file)), threads_(threads) {}
  std::shared_ptr<arrow::Schema> schema() const override { return file_.schema(); }
  telva_arrow::TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override {
    auto reader = telva_arrow::spool::reopen(file_, threads_);
    if (!reader.ok()) return telva_base::fail(std::move(reader).error());
    return std::unique_ptr<arrow::RecordBatchReader>(std::move(reader).value());
  }
  std::int64_t bytes() const {
    struct stat st{};
    return ::fstat(file_.handle().get(), &st) == 0 ? st.st_size : -1;
  }

 private:
  telva_arrow::spool::SpoolFile file_;
  std::uint64_t threads_;
};

std::unique_ptr<SpooledInput> spool_file(const std::string& path, std::uint64_t threads) {
  auto file = arrow::io::ReadableFile::Open(path);
  if (!file.ok()) die(file.status().ToString());
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(*file);
  if (!reader.ok()) die(reader.status().ToString());
  auto opened = telva_arrow::spool::open((*reader)->schema());
  if (!opened.ok()) die(opened.error().message());
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const auto status = (*reader)->ReadNext(&batch);
    if (!status.ok()) die(status.ToString());
    if (batch == nullptr) break;
    const auto written = opened->writer->write(*batch, "write table data to");
    if (!written.ok()) die(written.error().message());
  }
  const auto finished = opened->writer->finish();
  if (!finished.ok()) die(finished.error().message());
  return std::make_unique<SpooledInput>(std::move(opened->file), threads);
}

// The process's resident high-water mark (VmHWM); rusage would also count the high-water mark of
// whatever ran before the exec.
long long peak_rss_bytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib < 0 ? -1 : kib * 1024;
}

// Bytes held on disk by this process's open files in the temporary directory (the anonymous spool
// and spill files, which have no name to look for).
long long temp_bytes(const std::string& dir) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  long long total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<std::size_t>(n)).rfind(dir, 0) != 0) continue;
    struct stat st{};
    if (::stat(link.c_str(), &st) != 0) continue;
    if (seen.emplace(st.st_dev, st.st_ino).second)
      total += static_cast<long long>(st.st_blocks) * 512;
  }
  ::closedir(fds);
  return total;
}

// The peak of temp_bytes, sampled every 10 ms while it lives.
class TempDiskSampler {
 public:
  explicit TempDiskSampler(std::string dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
  ~TempDiskSampler() { stop(); }
  long long stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
      peak_ = std::max(peak_.load(), temp_bytes(dir_));
    }
    return peak_;
  }

 private:
  void run() {
    while (!done_) {
      peak_ = std::max(peak_.load(), temp_bytes(dir_));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string dir_;
  std::atomic<bool> done_{false};
  std::atomic<long long> peak_{0};
  std::thread thread_;
};

// CPU seconds of the whole process (every thread), user and system; on a loaded machine a steadier
// measure of the work done than the wall clock.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The kernel's part of `cpu_seconds`.
double system_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: table_diff_bench LEFT.arrows RIGHT.arrows KEY THREADS");
  const std::uint64_t threads = std::strtoull(argv[4], nullptr, 10);
  const auto start = std::chrono::steady_clock::now();
  const auto left = spool_file(argv[1], threads);
  const auto right = spool_file(argv[2], threads);
  const double spool_seconds = since(start);

  auto options = telva_arrow::plan::TableDiffOptions::make({argv[3]});
  options.threads = threads;
  char resolved[4096];
  const std::string tmp = telva_arrow::spool::temp_dir();
  const std::string dir = ::realpath(tmp.c_str(), resolved) != nullptr ? resolved : tmp;
  TempDiskSampler sampler(dir);
  const double cpu_start = cpu_seconds();
  const double system_start = system_seconds();
  const auto diff_start = std::chrono::steady_clock::now();
  auto result = telva_arrow::diff_inputs(*left, *right, options);
  const double diff_seconds = since(diff_start);
  const double diff_cpu_seconds = cpu_seconds() - cpu_start;
  const double diff_system_seconds = system_seconds() - system_start;
  const long long temp_peak = sampler.stop();
  if (!result.ok()) die(result.error().message());

  std::printf(
      "{\"spool_seconds\": %.3f, \"diff_seconds\": %.3f, \"diff_cpu_seconds\": %.3f, "
      "\"diff_system_seconds\": %.3f, "
      "\"peak_rss_bytes\": %lld, "
      "\"spool_bytes\": %lld, \"temp_peak_bytes\": %lld, \"rows_added\": %llu, "
      "\"rows_removed\": %llu, "
      "\"rows_changed\": %llu, \"cells_changed\": %llu}\n",
      spool_seconds, diff_seconds, diff_cpu_seconds, diff_system_seconds, peak_rss_bytes(),
      static_cast<long long>(left->bytes() + right->bytes()), temp_peak,
      static_cast<unsigned long long>(result->rows_added),
      static_cast<unsigned long long>(result->rows_removed),
      static_cast<unsigned long long>(result->rows_changed),
      static_cast<unsigned long long>(result->cells_changed));
  return 0;
}
