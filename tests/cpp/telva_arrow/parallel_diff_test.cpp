// The whole diff at several thread counts: random tables with null keys, duplicates on either
// side, a composite key with dictionary and view columns, and batches from 1 to 70,000 rows give
// byte-identical results at 1, 2, 3, 8 and 64 threads, whichever key pass the read-ahead picks.
// Then the partitioned path's failures, in the key pass and on the member path: each returns the
// first error and leaves no thread and no spill file behind.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/cells/column_plans.hpp"
#include "telva_arrow/cells/column_plans_internal.hpp"
#include "telva_arrow/memory_table_input.hpp"
#include "telva_arrow/pool_test_support.hpp"
#include "telva_arrow/table_driver.hpp"

namespace telva_arrow {
namespace {

using varnel_test::MemoryTableInput;

// One generated row.
struct Row {
  std::optional<std::int32_t> k1;
  std::optional<std::string> k2;
  std::int64_t v = 0;
  std::optional<std::string> s;
  std::optional<std::string> d;
  double f = 0;
};

// Left: k1 int32, k2 dictionary<int32, utf8>, v, s (utf8 view), d (dictionary<int16, utf8>), f.
// Right: the same key and values, k2 as a view and the columns in another order.
std::shared_ptr<arrow::Schema> left_schema() {
  return arrow::schema(
      {arrow::field("k1", arrow::int32()),
       arrow::field("k2", arrow::dictionary(arrow::int32(), arrow::utf8())),
       arrow::field("v", arrow::int64(), true, arrow::key_value_metadata({"m"}, {"1"})),
       arrow::field("s", arrow::utf8_view()),
       arrow::field("d", arrow::dictionary(arrow::int16(), arrow::utf8())),
       arrow::field("f", arrow::float64())},
      arrow::key_value_metadata({"side"}, {"left"}));
}

std::shared_ptr<arrow::Schema> right_schema() {
  return arrow::schema({arrow::field("f", arrow::float64()), arrow::field("s", arrow::utf8_view()),
                        arrow::field("k2", arrow::utf8_view()), arrow::field("k1", arrow::int32()),
                        arrow::field("d", arrow::dictionary(arrow::int16(), arrow::utf8())),
                        arrow::field("v", arrow::int64())});
}

void check(const arrow::Status& status) {
  if (!status.ok()) throw std::runtime_error(status.ToString());
}

// The rows as one batch of `schema` (the column set of either side).
std::shared_ptr<arrow::RecordBatch> to_batch(const std::shared_ptr<arrow::Schema>& schema,
                                             const std::vector<Row>& rows) {
  arrow::ArrayVector columns;
  for (const auto& field : schema->fields()) {
    std::unique_ptr<arrow::ArrayBuilder> builder;
    check(arrow::MakeBuilder(arrow::default_memory_pool(), field->type(), &builder));
    const std::string& name = field->name();
    for (const Row& row : rows) {
      if (name == "k1") {
        auto& b = static_cast<arrow::Int32Builder&>(*builder);
        check(row.k1 ? b.Append(*row.k1) : b.AppendNull());
      } else if (name == "v") {
        check(static_cast<arrow::Int64Builder&>(*builder).Append(row.v));
      } else if (name == "f") {
        check(static_cast<arrow::DoubleBuilder&>(*builder).Append(row.f));
      } else {
        const std::optional<std::string>& text = name == "k2"  ? row.k2
                                                 : name == "s" ? row.s
                                                               : row.d;
        if (field->type()->id() == arrow::Type::DICTIONARY) {
          auto& b = static_cast<arrow::StringDictionaryBuilder&>(*builder);
          check(text ? b.Append(*text) : b.AppendNull());
        } else {
          auto& b = static_cast<arrow::StringViewBuilder&>(*builder);
          check(text ? b.Append(*text) : b.AppendNull());
        }
      }
    }
    std::shared_ptr<arrow::Array> array;
    check(builder->Finish(&array));
    columns.push_back(std::move(array));
  }
  return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(rows.size()), columns);
}

// Two sides over a universe of keys: each key has 0 to 3 rows on each side (mostly one), right
// rows equal to the key's left row or not. Null key components come from the universe.
// Keys from `left_keys` on have no left row.
std::pair<std::vector<Row>, std::vector<Row>> random_sides(std::mt19937& rng, std::size_t keys,
                                                           std::size_t left_keys) {
  std::vector<Row> left;
  std::vector<Row> right;
  const auto count = [&] {
    const unsigned x = rng() % 100;
    return x < 15 ? 0 : x < 85 ? 1 : x < 95 ? 2 : 3;
  };
  const auto random_row = [&](std::size_t u) {
    Row row;
    const auto a = static_cast<std::int32_t>(u % 1000);
    const std::size_t b = u / 1000;
    if (a != 999) row.k1 = a;  // (k1, k2) stays a one-to-one image of u
    if (b % 50 != 49) row.k2 = "key-" + std::to_string(b);
    row.v = static_cast<std::int64_t>(rng() % 4);
    if (rng() % 9 != 0) row.s = std::string(rng() % 16, static_cast<char>('a' + rng() % 3));
    if (rng() % 7 != 0) row.d = "d" + std::to_string(rng() % 3);
    const double floats[] = {0.0, -0.0, 1.5, std::nan("")};
    row.f = floats[rng() % 4];
    return row;
  };
  for (std::size_t u = 0; u < keys; ++u) {
    const int l = u < left_keys ? count() : 0;
    const int r = count();
    Row first = random_row(u);
    for (int i = 0; i < l; ++i) left.push_back(i == 0 ? first : random_row(u));
    for (int i = 0; i < r; ++i) {
      right.push_back(l > 0 && rng() % 5 < 3 ? first : random_row(u));
    }
  }
  std::shuffle(left.begin(), left.end(), rng);
  std::shuffle(right.begin(), right.end(), rng);
  return {std::move(left), std::move(right)};
}

// The rows cut into batches: the given leading sizes, then random sizes up to `max_rest`.
std::vector<std::shared_ptr<arrow::RecordBatch>> cut(const std::shared_ptr<arrow::Schema>& schema,
                                                     const std::vector<Row>& rows,
                                                     std::vector<std::size_t> leading,
                                                     std::size_t max_rest, std::mt19937& rng) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < rows.size()) {
    const std::size_t size = next < leading.size() ? leading[next++] : 1 + rng() % max_rest;
    const std::size_t end = std::min(rows.size(), at + size);
    batches.push_back(
        to_batch(schema, std::vector<Row>(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                          rows.begin() + static_cast<std::ptrdiff_t>(end))));
    at = end;
  }
  return batches;
}

// An input whose readers note the most threads the process had while it was read: above the
// count before the diff only when a pool ran.
class ObservedInput final : public TableInput {
 public:
  ObservedInput(std::shared_ptr<MemoryTableInput> inner, std::atomic<std::size_t>& most)
      : inner_(std::move(inner)), most_(most) {}
  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
  TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override {
    TELVA_ASSIGN_OR_RETURN(auto reader, inner_->open());
    return std::unique_ptr<arrow::RecordBatchReader>(new Reader(std::move(reader), most_));
  }

 private:
  struct Reader final : arrow::RecordBatchReader {
    Reader(std::unique_ptr<arrow::RecordBatchReader> r, std::atomic<std::size_t>& m)
        : inner(std::move(r)), most(m) {}
    std::shared_ptr<arrow::Schema> schema() const override { return inner->schema(); }
    arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
      const std::size_t now = varnel_test::thread_count();
      std::size_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      return inner->ReadNext(batch);
    }
    std::unique_ptr<arrow::RecordBatchReader> inner;
    std::atomic<std::size_t>& most;
  };
  std::shared_ptr<MemoryTableInput> inner_;
  std::atomic<std::size_t>& most_;
};

// The IPC bytes of a batch with its schema and metadata.
std::string ipc_bytes(const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto sink = arrow::io::BufferOutputStream::Create();
  check(sink.status());
  auto writer = arrow::ipc::MakeStreamWriter(*sink, batch->schema());
  check(writer.status());
  check((*writer)->WriteRecordBatch(*batch));
  check((*writer)->Close());
  auto buffer = (*sink)->Finish();
  check(buffer.status());
  return (*buffer)->ToString();
}

// Everything a diff reports, as bytes.
std::string fingerprint(const output::TableDiff& diff) {
  std::string out = std::to_string(diff.rows_added) + " " + std::to_string(diff.rows_removed) +
                    " " + std::to_string(diff.rows_changed) + " " +
                    std::to_string(diff.duplicate_keys) + " " + std::to_string(diff.null_keys) +
                    " " + std::to_string(diff.cells_changed) + "\n";
  auto schema_batch = diff.schema_record_batch();
  check(schema_batch.status());
  for (const auto& batch : {*schema_batch, diff.row_diff.rows_added, diff.row_diff.rows_removed,
                            diff.row_diff.duplicate_keys, diff.row_diff.cells_changed}) {
    out += ipc_bytes(batch);
  }
  // The JSON document, or the error of a diff too large for it.
  auto json = diff.to_json();
  out += json.ok() ? *json : json.error().message();
  return out;
}

struct Plan {
  const char* name;
  std::size_t keys;
  std::size_t left_keys;
  std::vector<std::size_t> left_leading;
  std::size_t left_rest;
  std::vector<std::size_t> right_leading;
  std::size_t right_rest;
  bool partitioned;  // at two threads or more
};

TEST(ParallelDiff, SameResultAtEveryThreadCount) {
  std::vector<std::size_t> ones(300, 1);
  const Plan plans[] = {
      {"left opens with 50,000 rows", 64'000, 64'000, {50'000}, 4'000, {}, 20'000, true},
      {"small left, one 70,000-row right batch", 70'000, 28'000, {}, 3'000, {70'000}, 1, true},
      {"one 70,000-row left batch, single-row right batches",
       70'000,
       70'000,
       {70'000},
       1,
       ones,
       9'000,
       true},
      {"both sides within the read-ahead", 15'000, 15'000, {}, 2'500, {}, 700, false},
  };
  std::uint32_t seed = 11;
  for (const Plan& plan : plans) {
    SCOPED_TRACE(plan.name);
    std::mt19937 rng(seed++);
    const auto [left_rows, right_rows] = random_sides(rng, plan.keys, plan.left_keys);
    const auto left = std::make_shared<MemoryTableInput>(
        left_schema(), cut(left_schema(), left_rows, plan.left_leading, plan.left_rest, rng));
    const auto right = std::make_shared<MemoryTableInput>(
        right_schema(), cut(right_schema(), right_rows, plan.right_leading, plan.right_rest, rng));
    std::string expected;
    for (const std::uint64_t threads : {1, 2, 3, 8, 64}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const std::size_t threads_before = varnel_test::thread_count();
      const std::size_t fds_before = varnel_test::open_fd_count();
      std::atomic<std::size_t> most{0};
      const ObservedInput observed_left(left, most);
      const ObservedInput observed_right(right, most);
      auto options = plan::TableDiffOptions::make({"k1", "k2"});
      options.threads = threads;
      auto diff = diff_inputs(observed_left, observed_right, options);
      ASSERT_TRUE(diff.ok()) << diff.error().message();
      EXPECT_EQ(most.load() > threads_before, threads >= 2 && plan.partitioned);
      EXPECT_EQ(varnel_test::open_fd_count(), fds_before) << "a spill file was left open";
      const std::string got = fingerprint(*diff);
      if (threads == 1) {
        expected = got;
        // The generator covers every class of key.
        EXPECT_GT(diff->rows_added, 0u);
        EXPECT_GT(diff->rows_removed, 0u);
        EXPECT_GT(diff->rows_changed, 0u);
        EXPECT_GT(diff->duplicate_keys, 0u);
        EXPECT_GT(diff->null_keys, 0u);
      } else {
        EXPECT_TRUE(got == expected) << "the result differs from the single-threaded one";
      }
    }
  }
}

}  // namespace
}  // namespace telva_arrow

namespace telva_arrow {
namespace {

std::shared_ptr<arrow::Schema> fault_schema() {
  return arrow::schema({arrow::field("id", arrow::int64()),
                        arrow::field("d", arrow::dictionary(arrow::int32(), arrow::utf8())),
                        arrow::field("v", arrow::utf8())});
}

// Rows first..first+n-1 with ids and a dictionary whose indices are valid, or one of them
// pointing past the dictionary (hashing such a batch fails in its worker).
std::shared_ptr<arrow::RecordBatch> fault_batch(std::int64_t first, std::int64_t n,
                                                bool bad_index = false, bool changed = false) {
  arrow::Int64Builder ids;
  arrow::Int32Builder indices;
  arrow::StringBuilder values;
  for (std::int64_t i = first; i < first + n; ++i) {
    check(ids.Append(i));
    check(indices.Append(bad_index && i == first + n / 2 ? 7 : static_cast<std::int32_t>(i % 2)));
    check(values.Append(changed && i % 5 == 0 ? "changed" : (i % 3 == 0 ? "x" : "y")));
  }
  std::shared_ptr<arrow::Array> id, index, value;
  check(ids.Finish(&id));
  check(indices.Finish(&index));
  check(values.Finish(&value));
  auto dictionary = varnel_test::arr(arrow::utf8(), R"(["even", "odd"])");
  auto dict =
      std::make_shared<arrow::DictionaryArray>(fault_schema()->field(1)->type(), index, dictionary);
  return arrow::RecordBatch::Make(fault_schema(), n, {id, dict, value});
}

// The left side opens with 50,000 rows, so two threads or more take the partitioned path.
std::vector<std::shared_ptr<arrow::RecordBatch>> fault_side(std::int64_t shift) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches{fault_batch(shift, 50'000)};
  for (int b = 0; b < 12; ++b) batches.push_back(fault_batch(shift + 50'000 + b * 1'000, 1'000));
  return batches;
}

TEST(ParallelDiff, FailuresLeaveNoThreadAndNoSpillFile) {
  enum class Fault { LeftRead, RightRead, RightWorkerFails, RightWorkerThrows, BothRead };
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {{"left reader error midway", Fault::LeftRead},
                        {"right reader error midway", Fault::RightRead},
                        {"right worker fails", Fault::RightWorkerFails},
                        {"right worker throws", Fault::RightWorkerThrows},
                        {"left error first", Fault::BothRead}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto left_batches = fault_side(0);
    auto right_batches = fault_side(10);
    if (c.fault == Fault::RightWorkerFails) right_batches[6] = fault_batch(56'000, 1'000, true);
    if (c.fault == Fault::RightWorkerThrows) {
      // A batch without its value columns breaks the hashing's invariant inside a worker. It
      // carries its own one-field schema: a batch whose columns fall short of its schema would
      // be undefined behaviour inside Arrow itself.
      right_batches[6] = arrow::RecordBatch::Make(arrow::schema({fault_schema()->field(0)}), 1'000,
                                                  {fault_batch(56'000, 1'000)->column(0)});
    }
    std::optional<TableDiffError> sequential_error;
    for (const std::uint64_t threads : {1, 2, 8, 64}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      auto left = std::make_shared<MemoryTableInput>(fault_schema(), left_batches);
      auto right = std::make_shared<MemoryTableInput>(fault_schema(), right_batches);
      if (c.fault == Fault::LeftRead || c.fault == Fault::BothRead) {
        left->fail_before(4, 1, "left disk went away");
      }
      if (c.fault == Fault::RightRead || c.fault == Fault::BothRead) {
        right->fail_before(4, 1, "right disk went away");
      }
      if (c.fault == Fault::RightWorkerThrows && threads == 1) continue;  // throws on the caller
      const std::size_t threads_before = varnel_test::thread_count();
      const std::size_t fds_before = varnel_test::open_fd_count();
      auto options = plan::TableDiffOptions::make({"id"});
      options.threads = threads;
      auto diff = diff_inputs(*left, *right, options);
      ASSERT_FALSE(diff.ok());
      const TableDiffError error = diff.error();
      switch (c.fault) {
        case Fault::LeftRead:
        case Fault::BothRead:
          EXPECT_EQ(error, TableDiffError::read("IOError: left disk went away"));
          break;
        case Fault::RightRead:
          EXPECT_EQ(error, TableDiffError::read("IOError: right disk went away"));
          break;
        case Fault::RightWorkerFails:
          EXPECT_EQ(error, TableDiffError::read("Index error: Index 7 out of bounds"));
          break;
        case Fault::RightWorkerThrows:
          EXPECT_EQ(error.kind(), TableDiffError::Kind::WorkerPanic);
          EXPECT_EQ(error.message().rfind(
                        "a parallel row-diff worker thread panicked: internal error: ", 0),
                    0u)
              << error.message();
          break;
      }
      // The partitioned path reports what the single-threaded one does.
      if (threads == 1) sequential_error = error;
      if (sequential_error) {
        EXPECT_EQ(error, *sequential_error);
      }
      EXPECT_EQ(varnel_test::settled_thread_count(threads_before), threads_before);
      EXPECT_EQ(varnel_test::open_fd_count(), fds_before) << "a spill file was left open";
      EXPECT_EQ(left->use().live_readers, 0);
      EXPECT_EQ(right->use().live_readers, 0);
    }
  }
}

// Failures of the partitioned member path: the left re-read's reader, a compare worker that fails
// or throws, a spill disk that fills up. Each ends the diff with the failure's own error (`Read`,
// or `WorkerPanic` for a throw), every thread joined, no file left.
TEST(ParallelDiff, MemberPathFailuresLeaveNoThreadAndNoSpillFile) {
  enum class Fault { LeftReread, CompareFails, CompareThrows, SpillFull };
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {{"left reader error midway through the re-read", Fault::LeftReread},
                        {"a compare worker fails", Fault::CompareFails},
                        {"a compare worker throws", Fault::CompareThrows},
                        {"the spill disk is full", Fault::SpillFull}};
  std::vector<std::shared_ptr<arrow::RecordBatch>> right_batches{
      fault_batch(10, 50'000, false, true)};
  for (int b = 0; b < 12; ++b) {
    right_batches.push_back(fault_batch(50'010 + b * 1'000, 1'000, false, true));
  }
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::uint64_t threads : {1, 2, 8, 64}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      if (c.fault != Fault::LeftReread && threads == 1) continue;  // no pool, no spill
      auto left = std::make_shared<MemoryTableInput>(fault_schema(), fault_side(0));
      auto right = std::make_shared<MemoryTableInput>(fault_schema(), right_batches);
      // The first open is the key pass's; the second is the re-read (or, on one thread, the
      // sequential member path's read of the left side).
      if (c.fault == Fault::LeftReread) left->fail_before(6, 2, "left disk went away");
      if (c.fault == Fault::CompareFails) cells::internal::fail_compare_at_row_for_test(500);
      if (c.fault == Fault::CompareThrows) cells::internal::fail_compare_at_row_for_test(500, true);
      const std::size_t threads_before = varnel_test::thread_count();
      const std::size_t fds_before = varnel_test::open_fd_count();
      auto options = plan::TableDiffOptions::make({"id"});
      options.threads = threads;
      if (c.fault == Fault::SpillFull) {
        rlimit small = saved;
        small.rlim_cur = 1'500;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      auto diff = diff_inputs(*left, *right, options);
      ::setrlimit(RLIMIT_FSIZE, &saved);
      cells::internal::fail_compare_at_row_for_test(-1);
      ASSERT_FALSE(diff.ok());
      const TableDiffError error = diff.error();
      switch (c.fault) {
        case Fault::LeftReread:
          EXPECT_EQ(error, TableDiffError::read("IOError: left disk went away"));
          break;
        case Fault::CompareFails:
          EXPECT_EQ(error, TableDiffError::read("injected compare failure"));
          break;
        case Fault::CompareThrows:
          EXPECT_EQ(error, TableDiffError::worker_panic("injected compare exception"));
          break;
        case Fault::SpillFull:
          EXPECT_EQ(error.kind(), TableDiffError::Kind::Read);
          EXPECT_NE(error.message().find("a spool file"), std::string::npos) << error.message();
          EXPECT_NE(error.message().find("File too large"), std::string::npos) << error.message();
          break;
      }
      EXPECT_EQ(varnel_test::settled_thread_count(threads_before), threads_before);
      EXPECT_EQ(varnel_test::open_fd_count(), fds_before) << "a spill file was left open";
      EXPECT_EQ(left->use().live_readers, 0);
      EXPECT_EQ(right->use().live_readers, 0);
    }
  }
  ::sigaction(SIGXFSZ, &previous, nullptr);
}

}  // namespace
}  // namespace telva_arrow
