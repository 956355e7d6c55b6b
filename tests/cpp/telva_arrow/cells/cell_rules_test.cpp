// The cell comparison rules and the cells_changed member: which columns are compared, how a pair
// of cells is judged and shown, and the order of the records, checked end to end through the
// driver on small tables worked out by hand.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/cells/cell_records.hpp"
#include "telva_arrow/cells/cell_rules.hpp"
#include "telva_arrow/memory_table_input.hpp"
#include "telva_arrow/plan/column_resolution.hpp"
#include "telva_arrow/table_driver.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::cells {
namespace {

using varnel_test::arr;
using varnel_test::MemoryTableInput;

// "column|old|new|change" per record, with "~" for an absent text.
std::vector<std::string> record_lines(const arrow::RecordBatch& cells) {
  // The columns are counted from the end, so a table with one key column or several reads the same
  // way; the key columns in front are not shown in the lines.
  std::vector<std::string> lines;
  const int n = cells.num_columns();
  const auto text = [&](int column, std::int64_t row) -> std::string {
    // The cast is unchecked. It holds because the last four columns of the member are plain utf8;
    // a key column may have another type and must not be read through this lambda.
    const auto& a = static_cast<const arrow::StringArray&>(*cells.column(column));
    return a.IsNull(row) ? "~" : std::string(a.GetView(row));
  };
  for (std::int64_t r = 0; r < cells.num_rows(); ++r) {
    lines.push_back(text(n - 4, r) + "|" + text(n - 3, r) + "|" + text(n - 2, r) + "|" +
                    text(n - 1, r));
  }
  return lines;
}

// Builds an input of a single batch whose row count is taken from the keys. The values must have
// the same length, since RecordBatch::Make does not check it.
std::shared_ptr<MemoryTableInput> two_columns(const std::shared_ptr<arrow::Array>& keys,
                                              const std::shared_ptr<arrow::Array>& values) {
  const auto schema =
      arrow::schema({arrow::field("id", keys->type()), arrow::field("v", values->type())});
  return std::make_shared<MemoryTableInput>(
      schema, std::vector{arrow::RecordBatch::Make(schema, keys->length(), {keys, values})});
}

// Runs the whole driver on two inputs, joined on "id" unless the caller names another key. A
// failure comes back in the result, so callers test ok() before they read the diff.
TableResult<output::TableDiff> diff(const TableInput& left, const TableInput& right,
                                    std::vector<std::string> key = {"id"}) {
  auto options = plan::TableDiffOptions::make(std::move(key));
  options.threads = 1;
  return diff_inputs(left, right, options);
}

// One value column "v" of the given types; rows keyed 1, 2, ... in order.
std::vector<std::string> cell_changes(const std::shared_ptr<arrow::DataType>& left_type,
                                      const std::string& left_values,
                                      const std::shared_ptr<arrow::DataType>& right_type,
                                      const std::string& right_values) {
  // Both sides get the same ids, built from the left length, so the two value lists must be
  // equally long and row i on the left is judged against row i on the right. Keep a case below ten
  // rows: keys order as text, so a record for id 10 would come before one for id 2.
  const auto left = arr(left_type, left_values);
  const auto right = arr(right_type, right_values);
  std::string ids = "[";
  // The separator is put before each id but the first, so three rows give "[1, 2, 3]" and an empty
  // list gives "[]", which still parses.
  for (std::int64_t i = 0; i < left->length(); ++i) ids += (i ? ", " : "") + std::to_string(i + 1);
  ids += "]";
  const auto result = diff(*two_columns(arr(arrow::int64(), ids), left),
                           *two_columns(arr(arrow::int64(), ids), right));
  // A failed diff becomes a single line that matches no expected record, so the comparison in the
  // test fails and prints the message.
  if (!result.ok()) return {"error: " + result.error().message()};
  return record_lines(*result->row_diff.cells_changed);
}

// Unchanged rows leave no record, so a row missing from the expected list is itself a check. In
// the first case row 1 (5 against 5.0) is absent, row 2 differs by value, and rows 3 and 4 turn on
// which side is null.
TEST(CellRules, ChangeKindsAndTexts) {
  using V = std::vector<std::string>;
  const auto ms = arrow::timestamp(arrow::TimeUnit::MILLI);
  const auto ms_utc = arrow::timestamp(arrow::TimeUnit::MILLI, "UTC");
  struct Case {
    const char* name;
    std::shared_ptr<arrow::DataType> left_type;
    std::string left;
    std::shared_ptr<arrow::DataType> right_type;
    std::string right;
    V expected;
  };
  // Several cases rest on exact conversion. The float32 nearest to 0.1 widens to
  // 0.10000000149011612 and so differs from the float64 0.1, while 1.5 is exact in both and gives
  // no record. In the zone case 1 s equals 1000 ms, but 2 s differs from 3000 ms. Where the
  // domains differ, equal texts such as 5 and "5" still give type_changed, yet a null on one side
  // is reported as the null change, and two nulls give nothing.
  const std::vector<Case> cases = {
      {"int against float compares by value",
       arrow::int64(),
       "[5, 5, null, 7]",
       arrow::float64(),
       "[5.0, 5.5, 1, null]",
       {"v|5|5.5|value_changed", "v|~|1|became_non_null", "v|7|~|became_null"}},
      {"float32 widened exactly, both shown as float64",
       arrow::float32(),
       "[0.1, 1.5]",
       arrow::float64(),
       "[0.1, 1.5]",
       {"v|0.10000000149011612|0.1|value_changed"}},
      {"NaN, -0.0 and whole floats are equal",
       arrow::float64(),
       "[NaN, -0.0, 3.0]",
       arrow::float32(),
       "[NaN, 0.0, 3]",
       {}},
      {"different domains are type changes",
       arrow::int32(),
       "[5, null, 6, null]",
       arrow::utf8(),
       R"(["5", "x", null, null])",
       {"v|5|5|type_changed", "v|~|x|became_non_null", "v|6|~|became_null"}},
      {"zone on one side only is a type change",
       ms_utc,
       "[0]",
       ms,
       "[0]",
       {"v|1970-01-01 00:00:00.000Z[UTC]|1970-01-01 00:00:00.000|type_changed"}},
      {"the same instant in two zones is unchanged",
       arrow::timestamp(arrow::TimeUnit::SECOND, "+01:00"),
       "[1, 2]",
       ms_utc,
       "[1000, 3000]",
       {"v|1970-01-01 00:00:02Z[+01:00]|1970-01-01 00:00:03.000Z[UTC]|value_changed"}},
      {"interval units differ",
       arrow::month_interval(),
       "[3]",
       arrow::day_time_interval(),
       "[[3, 0]]",
       {"v|3M[YearMonth]|3d0ms[DayTime]|type_changed"}},
      {"decimal scales compare by value",
       arrow::decimal128(5, 2),
       R"(["1.50", "2.00"])",
       arrow::decimal128(4, 1),
       R"(["1.5", "2.1"])",
       {"v|2.00|2.1|value_changed"}},
      {"string widths compare by value",
       arrow::utf8(),
       R"(["a", "b"])",
       arrow::large_utf8(),
       R"(["a", "c"])",
       {"v|b|c|value_changed"}},
      {"durations in seconds",
       arrow::duration(arrow::TimeUnit::MILLI),
       "[250, 1000]",
       arrow::duration(arrow::TimeUnit::SECOND),
       "[1, 1]",
       {"v|PT0.25S|PT1S|value_changed"}},
  };
  for (const Case& c : cases) {
    // The cases share one assertion, so the trace is what tells which of them failed; EXPECT lets
    // the later cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cell_changes(c.left_type, c.left, c.right_type, c.right), c.expected);
  }
}

// The hour repeated when Europe/Berlin leaves summer time: 00:30Z and 01:30Z are both 02:30
// local. Each text names its instant, so a real change there is reported instead of failing the
// diff as an identical rendering.
TEST(CellRules, ZonedTimesNameTheirInstant) {
  // The two values are 3,600,000 ms apart, exactly the hour by which the offset falls from +02:00
  // to +01:00, which is why their local times coincide.
  const auto berlin = arrow::timestamp(arrow::TimeUnit::MILLI, "Europe/Berlin");
  EXPECT_EQ(cell_changes(berlin, "[1698539400000]", berlin, "[1698543000000]"),
            std::vector<std::string>{"v|2023-10-29 00:30:00.000Z[Europe/Berlin]|"
                                     "2023-10-29 01:30:00.000Z[Europe/Berlin]|value_changed"});
  // A zoned key orders by the same text: the two instants are distinct, earlier first.
  const auto keys_left = arr(berlin, "[1698543000000, 1698539400000]");
  // The values differ in both rows, so each key yields one record. The keys are given later
  // instant first, so a result in input order would fail the check below.
  const auto values_left = arr(arrow::int8(), "[1, 1]");
  const auto values_right = arr(arrow::int8(), "[2, 2]");
  const auto result =
      diff(*two_columns(keys_left, values_left), *two_columns(keys_left, values_right));
  // This must be an ASSERT: the next line dereferences the result, and the reference taken there
  // is valid only as long as result lives.
  ASSERT_TRUE(result.ok()) << result.error().message();
  const auto& cells = *result->row_diff.cells_changed;
  ASSERT_EQ(cells.num_rows(), 2);
  // The text serves for ordering only; the key column itself keeps the zoned timestamp type and
  // its values.
  EXPECT_TRUE(cells.column(0)->type()->Equals(*berlin));
  EXPECT_EQ(cells.column(0)->ToString(), arr(berlin, "[1698539400000, 1698543000000]")->ToString());
}

// A column is compared when both sides have it, it is not a key, and neither side is nested. So
// "id" drops out as the key, "only_left" has no partner, "l" is a list on the left and "m" a list
// on the right. Differing types do not exclude a column: "B" is int8 against utf8 and stays, as
// does the dictionary column "d". The names come back in byte order, which puts "B" before "a".
TEST(CellRules, ComparedColumns) {
  const auto nested = arrow::list(arrow::int64());
  const auto left =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("b", arrow::int8()),
                     arrow::field("a", arrow::int8()), arrow::field("B", arrow::int8()),
                     arrow::field("only_left", arrow::int8()), arrow::field("l", nested),
                     arrow::field("m", arrow::int8()),
                     arrow::field("d", arrow::dictionary(arrow::int8(), arrow::utf8()))});
  const auto right =
      arrow::schema({arrow::field("m", nested), arrow::field("l", arrow::int8()),
                     arrow::field("d", arrow::utf8()), arrow::field("B", arrow::utf8()),
                     arrow::field("a", arrow::int8()), arrow::field("b", arrow::int8()),
                     arrow::field("id", arrow::int64())});
  EXPECT_EQ(plan::common_value_columns(left->fields(), *right, {"id"}),
            (std::vector<std::string>{"B", "a", "b", "d"}));
  // The result holds, for each given name, its rank among the left positions and not the position
  // itself. Positions 3, 2, 1 and 7 become 2, 1, 0 and 3, so the gap left by columns that are not
  // compared closes up.
  auto order = column_order({"B", "a", "b", "d"}, *left);
  ASSERT_TRUE(order.ok());
  // Left positions: b 1, a 2, B 3, d 7.
  EXPECT_EQ(*order, (std::vector<std::size_t>{2, 1, 0, 3}));
}

TEST(CellRules, TypeChangeFlagAndFloatTarget) {
  // Arrow treats an empty zone string as a timestamp without a zone, so ts("") pairs with the
  // plain nanosecond timestamp below without a type change.
  const auto ts = [](const char* zone) { return arrow::timestamp(arrow::TimeUnit::SECOND, zone); };
  struct Case {
    std::shared_ptr<arrow::DataType> left, right;
    bool type_changed;
    // Whether the rules carry a non-null float_target. Of the pairs below, only float16 against
    // float32 does; two float64 columns, or an integer against a float, have none.
    bool float_target;
  };
  // Differences of width, unit or scale within one family leave the flag unset, and so does
  // boolean against int8. It is set for text against binary, a zoned timestamp against one without
  // a zone, intervals of different units, and a null column against int8.
  const std::vector<Case> cases = {
      {arrow::int64(), arrow::float64(), false, false},
      {arrow::float16(), arrow::float32(), false, true},
      {arrow::float64(), arrow::float64(), false, false},
      {arrow::utf8(), arrow::large_utf8(), false, false},
      {arrow::utf8_view(), arrow::binary(), true, false},
      {arrow::date32(), arrow::date64(), false, false},
      {arrow::time32(arrow::TimeUnit::SECOND), arrow::time64(arrow::TimeUnit::NANO), false, false},
      {arrow::decimal128(10, 2), arrow::decimal256(40, 3), false, false},
      {ts(""), arrow::timestamp(arrow::TimeUnit::NANO), false, false},
      {ts("UTC"), ts("Europe/Paris"), false, false},
      {ts("UTC"), ts(""), true, false},
      {arrow::month_day_nano_interval(), arrow::month_day_nano_interval(), false, false},
      {arrow::month_interval(), arrow::month_day_nano_interval(), true, false},
      {arrow::null(), arrow::int8(), true, false},
      {arrow::duration(arrow::TimeUnit::SECOND), arrow::duration(arrow::TimeUnit::NANO), false,
       false},
      {arrow::boolean(), arrow::int8(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left->ToString() + " against " + c.right->ToString());
    const ColumnRules rules = column_rules(*c.left, *c.right);
    EXPECT_EQ(rules.type_changed, c.type_changed);
    EXPECT_EQ(rules.float_target != nullptr, c.float_target);
  }
  // A dictionary is judged by its value type, and the binary layouts share one domain, so these
  // two unlike types must agree.
  EXPECT_EQ(value_domain(*arrow::dictionary(arrow::int8(), arrow::large_binary())),
            value_domain(*arrow::fixed_size_binary(3)));
  // The call must throw, since a list may not reach value_domain; callers have to reject such
  // columns first. The explicit try lets the test check the message too, and ADD_FAILURE covers a
  // call that returns normally.
  try {
    (void)value_domain(*arrow::list(arrow::int8()));
    ADD_FAILURE() << "a list has no value domain";
  } catch (const telva_base::InternalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "internal error: entered unreachable code: value_domain reached List(item: Int8), "
              "which is not hashable; reject_unhashable_columns must reject it before any caller");
  }
}

// The key fields are rebuilt, not copied: they follow the order of the key list instead of the
// left schema, become nullable, lose their metadata, and a dictionary gives way to its value type.
// A key name not found among the left fields gets the null type. old_value and new_value are
// nullable because a record may lack either text.
TEST(CellRules, MemberSchemas) {
  // The same metadata sits on two fields and on the schema, so a copy that kept it would show up.
  // The comparisons below need check_metadata, because Arrow's Equals ignores metadata by default.
  const auto meta = arrow::key_value_metadata({"m"}, {"1"});
  const auto left = arrow::schema(
      {arrow::field("v", arrow::utf8_view(), false, meta),
       arrow::field("k", arrow::dictionary(arrow::int32(), arrow::large_utf8()), false, meta),
       arrow::field("t", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"))},
      meta);
  const auto cells = cells_changed_schema(left->fields(), {"t", "k", "missing"});
  EXPECT_TRUE(cells->Equals(
      *arrow::schema(
          {arrow::field("t", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
           arrow::field("k", arrow::large_utf8()), arrow::field("missing", arrow::null()),
           arrow::field("column", arrow::utf8(), false), arrow::field("old_value", arrow::utf8()),
           arrow::field("new_value", arrow::utf8()), arrow::field("change", arrow::utf8(), false)}),
      /*check_metadata=*/true));
  // The indices point into the left fields, and the projection lists the first group and then the
  // second: 1, 2, 0. Unlike the member schema above, the fields are taken as they are, with their
  // nullability and metadata, but the schema itself has no metadata.
  hashing::SideColumns columns{{1}, {2, 0}};
  const auto projected = projected_schema(left->fields(), columns);
  EXPECT_TRUE(projected->Equals(*arrow::schema({left->field(1), left->field(2), left->field(0)}),
                                /*check_metadata=*/true));
  EXPECT_EQ(projected->metadata(), nullptr);
}

TEST(CellRecords, KeyTupleRanksAgreeWithTheFullComparison) {
  // Texts that share their first eight bytes, end inside them, hold zero bytes or bytes above
  // 0x7f (a two-byte character may straddle the eighth byte), and nulls, over two key columns: the
  // ranks must be those of a sort by the full comparison alone.
  std::mt19937 random(7);
  // The zero byte needs the counted constructor, since a string made from the literal "\0" would
  // be empty. The accented letter takes two bytes in UTF-8, both above 0x7f.
  const std::vector<std::string> alphabet{std::string(1, '\0'), "a", "\u00e9"};
  for (int round = 0; round < 50; ++round) {
    // The generator is seeded with a constant and reduced with %, not through a library
    // distribution, so the tables are the same on every platform. There are 1 to 200 rows, so no
    // round is empty.
    const int rows = 1 + static_cast<int>(random() % 200);
    arrow::StringBuilder first_builder;
    arrow::Int64Builder second_builder;
    for (int row = 0; row < rows; ++row) {
      if (random() % 10 == 0) {
        ASSERT_TRUE(first_builder.AppendNull().ok());
      } else {
        // About a third of the texts start with the same eight bytes, so only what follows can
        // order them. The rest hold 0 to 10 pieces of one or two bytes, which includes the empty
        // text, a value distinct from null.
        std::string text(random() % 3 == 0 ? "abcdefgh" : "");
        for (int n = static_cast<int>(random() % 11); n > 0; --n) {
          text += alphabet[random() % alphabet.size()];
        }
        ASSERT_TRUE(first_builder.Append(text).ok());
      }
      // Just three values, so rows equal in the first key are often split by the second, and some
      // rows tie on both.
      ASSERT_TRUE(second_builder.Append(static_cast<std::int64_t>(random() % 3)).ok());
    }
    std::shared_ptr<arrow::Array> first;
    std::shared_ptr<arrow::Array> second;
    ASSERT_TRUE(first_builder.Finish(&first).ok());
    ASSERT_TRUE(second_builder.Finish(&second).ok());
    auto tuples = render_key_tuples({first, second}, {"k1", "k2"});
    ASSERT_TRUE(tuples.ok());
    std::vector<std::uint32_t> order(static_cast<std::size_t>(rows));
    std::iota(order.begin(), order.end(), 0u);
    // The reference order uses compare alone. The order among equal rows has no effect on the
    // outcome, because they get the same rank below.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return tuples->compare(a, b) < 0; });
    std::vector<std::uint32_t> expected(order.size());
    std::uint32_t rank = 0;
    // Ranks are dense: the counter moves only when a row differs from the one before it in sorted
    // order, so sorted keys a, a, b get 0, 0, 1. Writing through order[k] stores each rank at its
    // original row, the layout ranks() is compared in.
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k > 0 && tuples->compare(order[k - 1], order[k]) != 0) ++rank;
      expected[order[k]] = rank;
    }
    ASSERT_EQ(tuples->ranks(), expected) << "round " << round;
  }
}

// The sorted rows are 2 (null), 1 ("a", 10), 4 ("a", 9), 0 ("ab"), 5 ("b") and 3, whose first byte
// 0xc3 would come before the ASCII letters if bytes were compared as signed.
TEST(CellRecords, KeyTupleOrder) {
  // Null first, then unsigned bytes with a proper prefix before its extensions; the second key
  // column decides only between equal first ones.
  const auto first = arr(arrow::utf8(), R"(["ab", "a", null, "\u00e9", "a", "b"])");
  const auto second = arr(arrow::int64(), "[1, 10, 5, 0, 9, null]");
  auto tuples = render_key_tuples({first, second}, {"k1", "k2"});
  ASSERT_TRUE(tuples.ok());
  // Rendered as text, 10 sorts before 9.
  EXPECT_EQ(tuples->ranks(), (std::vector<std::uint32_t>{3, 1, 0, 5, 2, 4}));
  EXPECT_EQ(tuples->compare(1, 1), 0);

  CellRecords records;
  // For each row ordinal 1 is appended before ordinal 0, so the sort has to order the columns
  // within a row as well as the rows.
  for (std::uint32_t row : {0u, 1u, 2u, 3u, 4u, 5u}) {
    for (std::uint32_t ordinal : {1u, 0u}) {
      records.append(row, ordinal, ChangeKind::ValueChanged, std::string("o"), std::string("n"));
    }
  }
  // The ranks are indexed by the left row number stored in a record, so they must cover every row
  // the records name. Rank decides first, then the column ordinal.
  sort_records(records, tuples->ranks());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  for (const CellRecord& r : records.records()) order.emplace_back(r.row, r.ordinal);
  EXPECT_EQ(order, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 0},
                                                                         {2, 1},
                                                                         {1, 0},
                                                                         {1, 1},
                                                                         {4, 0},
                                                                         {4, 1},
                                                                         {0, 0},
                                                                         {0, 1},
                                                                         {5, 0},
                                                                         {5, 1},
                                                                         {3, 0},
                                                                         {3, 1}}));
}

// Rows whose keys render alike keep their records in left input order, column by column.
TEST(CellRecords, EqualKeyTextsKeepRowOrder) {
  // The three keys are equal, so their ranks are too and only the later criteria can order the
  // records.
  const auto same = arr(arrow::utf8(), R"(["k", "k", "k"])");
  auto tuples = render_key_tuples({same}, {"k"});
  ASSERT_TRUE(tuples.ok());
  CellRecords records;
  for (std::uint32_t ordinal : {0u, 1u}) {
    // Rows are appended as 2, 0, 1, so a sort that merely kept the append order of ties would
    // fail. The expected 0, 1, 2, 0, 1, 2 also shows that the ordinal is compared before the row;
    // the reverse would give 0, 0, 1, 1, 2, 2.
    for (std::uint32_t row : {2u, 0u, 1u}) {
      records.append(row, ordinal, ChangeKind::BecameNull, std::string("x"), std::nullopt);
    }
  }
  sort_records(records, tuples->ranks());
  std::vector<std::uint32_t> rows;
  for (const CellRecord& r : records.records()) rows.push_back(r.row);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2}));
}

// The limit is inclusive: 2147483647 bytes, the largest value of the signed 32-bit offsets in a
// Utf8 column, still pass and one more is refused. The check takes a byte count, so the test needs
// no buffer of that size.
TEST(CellRecords, TextColumnsPastTwoGibibytesAreRefused) {
  EXPECT_TRUE(check_text_column_bytes("old_value", kMaxUtf8ColumnBytes).ok());
  const auto refused = check_text_column_bytes("old_value", kMaxUtf8ColumnBytes + 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), TableDiffError::Kind::Read);
  EXPECT_EQ(refused.error().message(),
            "failed to read table data: the \"old_value\" column of the cells_changed member would "
            "hold 2147483648 bytes of text, more than the 2147483647 bytes an Arrow Utf8 column "
            "can address; diff the tables in parts");
}

TEST(CellRecords, BuildKeepsLeftKeyValuesInTheKeyType) {
  // A dictionary key on the left comes out as its value type, with the left rows' values.
  const auto keys = varnel_test::dict_arr(arrow::dictionary(arrow::int8(), arrow::utf8()), "[1, 0]",
                                          R"(["a", "bb"])");
  const auto schema = cells_changed_schema({arrow::field("k", keys->type())}, {"k"});
  CellRecords records;
  // The first argument picks the left row whose key is shown, the second the name in {"c0", "c1"}.
  // The records are deliberately not in key order: building the batch keeps the order they were
  // appended in, so sorting has to happen beforehand.
  records.append(1, 0, ChangeKind::BecameNonNull, std::nullopt, std::string("n"));
  records.append(0, 1, ChangeKind::TypeChanged, std::string("1"), std::string("x"));
  records.append(1, 1, ChangeKind::BecameNull, std::string("o"), std::nullopt);
  auto batch = build_cells_changed(schema, {keys}, {arrow::utf8()}, records, {"c0", "c1"});
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  const auto expected =
      varnel_test::batch_from_json(schema, R"([["a", "c0", null, "n", "became_non_null"],
                 ["bb", "c1", "1", "x", "type_changed"],
                 ["a", "c1", "o", null, "became_null"]])");
  EXPECT_TRUE((*batch)->Equals(*expected)) << (*batch)->ToString();
}

// A left row's key is shown from the left input even where the right key column has another
// physical type.
TEST(CellRecords, KeysComeFromTheLeftSide) {
  // The rows pair by key and not by position: "b" is 1 on both sides and leaves no record, while
  // "a" goes from 2 to 3. Pairing by position would report two changes.
  const auto left = two_columns(arr(arrow::utf8(), R"(["b", "a"])"), arr(arrow::int8(), "[1, 2]"));
  const auto right =
      two_columns(arr(arrow::large_utf8(), R"(["a", "b"])"), arr(arrow::int8(), "[3, 1]"));
  const auto result = diff(*left, *right);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // STRING is the left key's type; taking the key from the right side would give LARGE_STRING.
  EXPECT_EQ(result->row_diff.cells_changed->column(0)->type()->id(), arrow::Type::STRING);
  EXPECT_EQ(record_lines(*result->row_diff.cells_changed),
            std::vector<std::string>{"v|2|3|value_changed"});
}

}  // namespace
}  // namespace telva_arrow::cells
