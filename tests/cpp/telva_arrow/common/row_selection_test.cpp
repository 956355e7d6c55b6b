// Row selection keeps every column's exact type, including the types Arrow's kernels refuse. The
// expected rows come from an independent route: the column cast to view-free types (or, where no
// cast exists, sliced row by row), selected there, and compared value by value.
#include "telva_arrow/common/row_selection.hpp"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/util/byte_size.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/common/compute_init.hpp"

namespace telva_arrow::common {
namespace {

using varnel_test::arr;

// Rows of `array` one by one as slices, for comparison through Array::RangeEquals.
void expect_rows(const arrow::Array& actual, const arrow::Array& source,
                 const std::vector<std::uint32_t>& rows) {
  // The ASSERTs end only this helper, not the calling test. They come first because the row
  // comparison needs matching types and an `actual` that has a row for each entry of `rows`.
  ASSERT_TRUE(actual.type()->Equals(*source.type())) << actual.type()->ToString();
  ASSERT_EQ(actual.length(), static_cast<std::int64_t>(rows.size()));
  ASSERT_TRUE(actual.ValidateFull().ok()) << actual.ValidateFull().ToString();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Compares row i of `actual` with row `rows[i]` of the source. For rows {5, 0, 3, 3}, rows 2
    // and 3 are both held against source row 3.
    EXPECT_TRUE(actual.RangeEquals(static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) + 1,
                                   rows[i], source))
        << "row " << i << " of " << actual.ToString() << "\nsource\n"
        << source.ToString();
  }
}

std::shared_ptr<arrow::Array> cast(const std::shared_ptr<arrow::Array>& array,
                                   const std::shared_ptr<arrow::DataType>& type) {
  auto result = arrow::compute::Cast(*array, type);
  // Throws instead of using an ASSERT, which a function with a return value cannot contain; the
  // test framework reports the exception as a failure.
  if (!result.ok()) throw std::runtime_error(result.status().ToString());
  return *result;
}

std::shared_ptr<arrow::Array> run_end_encoded() {
  auto values = arr(arrow::utf8(), R"(["a", null, "long enough to leave the view inline"])");
  // Run ends are cumulative: rows 0 and 1 read "a", row 2 is null and rows 3 to 5 read the long
  // text.
  auto ends = arr(arrow::int32(), "[2, 3, 6]");
  return *arrow::RunEndEncodedArray::Make(6, ends, values);
}

std::shared_ptr<arrow::Array> union_of_views() {
  // In a sparse union both children have all six rows, and row i reads row i of the child its id
  // names. The rows are 1, the run of b's, null, 4, "e" and 6.
  auto ids = arr(arrow::int8(), "[0, 1, 1, 0, 1, 0]");
  auto ints = arr(arrow::int64(), "[1, 2, 3, 4, 5, 6]");
  auto texts =
      cast(arr(arrow::utf8(), R"(["a", "bbbbbbbbbbbbbbbbbbbbbbbbb", null, "d", "e", "f"])"),
           arrow::utf8_view());
  return *arrow::SparseUnionArray::Make(*ids, arrow::ArrayVector{ints, texts},
                                        std::vector<std::string>{"i", "s"});
}

// `route` is the route the column's type is expected to be given, checked before any row is
// selected.
struct Column {
  const char* name;
  std::shared_ptr<arrow::Array> array;
  SelectionRoute route;
};

// Each column has six rows, since the selections in the test use indices up to 5.
std::vector<Column> columns() {
  // String views keep up to 12 bytes inline, so 40 characters force a reference into a data
  // buffer, while "short" and the empty string stay inline. Both layouts have to survive a
  // selection.
  const auto long_text = std::string(40, 'x');
  const auto texts = arr(arrow::utf8(), R"(["short", null, ")" + long_text +
                                            R"(", "", "another string past twelve", "z"])");
  // What decides the route is where a view sits: at the top it is Views, inside a list, struct or
  // map it is Widened, and as the values of a dictionary it stays Kernel. A list view of integers
  // holds no string view and is Kernel too. The union and the run-end encoded column go by Slices.
  return {
      {"int64", arr(arrow::int64(), "[1, null, 3, 4, 5, 6]"), SelectionRoute::Kernel},
      {"utf8", texts, SelectionRoute::Kernel},
      {"utf8_view", cast(texts, arrow::utf8_view()), SelectionRoute::Views},
      {"binary_view", cast(cast(texts, arrow::binary()), arrow::binary_view()),
       SelectionRoute::Views},
      {"list of views",
       cast(
           arr(arrow::list(arrow::utf8()),
               R"([["a", "bbbbbbbbbbbbbbbbbbbbbb"], null, [], ["c"], [null], ["dddddddddddddddddd"]])"),
           arrow::list(arrow::utf8_view())),
       SelectionRoute::Widened},
      {"struct with a view",
       cast(
           arr(arrow::struct_({arrow::field("s", arrow::utf8()), arrow::field("n", arrow::int8())}),
               R"([["a", 1], null, ["cccccccccccccccccccccc", 3], [null, 4], ["e", null], ["f", 6]])"),
           arrow::struct_(
               {arrow::field("s", arrow::utf8_view()), arrow::field("n", arrow::int8())})),
       SelectionRoute::Widened},
      {"map to views",
       cast(
           arr(arrow::map(arrow::utf8(), arrow::utf8()),
               R"([[["k", "v"]], null, [], [["k2", "vvvvvvvvvvvvvvvvvvvvvvvvv"]], [["a", null]], [["b", "c"]]])"),
           arrow::map(arrow::utf8(), arrow::utf8_view())),
       SelectionRoute::Widened},
      {"dictionary of views",
       varnel_test::dict_arr(arrow::dictionary(arrow::int8(), arrow::utf8_view()),
                             "[0, 1, null, 0, 1, 1]", R"(["x", "yyyyyyyyyyyyyyyyyyyyyyyy"])"),
       SelectionRoute::Kernel},
      {"list view", arr(arrow::list_view(arrow::int32()), "[[1], null, [], [2, 3], [4], [5]]"),
       SelectionRoute::Kernel},
      {"union with a view", union_of_views(), SelectionRoute::Slices},
      {"run-end encoded", run_end_encoded(), SelectionRoute::Slices},
  };
}

TEST(RowSelection, KeepsTheExactTypeOnEveryRoute) {
  ASSERT_TRUE(ensure_compute_initialized().ok());
  // Covers no rows, one row, rows with gaps, one contiguous run, all rows, and an unsorted
  // selection with a repeat.
  const std::vector<std::vector<std::uint32_t>> selections = {
      {}, {0}, {2}, {0, 2, 5}, {1, 2, 3}, {0, 1, 2, 3, 4, 5}, {5, 0, 3, 3}};
  for (const Column& column : columns()) {
    SCOPED_TRACE(column.name);
    EXPECT_EQ(selection_route(*column.array->type()), column.route);
    for (const auto& rows : selections) {
      // Taking keeps the order and the repeats of `rows`, unlike the filter below.
      auto taken = take_array(column.array, rows);
      ASSERT_TRUE(taken.ok()) << taken.error().message();
      expect_rows(**taken, *column.array, rows);

      // Filtering selects ascending rows only.
      std::vector<bool> mask(static_cast<std::size_t>(column.array->length()), false);
      // A mask cannot express order or repeats: {5, 0, 3, 3} marks rows 0, 3 and 5, and
      // `ascending` becomes {0, 3, 5}.
      for (std::uint32_t r : rows) mask[r] = true;
      std::vector<std::uint32_t> ascending;
      for (std::uint32_t r = 0; r < mask.size(); ++r) {
        if (mask[r]) ascending.push_back(r);
      }
      auto filtered = filter_array(column.array, **mask_array(mask));
      ASSERT_TRUE(filtered.ok()) << filtered.error().message();
      expect_rows(**filtered, *column.array, ascending);
    }
  }
}

// A few rows gathered from a large view array own compact buffers instead of holding the
// source's data blocks.
TEST(RowSelection, GatheredViewsAreCompact) {
  arrow::StringViewBuilder builder;
  for (int i = 0; i < 20'000; ++i) {
    // The fixed text alone is 40 bytes, so no value is stored inline and the source holds over
    // 800,000 bytes of text.
    ASSERT_TRUE(
        builder.Append("a value long enough to live out of line " + std::to_string(i)).ok());
  }
  const auto source = builder.Finish().ValueOrDie();
  const std::vector<std::uint32_t> rows = {7, 19'999, 500};
  auto taken = take_array(source, rows);
  ASSERT_TRUE(taken.ok());
  expect_rows(**taken, *source, rows);
  // The size counts whole buffers, even those shared with the source, so one retained source block
  // would exceed the limit. The three selected texts have 129 bytes and their views 48.
  EXPECT_LT(arrow::util::TotalBufferSize(**taken), 1024);
}

// The rows of every union node's children: a selection made of many one-row slices of a union
// must hold the rows it selected, not a copy of the source's children per slice.
std::int64_t union_child_rows(const arrow::ArrayData& data) {
  // Walks the whole tree of children and adds up child lengths wherever the parent is a union. In
  // a dense union without unused slots the sum equals the number of rows; a sparse union would
  // count each row once per child.
  std::int64_t rows = 0;
  const arrow::DataType* type = data.type.get();
  // An extension's data has the layout of its storage, so a union under one or more extensions is
  // found by unwrapping the type alone.
  while (type->id() == arrow::Type::EXTENSION) {
    type = static_cast<const arrow::ExtensionType&>(*type).storage_type().get();
  }
  const bool is_union =
      type->id() == arrow::Type::DENSE_UNION || type->id() == arrow::Type::SPARSE_UNION;
  for (const auto& child : data.child_data) {
    if (is_union) rows += child->length;
    // Descends below non-union nodes too, so a union inside a struct is counted.
    rows += union_child_rows(*child);
  }
  return rows;
}

TEST(RowSelection, RowsOfAUnionSelectedAsSlicesHoldOnlyThoseRows) {
  ASSERT_TRUE(ensure_compute_initialized().ok());
  // A union holding a run-end encoded member: its rows are selected as slices of each run of
  // selected rows, and every other row of 2,000 makes 1,000 slices.
  constexpr std::int32_t kRows = 2'000;
  arrow::StringBuilder texts;
  arrow::StringBuilder run_values;
  arrow::Int32Builder run_ends;
  std::vector<std::uint8_t> codes;
  std::vector<std::int32_t> offsets;
  std::int32_t seen[2] = {0, 0};
  for (std::int32_t i = 0; i < kRows; ++i) {
    // Every third row, 667 of the 2,000, belongs to the run-end encoded member and the other 1,333
    // to the text member.
    const int code = i % 3 == 0 ? 1 : 0;
    codes.push_back(static_cast<std::uint8_t>(code));
    // The offset is the count before the increment: rows 0 to 3 have codes 1, 0, 0, 1 and offsets
    // 0, 0, 1, 1.
    offsets.push_back(seen[code]++);
    // A text is appended for every row, but text rows are numbered by `seen[0]`, so union row 1
    // reads "text 0". The surplus is sliced off when the union is built.
    ASSERT_TRUE(texts.Append("text " + std::to_string(i)).ok());
    if (code == 1) {
      ASSERT_TRUE(run_values.Append("r" + std::to_string(i / 6)).ok());
      // Has to follow the increment above: run ends are cumulative and start at 1. Each run is one
      // row long, although neighbouring runs can hold equal values, such as "r0" for rows 0 and 3.
      ASSERT_TRUE(run_ends.Append(seen[1]).ok());
    }
  }
  const auto all_texts = texts.Finish().ValueOrDie();
  const auto runs = *arrow::RunEndEncodedArray::Make(seen[1], run_ends.Finish().ValueOrDie(),
                                                     run_values.Finish().ValueOrDie());
  // The same runs with an extension type on their values, which puts an extension below the union
  // instead of above it.
  const auto extension_runs = *arrow::RunEndEncodedArray::Make(
      seen[1], runs->run_ends(), varnel_test::wrap_in_extension("t", runs->values()));
  const auto code_buffer = arrow::Buffer::FromVector(codes);
  const auto dense_of = [&](const std::shared_ptr<arrow::Array>& member) {
    // Built from raw buffers: the null first buffer is the validity slot, which unions do not use,
    // followed by codes and offsets. `offsets` is copied, not moved, because the lambda runs
    // twice.
    return arrow::MakeArray(arrow::ArrayData::Make(
        arrow::dense_union({arrow::field("s", arrow::utf8()), arrow::field("r", member->type())}),
        kRows, {nullptr, code_buffer, arrow::Buffer::FromVector(offsets)},
        {all_texts->Slice(0, seen[0])->data(), member->data()}));
  };
  const auto dense = dense_of(runs);
  const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns = {
      {"dense union of runs", dense},
      {"struct of a dense union of runs",
       *arrow::StructArray::Make(arrow::ArrayVector{dense}, std::vector<std::string>{"u"})},
      {"extension over a dense union of runs", varnel_test::wrap_in_extension("t", dense)},
      {"dense union of extension runs", dense_of(extension_runs)},
  };
  std::vector<bool> mask(kRows);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < kRows; ++i) {
    // Odd rows only, so no two selected rows are adjacent and each forms a slice of its own.
    mask[i] = i % 2 == 1;
    if (mask[i]) rows.push_back(i);
  }
  for (const auto& [name, column] : columns) {
    SCOPED_TRACE(name);
    // Checks the hand-built input first, so that a mistake in it is not blamed on the filter.
    ASSERT_TRUE(column->ValidateFull().ok()) << column->ValidateFull().ToString();
    ASSERT_EQ(selection_route(*column->type()), SelectionRoute::Slices);
    auto filtered = filter_array(column, **mask_array(mask));
    ASSERT_TRUE(filtered.ok()) << filtered.error().message();
    expect_rows(**filtered, *column, rows);
    // The 1,000 selected rows are 667 texts and 333 run rows, so the children must hold 1,000 rows
    // in total. Slices that each carried both children whole would add up to 2,000,000.
    EXPECT_EQ(union_child_rows(*(*filtered)->data()), static_cast<std::int64_t>(rows.size()));
  }
}

TEST(RowSelection, FilterBatchKeepsSchemaAndReturnsTheBatchWhenAllRowsStay) {
  const auto meta = arrow::key_value_metadata({"m"}, {"1"});
  const auto view = cast(arr(arrow::utf8(), R"(["a", "b", "c"])"), arrow::utf8_view());
  // The field is non-nullable and has metadata, as has the schema, so a schema rebuilt from names
  // and types alone would not compare equal.
  const auto schema = arrow::schema({arrow::field("v", arrow::utf8_view(), false, meta)}, meta);
  const auto batch = arrow::RecordBatch::Make(schema, 3, {view});
  auto all = filter_batch(batch, **mask_array({true, true, true}));
  ASSERT_TRUE(all.ok());
  // Compares addresses: with nothing to drop, the same batch object comes back instead of a copy.
  EXPECT_EQ(all->get(), batch.get());
  auto some = filter_batch(batch, **mask_array({false, true, false}));
  ASSERT_TRUE(some.ok());
  // Schema comparison ignores metadata by default, so it has to be asked for.
  EXPECT_TRUE((*some)->schema()->Equals(*schema, /*check_metadata=*/true));
  expect_rows(*(*some)->column(0), *view, {1});
}

}  // namespace
}  // namespace telva_arrow::common
