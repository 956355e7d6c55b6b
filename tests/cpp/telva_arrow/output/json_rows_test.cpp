/*
 * Checks how an Arrow record batch becomes JSON row objects and how those are serialized. The
 * tests build a batch from parallel lists of names and columns, pass it to rows_to_json, then look
 * at single cells of the RowObjects or at the text a CompactJsonWriter produces. The two stages
 * fail separately: too many rows is an error of the conversion, a name that is not valid UTF-8 one
 * of the writing. Cells are optional strings, which keeps a null apart from a string without
 * characters.
 */
#include "telva_arrow/output/json_rows.hpp"

#include <arrow/api.h>
#include <arrow/extension_type.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"

namespace telva_arrow::output {
namespace {

using varnel_test::arr;
using varnel_test::dict_arr;

using Row = std::map<std::string, std::optional<std::string>>;

// The lists run in parallel, so `names` needs at least as many entries as `columns`; names may
// repeat, which the duplicate-name test relies on. The row count comes from the first column, and
// RecordBatch::Make does not check that the others have the same length.
std::shared_ptr<arrow::RecordBatch> named_batch(
    const std::vector<std::string>& names,
    const std::vector<std::shared_ptr<arrow::Array>>& columns) {
  arrow::FieldVector fields;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    fields.push_back(arrow::field(names[i], columns[i]->type()));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), columns.empty() ? 0 : columns[0]->length(),
                                  columns);
}

// ADD_FAILURE records the error without leaving the function, which ASSERT_* could not do here
// because it returns void. The caller goes on with an empty RowObjects.
RowObjects converted(const arrow::RecordBatch& batch) {
  auto rows = rows_to_json(batch);
  if (!rows.ok()) {
    ADD_FAILURE() << rows.error().message();
    return {};
  }
  return std::move(rows).value();
}

// The cells of one single-column batch, top to bottom.
std::vector<std::optional<std::string>> column_cells(const std::shared_ptr<arrow::Array>& column) {
  const RowObjects rows = converted(*named_batch({"v"}, {column}));
  std::vector<std::optional<std::string>> cells;
  for (std::size_t r = 0; r < rows.num_rows(); ++r) cells.push_back(rows.cell(r, 0));
  return cells;
}

// A failed write is reported but not fatal, and the text the writer holds by then is still
// returned. The test that expects a failing write uses a writer of its own.
std::string written(const RowObjects& rows) {
  CompactJsonWriter writer;
  const TableStatus status = rows.write(writer);
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message());
  return std::move(writer).take();
}

// An extension type over dictionary-encoded labels, to put a dictionary behind extension storage.
class LabelType final : public arrow::ExtensionType {
 public:
  LabelType() : arrow::ExtensionType(arrow::dictionary(arrow::int8(), arrow::utf8())) {}
  std::string extension_name() const override { return "varnel.test.label"; }
  bool ExtensionEquals(const arrow::ExtensionType& other) const override {
    // The type carries no parameters, so equal names mean equal types; Deserialize can ignore its
    // arguments for the same reason.
    return other.extension_name() == extension_name();
  }
  std::shared_ptr<arrow::Array> MakeArray(std::shared_ptr<arrow::ArrayData> data) const override {
    return std::make_shared<arrow::ExtensionArray>(data);
  }
  arrow::Result<std::shared_ptr<arrow::DataType>> Deserialize(std::shared_ptr<arrow::DataType>,
                                                              const std::string&) const override {
    return std::make_shared<LabelType>();
  }
  std::string Serialize() const override { return ""; }
};

constexpr std::nullopt_t null = std::nullopt;

TEST(JsonRows, MembersInByteOrderOfNamesWithTheLaterOfTwoEqualNamesKept) {
  // "B" (0x42) < "a" (0x61) < "b" < "é" (0xC3 0xA9): byte order, not case-folded or locale order.
  const auto batch =
      named_batch({"b", "a", "\xc3\xa9", "B", "a"},
                  {arr(arrow::int64(), "[1, 2]"), arr(arrow::utf8(), R"(["x", "y"])"),
                   arr(arrow::boolean(), "[true, false]"), arr(arrow::utf8(), R"(["", null])"),
                   arr(arrow::float64(), "[0.5, null]")});
  // Five columns become four members, since column 4 takes the place of column 1 under the name
  // "a". Its 0.5 and null appear below, and "x" and "y" are gone.
  const RowObjects rows = converted(*batch);
  EXPECT_EQ(rows.names(), (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  ASSERT_EQ(rows.num_rows(), 2u);
  // The second "a" column replaces the first, null included.
  EXPECT_EQ(written(rows),
            R"([{"B":"","a":"0.5","b":"1","é":"true"},{"B":null,"a":null,"b":"2","é":"false"}])");
}

TEST(JsonRows, EveryNonNullCellIsTheCanonicalTextAsAString) {
  // 19000 days after 1970-01-01 is 2022-01-08, and 250 ms is a quarter of a second, PT0.25S. The
  // decimal keeps its scale, so 1.50 does not shrink to 1.5.
  const auto batch = named_batch(
      {"id", "left_count", "right_count", "when", "took", "price"},
      {arr(arrow::int64(), "[7]"), arr(arrow::int64(), "[2]"), arr(arrow::int64(), "[1]"),
       arr(arrow::date32(), "[19000]"), arr(arrow::duration(arrow::TimeUnit::MILLI), "[250]"),
       arr(arrow::decimal128(5, 2), R"(["1.50"])")});
  EXPECT_EQ(written(converted(*batch)),
            R"([{"id":"7","left_count":"2","price":"1.50","right_count":"1","took":"PT0.25S",)"
            R"("when":"2022-01-08"}])");
}

TEST(JsonRows, NullIsDecidedFromTheValueACellStandsFor) {
  const auto utf8_labels = arrow::dictionary(arrow::int8(), arrow::utf8());

  // Run-end encoded "x" x2, null x2, "y" x1.
  const auto ree = *arrow::RunEndEncodedArray::Make(5, arr(arrow::int32(), "[2, 4, 5]"),
                                                    arr(arrow::utf8(), R"(["x", null, "y"])"));
  // Sparse union of an Int64 and a dictionary member; type ids select the member per row.
  const auto sparse_dict = dict_arr(utf8_labels, "[0, 1, 0, null]", R"(["p", null])");
  // Row 0 takes 5 from "i"; row 1 takes index 1 of "s", which is a null dictionary value; row 2
  // takes index 0, "p"; row 3 takes the null of "i".
  const auto sparse = *arrow::SparseUnionArray::Make(
      *arr(arrow::int8(), "[0, 1, 1, 0]"), {arr(arrow::int64(), "[5, 0, 0, null]"), sparse_dict},
      {"i", "s"}, {0, 1});
  // Dense union: the same members, indexed by the value offsets.
  const auto dense = *arrow::DenseUnionArray::Make(
      *arr(arrow::int8(), "[1, 1, 0, 0]"), *arr(arrow::int32(), "[0, 1, 0, 1]"),
      {arr(arrow::int64(), "[null, 9]"), dict_arr(utf8_labels, "[1, 0]", R"(["q", null])")},
      {"i", "s"}, {0, 1});
  // Row 1 is null through the dictionary value its index points at, row 2 through the index
  // itself. Both nulls lie in the storage, below the extension type.
  const auto labels = arrow::ExtensionType::WrapArray(
      std::make_shared<LabelType>(), dict_arr(utf8_labels, "[0, 1, null]", R"(["", null])"));

  struct Case {
    const char* what;
    std::shared_ptr<arrow::Array> column;
    std::vector<std::optional<std::string>> cells;
  };
  // The slices check that array offsets are honoured: Slice(3) of the run-end encoded array starts
  // inside the null run (rows 2 and 3), which leaves one null and "y".
  const std::vector<Case> cases = {
      {"own null mask", arr(arrow::int32(), "[1, null]"), {"1", null}},
      {"an empty string stays a string", arr(arrow::utf8(), R"(["", null])"), {"", null}},
      {"Null-typed column", arr(arrow::null(), "[null, null]"), {null, null}},
      // The fault this guards: a valid index pointing at a null dictionary value was written as
      // "", which reads as a real empty string although the hashing sees a null.
      {"dictionary with a null value",
       dict_arr(utf8_labels, "[0, 1, null, 2]", R"(["a", null, ""])"),
       {"a", null, null, ""}},
      {"dictionary of Null values",
       dict_arr(arrow::dictionary(arrow::int16(), arrow::null()), "[0, null]", "[null]"),
       {null, null}},
      {"run-end encoded", ree, {"x", "x", null, null, "y"}},
      {"run-end encoded, sliced into its null run", ree->Slice(3), {null, "y"}},
      {"sparse union", sparse, {"5", null, "p", null}},
      {"sparse union, sliced", sparse->Slice(2), {"p", null}},
      {"dense union", dense, {null, "q", null, "9"}},
      {"extension over a dictionary", labels, {"", null, null}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column_cells(c.column), c.cells) << c.what;
  }
}

TEST(JsonRows, OutOfRangeTimesNameTheirUnitOnlyInTheColumnsNamed) {
  // Out of the day: -5 ms, and the same stored number in a column of another name.
  const auto times = arr(arrow::time32(arrow::TimeUnit::MILLI), "[-5, 1000]");
  // Both columns share one array, so the differing texts below follow from the column names and
  // not from the data.
  const auto batch = named_batch({"a", "b"}, {times, times});
  auto rows = rows_to_json(*batch, {"b"});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->cell(0, 0), "<value out of range: -5>");
  EXPECT_EQ(rows->cell(0, 1), "<value out of range: -5 ms>");
  EXPECT_EQ(rows->cell(1, 1), "00:00:01.000");
}

TEST(JsonRows, RowCapOfOneBatchIsCheckedBeforeAnythingElse) {
  const auto ids = [](std::int64_t n) {
    arrow::Int64Builder builder;
    // AppendEmptyValues appends non-null zeros, which is why the last cell reads "0" and not null.
    EXPECT_TRUE(builder.AppendEmptyValues(n).ok());
    return *builder.Finish();
  };
  const auto at_cap = rows_to_json(*named_batch({"id"}, {ids(10'000)}));
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ(at_cap->num_rows(), 10'000u);
  EXPECT_EQ(at_cap->cell(9'999, 0), "0");

  // The cap is inclusive: 10,000 rows pass and one more fails. The error carries both the count
  // found and the limit.
  const auto over = rows_to_json(*named_batch({"id"}, {ids(10'001)}));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), TableDiffError::json_row_cap(10'001, 10'000));
}

TEST(JsonRows, ABatchWithoutRowsGivesNoRowObjects) {
  const auto empty =
      named_batch({"id", "v"}, {arr(arrow::int64(), "[]"), arr(arrow::utf8(), "[]")});
  const RowObjects rows = converted(*empty);
  EXPECT_EQ(rows.num_rows(), 0u);
  EXPECT_EQ(written(rows), "[]");
  EXPECT_EQ(written(converted(*named_batch({}, {}))), "[]");
}

TEST(JsonRows, AColumnNameThatIsNotUtf8FailsTheWriterNotTheReader) {
  // 0xFF occurs in no UTF-8 sequence. The conversion lets the name through, and the error appears
  // when the name is written, with the offending byte shown as an escape.
  const RowObjects rows = converted(*named_batch({"a\xff"}, {arr(arrow::int64(), "[1]")}));
  CompactJsonWriter writer;
  const TableStatus status = rows.write(writer);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), TableDiffError::Kind::Json);
  EXPECT_EQ(status.error().message(),
            "failed to serialize the table diff to JSON: a text is not valid UTF-8: \"a\\xff\"");
}

}  // namespace
}  // namespace telva_arrow::output
