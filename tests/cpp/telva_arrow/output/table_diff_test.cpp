/*
 * Checks the two forms in which a TableDiff is reported: the JSON document of to_json() and the
 * Arrow batch of schema_record_batch(), along with the schema change counts. The JSON tests start
 * from a diff with empty batches, replace some parts and compare the document with what they
 * expect. Several documents also go through a Python process that parses them and writes them
 * again, so the expected form does not rest on the C++ code alone. Other cases cover text that is
 * not valid UTF-8 and the cap on row objects, which applies to the sum of the four row members.
 */
#include "telva_arrow/output/table_diff.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/output/json_rows.hpp"

namespace telva_arrow::output {
namespace {

using schema::SchemaChange;
using schema::SchemaChangeKind;
using varnel_test::arr;

// Needs at least one field, because the row count is read from columns[0], and one JSON array per
// field, in field order. The schema is built from the given fields themselves, so their
// nullability flags survive into the batch.
std::shared_ptr<arrow::RecordBatch> batch(const arrow::FieldVector& fields,
                                          const std::vector<std::string>& columns_json) {
  arrow::ArrayVector columns;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    columns.push_back(arr(fields[i]->type(), columns_json[i]));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), columns[0]->length(), columns);
}

// The member schemas the driver produces for a table keyed by an Int64 "id" with one Utf8 value
// column "v" on both sides.
const arrow::FieldVector kInputFields = {arrow::field("id", arrow::int64()),
                                         arrow::field("v", arrow::utf8())};
// The counts are declared non-nullable while the key stays nullable: a null key can be a duplicate
// too, as in the row whose "id" is null further down.
const arrow::FieldVector kDuplicateFields = {arrow::field("id", arrow::int64()),
                                             arrow::field("left_count", arrow::int64(), false),
                                             arrow::field("right_count", arrow::int64(), false)};
const arrow::FieldVector kCellFields = {
    arrow::field("id", arrow::int64()), arrow::field("column", arrow::utf8(), false),
    arrow::field("old_value", arrow::utf8()), arrow::field("new_value", arrow::utf8()),
    arrow::field("change", arrow::utf8(), false)};

// A diff whose members are all empty; tests fill in what they need.
TableDiff empty_diff() {
  // The counters are not touched here, so a test that wants a count other than zero in the summary
  // sets it itself.
  TableDiff diff;
  diff.row_diff.rows_added = batch(kInputFields, {"[]", "[]"});
  diff.row_diff.rows_removed = batch(kInputFields, {"[]", "[]"});
  diff.row_diff.duplicate_keys = batch(kDuplicateFields, {"[]", "[]", "[]"});
  diff.row_diff.cells_changed = batch(kCellFields, {"[]", "[]", "[]", "[]", "[]"});
  return diff;
}

std::string document(const TableDiff& diff) {
  auto json = diff.to_json();
  if (!json.ok()) {
    ADD_FAILURE() << json.error().message();
    return "";
  }
  return std::move(json).value();
}

// Python's json module as the oracle of the whole document: the bytes must be strict UTF-8 JSON
// that json.dumps(ensure_ascii=False) with compact separators writes back byte for byte (so
// escaping, number and literal forms, and the absence of white space all agree), with the
// document's and the summary's members in their declared order, schema objects in field order,
// and row objects whose members are in byte order and hold only strings or null.
constexpr const char* kOracle = R"(
import json, sys
text = sys.stdin.buffer.read().decode("utf-8")
doc = json.loads(text)
problems = []
again = json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
if again != text:
    problems.append("json.dumps writes instead: " + again)
members = ["rows_added", "rows_removed", "cells_changed", "duplicate_keys"]
if list(doc) != ["schema", "summary"] + members:
    problems.append("document members: %r" % list(doc))
summary = ["columns_added", "columns_removed", "columns_type_changed", "rows_added",
           "rows_removed", "rows_changed", "duplicate_keys", "null_keys", "cells_changed"]
if list(doc["summary"]) != summary or any(type(v) is not int for v in doc["summary"].values()):
    problems.append("summary: %r" % doc["summary"])
for change in doc["schema"]:
    if list(change) != ["column", "change", "left_type", "right_type", "left_nullable",
                        "right_nullable"]:
        problems.append("schema change: %r" % change)
for name in members:
    for row in doc[name]:
        if list(row) != sorted(row, key=lambda k: k.encode("utf-8")):
            problems.append("row members not in byte order: %r" % list(row))
        if any(v is not None and type(v) is not str for v in row.values()):
            problems.append("row values not strings or null: %r" % row)
if problems:
    print("\n".join(problems))
    sys.exit(1)
)";

// Runs kOracle in a child process with the document on its standard input. Exit status 0 means
// agreement; otherwise the script prints what it found and exits with 1. An ASSERT_* in here ends
// this helper, not the test that called it.
void expect_python_agrees(const std::string& json) {
  // The shell passes text within single quotes on unchanged, so the script's double quotes and its
  // "\n" reach Python as written. For that reason kOracle must not contain a single quote, and
  // neither may the interpreter's path.
  const std::string command = std::string("'") + VARNEL_PYTHON + "' -c '" + kOracle + "'";
  FILE* python = popen(command.c_str(), "w");
  ASSERT_NE(python, nullptr);
  const std::size_t written = std::fwrite(json.data(), 1, json.size(), python);
  // The script reads until end of input, which it sees once pclose closes the pipe. pclose also
  // waits for the child, so it comes before the checks: a return ahead of it would leave the
  // stream open and the process unreaped.
  const int status = pclose(python);
  EXPECT_EQ(written, json.size());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "Python's json module disagrees with\n" << json;
}

TEST(TableDiffJson, OneChangedCellGivesTheDocumentedText) {
  // Keyed by "id"; the only row differs in "v": "a" on the left, "b" on the right.
  TableDiff diff = empty_diff();
  // The row object lists its members by name, so "change" comes first although it is the batch's
  // last field, and the Int64 key 1 becomes the string "1". Counts in the summary stay plain
  // numbers.
  diff.row_diff.cells_changed =
      batch(kCellFields, {"[1]", R"(["v"])", R"(["a"])", R"(["b"])", R"(["value_changed"])"});
  diff.rows_changed = 1;
  diff.cells_changed = 1;
  const std::string json = document(diff);
  EXPECT_EQ(json, R"({"schema":[],"summary":{"columns_added":0,"columns_removed":0,)"
                  R"("columns_type_changed":0,"rows_added":0,"rows_removed":0,"rows_changed":1,)"
                  R"("duplicate_keys":0,"null_keys":0,"cells_changed":1},"rows_added":[],)"
                  R"("rows_removed":[],"cells_changed":[{"change":"value_changed","column":"v",)"
                  R"("id":"1","new_value":"b","old_value":"a"}],"duplicate_keys":[]})");
  expect_python_agrees(json);
}

TEST(TableDiffJson, AnEmptyDiffHasEmptyArraysAndNineZeros) {
  const std::string json = document(empty_diff());
  EXPECT_EQ(json, R"({"schema":[],"summary":{"columns_added":0,"columns_removed":0,)"
                  R"("columns_type_changed":0,"rows_added":0,"rows_removed":0,"rows_changed":0,)"
                  R"("duplicate_keys":0,"null_keys":0,"cells_changed":0},"rows_added":[],)"
                  R"("rows_removed":[],"cells_changed":[],"duplicate_keys":[]})");
  expect_python_agrees(json);
}

TEST(TableDiffJson, EveryPartOfTheDocumentInItsPlace) {
  TableDiff diff = empty_diff();
  // The document keeps the order x, y, w and does not sort by name. A side that does not exist is
  // nullopt and becomes a null literal, while the nullability flags stay true or false and are not
  // turned into strings.
  diff.schema_changes = {
      schema::SchemaChange{"x", schema::SchemaChangeKind::Removed, "Utf8", std::nullopt, false,
                           std::nullopt},
      schema::SchemaChange{"y", schema::SchemaChangeKind::TypeChanged, "Int32", "Int64", true,
                           false},
      schema::SchemaChange{"w", schema::SchemaChangeKind::Added, std::nullopt, "Float64",
                           std::nullopt, true},
  };
  diff.row_diff.rows_added = batch(kInputFields, {"[4]", R"(["new"])"});
  diff.row_diff.rows_removed = batch(kInputFields, {"[3, 5]", R"([null, ""])"});
  // The second key is null and has 0 rows on the left and 3 on the right; its object keeps the
  // "id" member, with null as the value.
  diff.row_diff.duplicate_keys = batch(kDuplicateFields, {"[8, null]", "[2, 0]", "[1, 3]"});
  // A key column named "change": the later field, the change kind, is the one member kept.
  diff.row_diff.cells_changed = batch({arrow::field("change", arrow::int64()), kCellFields[1],
                                       kCellFields[2], kCellFields[3], kCellFields[4]},
                                      {"[1, 2]", R"(["v", "v"])", R"(["a", "c"])", R"([null, "d"])",
                                       R"(["became_null", "type_changed"])"});
  // The three column counts are not set here: the summary gets 1 for each of them from
  // schema_changes, which holds one change of each kind.
  diff.rows_added = 1;
  diff.rows_removed = 2;
  diff.rows_changed = 2;
  diff.duplicate_keys = 2;
  diff.null_keys = 1;
  diff.cells_changed = 2;
  const std::string json = document(diff);
  EXPECT_EQ(
      json,
      R"({"schema":[)"
      R"({"column":"x","change":"removed","left_type":"Utf8","right_type":null,)"
      R"("left_nullable":false,"right_nullable":null},)"
      R"({"column":"y","change":"type_changed","left_type":"Int32","right_type":"Int64",)"
      R"("left_nullable":true,"right_nullable":false},)"
      R"({"column":"w","change":"added","left_type":null,"right_type":"Float64",)"
      R"("left_nullable":null,"right_nullable":true}],)"
      R"("summary":{"columns_added":1,"columns_removed":1,"columns_type_changed":1,)"
      R"("rows_added":1,"rows_removed":2,"rows_changed":2,"duplicate_keys":2,"null_keys":1,)"
      R"("cells_changed":2},)"
      R"("rows_added":[{"id":"4","v":"new"}],)"
      R"("rows_removed":[{"id":"3","v":null},{"id":"5","v":""}],)"
      R"("cells_changed":[{"change":"became_null","column":"v","new_value":null,"old_value":"a"},)"
      R"({"change":"type_changed","column":"v","new_value":"d","old_value":"c"}],)"
      R"("duplicate_keys":[{"id":"8","left_count":"2","right_count":"1"},)"
      R"({"id":null,"left_count":"0","right_count":"3"}]})");
  expect_python_agrees(json);
}

TEST(TableDiffJson, StringsAreEscapedAsPythonsJsonDumpsWritesThem) {
  TableDiff diff = empty_diff();
  diff.row_diff.rows_added = batch(
      kInputFields, {"[1]", R"(["tab\there \u0001 caf\u00e9 \u007f a/b \"q\" back\\slash"])"});
  diff.rows_added = 1;
  const std::string json = document(diff);
  EXPECT_NE(json.find(R"({"id":"1","v":"tab\there \u0001 caf)"
                      "\xc3\xa9"
                      " \x7f"
                      R"( a/b \"q\" back\\slash"})"),
            std::string::npos)
      << json;
  expect_python_agrees(json);

  // Every ASCII character, a few non-ASCII ones, and in a column name as well.
  std::string all;
  // Starts at 1: NUL stays out of this string, which also serves as a column name, and gets a row
  // of its own.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all.append("\xc3\xa9\xe2\x80\xa8\xf0\x9f\x99\x82");  // é, U+2028, an emoji
  arrow::StringBuilder values;
  ASSERT_TRUE(values.Append(all).ok());
  // The count constructor is needed, since a std::string made from the literal "\0" would be
  // empty.
  ASSERT_TRUE(values.Append(std::string(1, '\0')).ok());
  std::shared_ptr<arrow::Array> texts;
  ASSERT_TRUE(values.Finish(&texts).ok());
  diff.row_diff.rows_added = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field(all, arrow::utf8())}), 2,
      {arr(arrow::int64(), "[1, 2]"), texts});
  expect_python_agrees(document(diff));
}

TEST(TableDiffJson, RowCapCountsTheFourMembersTogether) {
  const auto ids = [](std::int64_t n) {
    arrow::Int64Builder builder;
    EXPECT_TRUE(builder.AppendEmptyValues(n).ok());
    return *builder.Finish();
  };
  struct Case {
    std::int64_t added, removed, duplicates, cells;
  };
  // The first three cases add up to exactly 10,000 and the other five to 10,001. In three of those
  // five no single member exceeds the cap, for example 1 + 10,000, so a check per member would let
  // them pass.
  const std::vector<Case> cases = {
      {10'000, 0, 0, 0}, {0, 0, 0, 10'000},           {2'500, 2'500, 2'500, 2'500},
      {10'001, 0, 0, 0}, {0, 0, 10'001, 0},           {1, 10'000, 0, 0},
      {0, 0, 1, 10'000}, {2'500, 2'500, 2'501, 2'500}};
  for (const Case& c : cases) {
    // One "id" column is enough for counting rows, and it makes each row object begin with {"id":,
    // which the search below relies on.
    const auto only_ids = [&](std::int64_t n) {
      return arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::int64())}), n,
                                      {ids(n)});
    };
    TableDiff diff = empty_diff();
    diff.row_diff.rows_added = only_ids(c.added);
    diff.row_diff.rows_removed = only_ids(c.removed);
    diff.row_diff.duplicate_keys = only_ids(c.duplicates);
    diff.row_diff.cells_changed = only_ids(c.cells);
    const auto total = static_cast<std::uint64_t>(c.added + c.removed + c.duplicates + c.cells);
    const auto json = diff.to_json();
    if (total <= kJsonRowCap) {
      ASSERT_TRUE(json.ok()) << json.error().message();
      // Counts the objects actually written, so a document that dropped rows near the cap would
      // fail here. The schema list is empty and adds no object to the count.
      std::size_t objects = 0;
      for (std::size_t at = json->find(R"({"id":)"); at != std::string::npos;
           at = json->find(R"({"id":)", at + 1)) {
        ++objects;
      }
      EXPECT_EQ(objects, total);
    } else {
      ASSERT_FALSE(json.ok()) << total;
      EXPECT_EQ(json.error(), TableDiffError::json_row_cap(total, 10'000));
    }
  }
  TableDiff diff = empty_diff();
  diff.row_diff.cells_changed = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::int64())}), 10'001, {ids(10'001)});
  EXPECT_EQ(diff.to_json().error().message(),
            "to_json() would embed 10001 row objects, more than the 10000-row cap; use the "
            "Arrow-returning members (rows_added(), rows_removed(), cells_changed(), "
            "duplicate_keys()) or export the batches directly for a diff this large");
}

TEST(TableDiffJson, ATextThatIsNotUtf8IsAJsonErrorAndNoDocument) {
  TableDiff diff = empty_diff();
  // 0xC3 opens a two-byte sequence whose second byte is absent here. The name sits in the schema
  // list, so this covers text outside the row objects.
  diff.schema_changes = {schema::SchemaChange{"bad\xc3", schema::SchemaChangeKind::Added,
                                              std::nullopt, "Int64", std::nullopt, true}};
  const auto json = diff.to_json();
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().kind(), TableDiffError::Kind::Json);
}

TEST(TableDiffSchemaBatch, OneRowPerChangeWithNullsForTheMissingSide) {
  // The row batches are left unset, because schema_record_batch() and schema_change_counts() are
  // expected to work from schema_changes alone.
  TableDiff diff;
  diff.schema_changes = {
      schema::SchemaChange{"x", schema::SchemaChangeKind::Removed, "Utf8", std::nullopt, false,
                           std::nullopt},
      schema::SchemaChange{"y", schema::SchemaChangeKind::TypeChanged, "Int32", "Int64", true,
                           false},
      schema::SchemaChange{"w", schema::SchemaChangeKind::Added, std::nullopt, "Float64",
                           std::nullopt, true},
  };
  const auto made = diff.schema_record_batch();
  ASSERT_TRUE(made.ok()) << made.status().ToString();
  // Each change has a column name and a kind, so those two fields are non-nullable. The four that
  // describe one side are nullable, since an added column has no left side and a removed one no
  // right side.
  const auto expected_schema = arrow::schema({
      arrow::field("column", arrow::utf8(), false),
      arrow::field("change", arrow::utf8(), false),
      arrow::field("left_type", arrow::utf8(), true),
      arrow::field("right_type", arrow::utf8(), true),
      arrow::field("left_nullable", arrow::boolean(), true),
      arrow::field("right_nullable", arrow::boolean(), true),
  });
  const auto expected = batch(expected_schema->fields(),
                              {R"(["x", "y", "w"])", R"(["removed", "type_changed", "added"])",
                               R"(["Utf8", "Int32", null])", R"([null, "Int64", "Float64"])",
                               "[false, true, null]", "[null, false, true]"});
  const auto& got = *made;
  // The schema is compared on its own with metadata included, as RecordBatch::Equals ignores
  // metadata by default.
  EXPECT_TRUE(got->schema()->Equals(*expected_schema, /*check_metadata=*/true));
  EXPECT_EQ(got->schema()->metadata(), nullptr);
  EXPECT_TRUE(got->Equals(*expected)) << got->ToString();

  const SchemaChangeCounts counts = diff.schema_change_counts();
  EXPECT_EQ(counts.columns_added, 1u);
  EXPECT_EQ(counts.columns_removed, 1u);
  EXPECT_EQ(counts.columns_type_changed, 1u);
}

TEST(TableDiffSchemaBatch, NoChangesGiveZeroRowsAndAllSixColumns) {
  const auto made = TableDiff{}.schema_record_batch();
  ASSERT_TRUE(made.ok()) << made.status().ToString();
  EXPECT_EQ((*made)->num_rows(), 0);
  ASSERT_EQ((*made)->num_columns(), 6);
  EXPECT_EQ((*made)->schema()->field_names(),
            (std::vector<std::string>{"column", "change", "left_type", "right_type",
                                      "left_nullable", "right_nullable"}));
  // ValidateFull also inspects buffer contents, such as the offsets of the string columns, so the
  // batch must be well formed even with zero rows.
  EXPECT_TRUE((*made)->ValidateFull().ok());
  const SchemaChangeCounts counts = TableDiff{}.schema_change_counts();
  EXPECT_EQ(counts.columns_added + counts.columns_removed + counts.columns_type_changed, 0u);
}

}  // namespace
}  // namespace telva_arrow::output
