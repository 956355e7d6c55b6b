// The driver end to end on the single-threaded path: its checks in their order, the members and
// counts of small diffs worked out by hand, reader failures, and what it opens.
#include "telva_arrow/table_driver.hpp"

#include <arrow/api.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/memory_table_input.hpp"

namespace telva_arrow {
namespace {

using varnel_test::batch_from_json;
using varnel_test::input_from_json;
using varnel_test::MemoryTableInput;

// Builds the options through make and then overrides the thread count, with one thread unless a
// test asks for more.
plan::TableDiffOptions opts(std::vector<std::string> key, std::uint64_t threads = 1) {
  auto o = plan::TableDiffOptions::make(std::move(key));
  o.threads = threads;
  return o;
}

// Returns the diff of a run that has to succeed. It throws on an error because the fatal gtest
// assertions work only in functions returning void; the exception fails the test with the driver's
// message.
output::TableDiff run(const TableInput& left, const TableInput& right,
                      const plan::TableDiffOptions& options) {
  auto result = diff_inputs(left, right, options);
  if (!result.ok()) throw std::runtime_error(result.error().message());
  return std::move(result).value();
}

// The counterpart of `run` for diffs that have to fail: an unexpected success throws, so a test
// cannot go on with an error that does not exist.
TableDiffError run_error(const TableInput& left, const TableInput& right,
                         const plan::TableDiffOptions& options) {
  auto result = diff_inputs(left, right, options);
  if (result.ok()) throw std::runtime_error("the diff succeeded");
  return std::move(result).error();
}

// Compares schemas with their metadata first, then the values. A schema mismatch ends the helper
// early, so the report shows the two schemas and not a long dump of rows.
void expect_batch(const std::shared_ptr<arrow::RecordBatch>& actual,
                  const std::shared_ptr<arrow::RecordBatch>& expected) {
  ASSERT_TRUE(actual->schema()->Equals(*expected->schema(), /*check_metadata=*/true))
      << actual->schema()->ToString(true) << "\nexpected\n"
      << expected->schema()->ToString(true);
  EXPECT_TRUE(actual->Equals(*expected)) << actual->ToString() << "\nexpected\n"
                                         << expected->ToString();
}

// The expected layout of cells_changed: the key fields, then four text columns. The column name
// and change kind are non-nullable, while either value may be null, as in a cell that became null.
std::shared_ptr<arrow::Schema> cells_schema(const arrow::FieldVector& keys) {
  arrow::FieldVector fields = keys;
  fields.push_back(arrow::field("column", arrow::utf8(), false));
  fields.push_back(arrow::field("old_value", arrow::utf8()));
  fields.push_back(arrow::field("new_value", arrow::utf8()));
  fields.push_back(arrow::field("change", arrow::utf8(), false));
  return arrow::schema(fields);
}

// The expected layout of duplicate_keys: the key fields, then how often the key occurs on each
// side. A side without the key has count 0 and not null, so both counts are non-nullable.
std::shared_ptr<arrow::Schema> dups_schema(const arrow::FieldVector& keys) {
  arrow::FieldVector fields = keys;
  fields.push_back(arrow::field("left_count", arrow::int64(), false));
  fields.push_back(arrow::field("right_count", arrow::int64(), false));
  return arrow::schema(fields);
}

TEST(DiffInputs, OneChangedCell) {
  const auto schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("v", arrow::utf8())});
  const auto left = input_from_json(schema, {R"([[1, "a"]])"});
  const auto right = input_from_json(schema, {R"([[1, "b"]])"});
  const auto diff = run(*left, *right, opts({"id"}));
  EXPECT_TRUE(diff.schema_changes.empty());
  EXPECT_EQ(diff.rows_changed, 1u);
  EXPECT_EQ(diff.cells_changed, 1u);
  // The counts are unsigned, so a sum of zero shows that these four are all zero.
  EXPECT_EQ(diff.rows_added + diff.rows_removed + diff.duplicate_keys + diff.null_keys, 0u);
  expect_batch(diff.row_diff.cells_changed,
               batch_from_json(cells_schema({arrow::field("id", arrow::int64())}),
                               R"([[1, "v", "a", "b", "value_changed"]])"));
  // A member without rows still carries the full schema of its input.
  EXPECT_EQ(diff.row_diff.rows_added->num_rows(), 0);
  EXPECT_TRUE(diff.row_diff.rows_added->schema()->Equals(*schema));
}

// Every member kind at once, across several batches, with metadata on the inputs.
TEST(DiffInputs, MembersInTheirOrders) {
  // rows_removed and rows_added are later compared against the input schemas with metadata, so
  // what is attached here must survive in rows_removed. The key field in the other two members is
  // expected as a plain nullable id without metadata.
  const auto meta = arrow::key_value_metadata({"origin"}, {"test"});
  const auto left_schema = arrow::schema(
      {arrow::field("id", arrow::int64(), false, arrow::key_value_metadata({"k"}, {"v"})),
       arrow::field("z", arrow::int64()), arrow::field("gone", arrow::utf8()),
       arrow::field("a", arrow::utf8())},
      meta);
  // The shared columns stand in another order than on the left and z has another type, so a
  // comparison by position would give wrong cells.
  const auto right_schema =
      arrow::schema({arrow::field("a", arrow::utf8()), arrow::field("id", arrow::int64(), false),
                     arrow::field("z", arrow::float64()), arrow::field("new", arrow::boolean())});
  // id 1 unchanged, 2 changed in z and a, 3 removed, 4 added, 5 duplicated on the left (2, 1),
  // 6 duplicated on the right only (0, 2), 7 changed in a (became null), 8 removed,
  // 9 changed z (5 -> 5.5), 10 equal after widening (3 -> 3.0).
  const auto left =
      input_from_json(left_schema, {R"([[1, 10, "x", "p"], [2, 20, "x", "q"], [5, 50, "x", "r"]])",
                                    R"([[3, 30, "x", "s"], [8, 80, "x", null], [5, 51, "y", "t"]])",
                                    R"([[7, 70, "x", "u"], [9, 5, "x", "v"], [10, 3, "x", "w"]])"});
  const auto right = input_from_json(
      right_schema,
      {R"([["p", 1, 10, true], ["Q", 2, 21, false], ["r", 5, 50, null], ["n", 6, 1, null]])",
       R"([["m", 4, 40, true], [null, 7, 70, true], ["o", 6, 2, null]])",
       R"([["v", 9, 5.5, true], ["w", 10, 3.0, true]])"});
  const auto diff = run(*left, *right, opts({"id"}));

  // z differs in type, "gone" exists only on the left and "new" only on the right; id and a match
  // and are not listed. The reordering of columns is not reported as a change.
  ASSERT_EQ(diff.schema_changes.size(), 3u);
  EXPECT_EQ(diff.schema_changes[0].column, "z");
  EXPECT_EQ(diff.schema_changes[0].change, schema::SchemaChangeKind::TypeChanged);
  EXPECT_EQ(diff.schema_changes[1].column, "gone");
  EXPECT_EQ(diff.schema_changes[2].column, "new");

  // Only id 4 counts as added. Id 6 is also absent on the left, but it occurs twice on the right
  // and is therefore reported as a duplicate key instead.
  EXPECT_EQ(diff.rows_added, 1u);
  EXPECT_EQ(diff.rows_removed, 2u);
  EXPECT_EQ(diff.rows_changed, 3u);
  // Ids 5 and 6 count once each, however many rows they cover. Id 5 has differing rows on the two
  // sides, yet it adds nothing to the changed rows or cells.
  EXPECT_EQ(diff.duplicate_keys, 2u);
  EXPECT_EQ(diff.null_keys, 0u);
  // Id 2 changes in both z and a, ids 7 and 9 in one column each: 2 + 1 + 1 = 4 cells in 3 rows.
  // The columns "gone" and "new" exist on one side only and add no cells.
  EXPECT_EQ(diff.cells_changed, 4u);

  // Ids 3 and 8 come from the middle left batch and keep their input order. The null in row 8 is
  // copied as a null.
  expect_batch(diff.row_diff.rows_removed,
               batch_from_json(left_schema, R"([[3, 30, "x", "s"], [8, 80, "x", null]])"));
  expect_batch(diff.row_diff.rows_added, batch_from_json(right_schema, R"([["m", 4, 40, true]])"));
  // Id 5 occurs in the first and second left batches, so its left count of 2 has to be gathered
  // across batches. Id 6 also spans two batches, on the right, and shows 0 for the left.
  expect_batch(diff.row_diff.duplicate_keys,
               batch_from_json(dups_schema({arrow::field("id", arrow::int64())}),
                               R"([[5, 2, 1], [6, 0, 2]])"));
  // Left schema order puts z (position 1) before a (position 3): ordinals z = 0, a = 1.
  expect_batch(diff.row_diff.cells_changed,
               batch_from_json(cells_schema({arrow::field("id", arrow::int64())}),
                               R"([[2, "z", "20", "21", "value_changed"],
                                   [2, "a", "q", "Q", "value_changed"],
                                   [7, "a", "u", null, "became_null"],
                                   [9, "z", "5", "5.5", "value_changed"]])"));
}

TEST(DiffInputs, EmptyInputsGiveEmptyMembers) {
  const auto schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("v", arrow::utf8())});
  // There are no batches at all here, not even an empty one, so the member schemas can come only
  // from the input's schema.
  const auto left = std::make_shared<MemoryTableInput>(
      schema, std::vector<std::shared_ptr<arrow::RecordBatch>>{});
  const auto right = std::make_shared<MemoryTableInput>(
      schema, std::vector<std::shared_ptr<arrow::RecordBatch>>{});
  // Runs with one thread and with several, since dividing up the work must also cope with having
  // none.
  for (std::uint64_t threads : {1u, 4u}) {
    const auto diff = run(*left, *right, opts({"id"}, threads));
    EXPECT_TRUE(diff.schema_changes.empty());
    EXPECT_EQ(diff.rows_added + diff.rows_removed + diff.rows_changed + diff.duplicate_keys +
                  diff.null_keys + diff.cells_changed,
              0u);
    for (const auto& member : {diff.row_diff.rows_added, diff.row_diff.rows_removed,
                               diff.row_diff.duplicate_keys, diff.row_diff.cells_changed}) {
      // A member with no rows is an empty batch, not a null pointer, so callers can use it without
      // a check.
      ASSERT_NE(member, nullptr);
      EXPECT_EQ(member->num_rows(), 0);
    }
    EXPECT_TRUE(diff.row_diff.rows_removed->schema()->Equals(*schema));
  }
}

// Wraps int64 in the given number of lists: 0 gives plain int64, 2 gives a list of lists of int64.
std::shared_ptr<arrow::DataType> nested_list(int levels) {
  std::shared_ptr<arrow::DataType> type = arrow::int64();
  for (int i = 0; i < levels; ++i) type = arrow::list(type);
  return type;
}

// An input with a schema and no batches, enough for checks that look only at the schemas and
// options.
std::shared_ptr<MemoryTableInput> no_rows(const arrow::FieldVector& fields) {
  return std::make_shared<MemoryTableInput>(arrow::schema(fields),
                                            std::vector<std::shared_ptr<arrow::RecordBatch>>{});
}

// Each case breaks several checks at once; the first in the driver's order is reported.
TEST(DiffInputs, ChecksInTheirOrder) {
  const auto id = arrow::field("id", arrow::int64());
  // 129 levels of list are just over the limit of 128 named in the expected message.
  const auto deep = arrow::field("deep", nested_list(129));
  const auto dup = arrow::field("d", arrow::int32());
  // Used on both sides, so the key types agree and the diff gets as far as the check for
  // comparable column types.
  const auto unhashable_key =
      arrow::field("id", arrow::struct_({arrow::field("x", arrow::int8())}));
  // A map counts as nested and is skipped outside the key. This is why the case with columns m and
  // r expects the message to name r, although m stands first.
  const auto map_value = arrow::field("m", arrow::map(arrow::utf8(), arrow::int64()));
  const auto ree = arrow::field("r", arrow::run_end_encoded(arrow::int32(), arrow::int64()));
  struct Case {
    const char* name;
    arrow::FieldVector left;
    arrow::FieldVector right;
    std::vector<std::string> key;
    std::uint64_t threads;
    std::string message;
  };
  // Together the cases fix this order: empty key, nesting depth, repeated names, missing keys, key
  // types, thread count, comparable types. Nesting is checked on both sides before names, so a
  // deep right column wins over a repeated left name. Missing keys go key by key: with keys a and
  // b, a is missing on the right and b on the left, and a is reported.
  const std::vector<Case> cases = {
      {"empty key before a repeated name",
       {id, dup, dup},
       {id},
       {},
       1,
       "the key column set is empty; a table diff requires at least one key column"},
      {"right nesting before left repeated name",
       {id, dup, dup},
       {id, deep},
       {"id"},
       1,
       "column \"deep\" has an Arrow type nested deeper than the maximum of 128; diffing it could "
       "overflow the native stack, so it is refused"},
      {"left repeated name before right",
       {id, dup, dup},
       {id, dup, dup},
       {"id"},
       1,
       "the left table has more than one column named \"d\"; column names must be unique on each "
       "side"},
      {"key missing on both sides names the left",
       {dup},
       {dup},
       {"id"},
       1,
       "key column \"id\" is missing from the left table's schema"},
      {"keys checked in key order",
       {arrow::field("a", arrow::int8())},
       {arrow::field("b", arrow::int8())},
       {"a", "b"},
       1,
       "key column \"a\" is missing from the right table's schema"},
      {"key type mismatch before thread count",
       {id},
       {arrow::field("id", arrow::utf8())},
       {"id"},
       2000,
       "key column \"id\" has a different type on each side; a keyed row diff needs the key to be "
       "the same type on both sides"},
      {"thread count before unhashable columns",
       {id, ree},
       {id},
       {"id"},
       1025,
       "the requested thread count 1025 exceeds the maximum of 1024; pass a smaller `threads` "
       "value"},
      {"unhashable left before right",
       {id, map_value, ree},
       {id, arrow::field("x", arrow::run_end_encoded(arrow::int16(), arrow::utf8()))},
       {"id"},
       1,
       "column \"r\" has Arrow type RunEndEncoded(Int32, Int64), which the row diff cannot compare "
       "by value; a key column and a non-key scalar column must be a supported scalar type "
       "(nested non-key columns are skipped instead)"},
      {"nested key refused",
       {unhashable_key},
       {unhashable_key},
       {"id"},
       1,
       "column \"id\" has Arrow type Struct(x: Int8), which the row diff cannot compare by value; "
       "a key column and a non-key scalar column must be a supported scalar type (nested non-key "
       "columns are skipped instead)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto left = no_rows(c.left);
    const auto right = no_rows(c.right);
    const TableDiffError error = run_error(*left, *right, opts(c.key, c.threads));
    // The full text is compared, because it names the side, column or limit that shows which check
    // fired first.
    EXPECT_EQ(error.message(), c.message);
    // Every check comes before any input is read.
    EXPECT_EQ(left->use().opens, 0);
    EXPECT_EQ(right->use().opens, 0);
  }
}

// A reader failing midway in each pass that reads the inputs: the left key pass (open 1), the
// right key pass, the member pass (open 2) and the cell pass (open 3).
TEST(DiffInputs, ReaderErrorMidwayIsRead) {
  const auto schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("v", arrow::utf8())});
  // Id 2 differs in v between the sides, so there is a changed key and the inputs are opened a
  // third time. Without it the cell pass would read nothing, and the runs meant to fail at open 3
  // would succeed.
  const std::vector<std::string> left_rows = {R"([[1, "a"], [2, "b"]])", R"([[3, "c"]])",
                                              R"([[4, "d"]])"};
  const std::vector<std::string> right_rows = {R"([[1, "a"], [2, "B"]])", R"([[3, "c"]])",
                                               R"([[5, "e"]])"};
  for (bool fail_left : {true, false}) {
    for (int from_open : {1, 2, 3}) {
      for (std::uint64_t threads : {1u, 8u}) {
        SCOPED_TRACE(std::string(fail_left ? "left" : "right") + " open " +
                     std::to_string(from_open) + " threads " + std::to_string(threads));
        // New inputs for each combination, because an input keeps its own count of opens and the
        // failure is tied to that count.
        auto left = input_from_json(schema, left_rows);
        auto right = input_from_json(schema, right_rows);
        (fail_left ? left : right)->fail_before(1, from_open, "disk went away");
        const TableDiffError error = run_error(*left, *right, opts({"id"}, threads));
        // The kind and text must be the same whichever side, pass or thread count met the failure.
        EXPECT_EQ(error.kind(), TableDiffError::Kind::Read);
        EXPECT_EQ(error.message(), "failed to read table data: IOError: disk went away");
        // No reader may outlive the failed diff, including those of the side that did not fail.
        EXPECT_EQ(left->use().live_readers, 0);
        EXPECT_EQ(right->use().live_readers, 0);
      }
    }
  }
  // An input that cannot be opened again reports its own error unchanged.
  auto left = input_from_json(schema, left_rows);
  auto right = input_from_json(schema, right_rows);
  // The first open succeeds and the second fails, so the error comes after the key pass has
  // already read this input.
  right->fail_open(2);
  EXPECT_EQ(run_error(*left, *right, opts({"id"})).message(),
            "failed to read table data: injected open failure");
}

// One thread: each input is opened once for the key pass, once for the members and once for
// the changed cells, never two readers of one input at once; with no changed key, the cell pass
// reads nothing.
TEST(DiffInputs, OpensEachInputOncePerPass) {
  const auto schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("v", arrow::utf8())});
  for (bool changed : {true, false}) {
    auto left = input_from_json(schema, {R"([[1, "a"], [2, "b"]])"});
    // In the changed variant id 2 goes from "b" to "c". In the other it is missing on the right,
    // so the diff still has a removed row but no changed key.
    auto right = input_from_json(schema, {changed ? R"([[1, "a"], [2, "c"]])" : R"([[1, "a"]])"});
    // The result is not needed, only the opens it caused; a failed diff would still throw.
    run(*left, *right, opts({"id"}));
    // Key, member and cell pass make 3 opens. Without a changed key the cell pass is left out,
    // which leaves 2.
    EXPECT_EQ(left->use().opens, changed ? 3 : 2);
    EXPECT_EQ(right->use().opens, changed ? 3 : 2);
    // A peak of one shows that each pass has let go of its reader before the next opens the same
    // input.
    EXPECT_EQ(left->use().most_live_readers, 1);
    EXPECT_EQ(right->use().most_live_readers, 1);
  }
}

// Null key components hash like values: a null key on each side matches, is counted once, and is
// classified like any other key.
TEST(DiffInputs, NullKeysMatchAndCountOnce) {
  const auto schema =
      arrow::schema({arrow::field("k1", arrow::utf8()), arrow::field("k2", arrow::int32()),
                     arrow::field("v", arrow::int32())});
  // The left keys hold a null in the first part, in the second and in both. The first two recur on
  // the right, while (null, null) does not.
  const auto left =
      input_from_json(schema, {R"([[null, 1, 10], ["a", null, 20], [null, null, 30]])"});
  const auto right = input_from_json(schema, {R"([[null, 1, 11], ["a", null, 20], ["b", 2, 1]])"});
  const auto diff = run(*left, *right, opts({"k1", "k2"}));
  // The distinct keys with a null are (null, 1), ("a", null) and (null, null), which makes 3.
  // Counting per side would give 3 + 2 = 5.
  EXPECT_EQ(diff.null_keys, 3u);
  // (null, 1) goes from 10 to 11 and is changed, ("a", null) is equal, (null, null) is removed and
  // ("b", 2) is added.
  EXPECT_EQ(diff.rows_changed, 1u);
  EXPECT_EQ(diff.rows_removed, 1u);
  EXPECT_EQ(diff.rows_added, 1u);
  const auto keys =
      arrow::FieldVector{arrow::field("k1", arrow::utf8()), arrow::field("k2", arrow::int32())};
  // The null part of the key appears as a null in the key column of the changed cell.
  expect_batch(
      diff.row_diff.cells_changed,
      batch_from_json(cells_schema(keys), R"([[null, 1, "v", "10", "11", "value_changed"]])"));
}

// Counts this process's open descriptors from the entries of /proc/self/fd, which exists on Linux.
// Names starting with a dot are the directory's own entries and are skipped.
int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

// Leaves out only "." and "..", so a hidden file left in the directory would still be counted.
int directory_entries(const std::string& path) {
  int count = 0;
  DIR* dir = ::opendir(path.c_str());
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

// Diffs over spooled inputs, succeeding and failing in each pass, leave no descriptor open and no
// file in the temporary directory.
TEST(DiffInputs, LeavesNoSpoolFileBehind) {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/varnel-driver-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const char* previous = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the text that getenv returned. After that,
  // `previous` is used only to tell whether the variable was set.
  const std::string saved = previous == nullptr ? "" : previous;
  ::setenv("TMPDIR", dir.c_str(), 1);
  // The baseline is taken before the inputs exist, so whatever they hold open must be gone again
  // at the end.
  const int before = open_descriptors();
  {
    // The enclosing block destroys both spooled inputs before the final checks, which therefore
    // cover the inputs themselves as well as the diffs.
    const auto schema =
        arrow::schema({arrow::field("id", arrow::int64()), arrow::field("v", arrow::utf8())});
    const std::vector<std::shared_ptr<arrow::RecordBatch>> left_batches = {
        batch_from_json(schema, R"([[1, "a"], [2, "b"], [3, "c"]])"),
        batch_from_json(schema, R"([[4, "d"]])")};
    // Id 4 occurs twice on the right and is a duplicate key, so its "D" is no changed row. Only id
    // 2 counts as changed.
    const std::vector<std::shared_ptr<arrow::RecordBatch>> right_batches = {
        batch_from_json(schema, R"([[1, "a"], [2, "B"], [5, "e"]])"),
        batch_from_json(schema, R"([[4, "d"], [4, "D"]])")};
    const varnel_test::SpooledTestInput left(schema, left_batches);
    const varnel_test::SpooledTestInput right(schema, right_batches);
    // The directory must list nothing even while both inputs are alive.
    EXPECT_EQ(directory_entries(dir), 0);
    // A second baseline, taken with the inputs alive: each diff has to return to this number,
    // whatever the inputs themselves keep open.
    const int with_inputs = open_descriptors();

    const auto diff = run(left, right, opts({"id"}));
    EXPECT_EQ(diff.rows_changed, 1u);
    EXPECT_EQ(open_descriptors(), with_inputs);
    // This diff is refused for its key column, which covers the exit before any data is read.
    EXPECT_EQ(run_error(left, right, opts({"missing"})).kind(),
              TableDiffError::Kind::MissingKeyColumn);
    for (int from_open : {1, 2, 3}) {
      // The failing side is a new in-memory input for each turn, while the spooled left input is
      // reused and has to remain readable after each failed diff.
      MemoryTableInput failing(schema, right_batches);
      failing.fail_before(1, from_open);
      EXPECT_EQ(run_error(left, failing, opts({"id"})).kind(), TableDiffError::Kind::Read);
      // Checked after each turn, so a descriptor left open is tied to the pass that failed.
      EXPECT_EQ(open_descriptors(), with_inputs);
    }
    EXPECT_EQ(directory_entries(dir), 0);
  }
  // With the inputs destroyed, the count has to be back at the level from before they were
  // created.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(directory_entries(dir), 0);
  // An unset variable and one set to empty text both leave `saved` empty, so the pointer decides
  // between removing the variable and restoring it.
  if (previous == nullptr) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace telva_arrow
