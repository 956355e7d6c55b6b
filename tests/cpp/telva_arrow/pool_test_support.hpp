// Helpers for the tests of the table engine's pools: scripted readers and counts of the process's
// threads and open descriptors.
#pragma once

#include <arrow/api.h>
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnel_test {

// Entries of a /proc directory (without "." and "..").
inline std::size_t count_entries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Threads of this process.
inline std::size_t thread_count() {
  return count_entries("/proc/self/task");
}

// The thread count once it has come down to at most `expected`, or the last count seen after a
// second: a joined thread may stay listed for a moment after its join returned.
inline std::size_t settled_thread_count(std::size_t expected) {
  std::size_t n = thread_count();
  for (int i = 0; i < 100 && n > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = thread_count();
  }
  return n;
}

// Open descriptors of this process (the count's own directory handle included).
inline std::size_t open_fd_count() {
  return count_entries("/proc/self/fd");
}

// Yields the given batches in order; when `fail_at` is set, yields an error with `message` in
// place of the batch at that index, and ends after it.
class ScriptedReader : public arrow::RecordBatchReader {
 public:
  ScriptedReader(std::shared_ptr<arrow::Schema> schema,
                 std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
                 std::optional<std::size_t> fail_at = std::nullopt,
                 std::string message = "scripted read failure")
      : schema_(std::move(schema)),
        batches_(std::move(batches)),
        fail_at_(fail_at),
        message_(std::move(message)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    if (fail_at_ && next_ == *fail_at_) {
      next_ = batches_.size();
      fail_at_.reset();
      return arrow::Status::IOError(message_);
    }
    *batch = next_ < batches_.size() ? batches_[next_++] : nullptr;
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::optional<std::size_t> fail_at_;
  std::string message_;
  std::size_t next_ = 0;
};

}  // namespace varnel_test
