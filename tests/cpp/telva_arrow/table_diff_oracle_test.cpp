// The table diff against DuckDB: generated table pairs (gen_table_diff_oracle.py writes them as
// Arrow IPC streams) are diffed here, and every member is compared with DuckDB's answer for the
// same data: the rows and order of rows_removed, rows_added and duplicate_keys, each changed cell
// with its key, column, change kind and (for integer, boolean and text columns) both texts, and
// the counts.
#include <arrow/api.h>
#include <arrow/compute/cast.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "telva_arrow/common/compute_init.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"
#include "telva_arrow/memory_table_input.hpp"
#include "telva_arrow/table_driver.hpp"
#include "test_support.hpp"

namespace telva_arrow {
namespace {

// Rows copied out of an input compare equal bit for bit: NaN equals NaN, -0.0 differs from 0.0.
const arrow::EqualOptions kSameBits =
    arrow::EqualOptions::Defaults().nans_equal(true).signed_zeros_equal(false);

// One "cell" line of the fixture. Both texts stay encoded here and are decoded only when compared.
// `left_row` counts rows over the whole left table and serves to look up the expected key values.
struct ExpectedCell {
  std::int64_t left_row = 0;
  std::string column;
  std::string change;
  std::string old_text;  // hex, "-" absent, "*" unchecked
  std::string new_text;
};

// One case of the fixture: a "case" line opens it, and the tagged lines after it fill it until the
// next "case" line.
struct OracleCase {
  std::string name;
  std::uint64_t threads = 1;
  std::vector<std::string> key;
  std::vector<std::uint64_t> counts;  // added removed changed duplicates null_keys cells
  std::vector<std::int64_t> removed;
  std::vector<std::int64_t> added;
  // `row` counts within the table that `left` selects, so a key present only on the right can
  // still be looked up.
  struct Dup {
    bool left = true;
    std::int64_t row = 0;
    std::int64_t left_count = 0;
    std::int64_t right_count = 0;
  };
  std::vector<Dup> dups;
  std::vector<ExpectedCell> cells;
};

// Reads the fixture line by line, using the first word as a tag. Lines with an unknown tag are
// ignored. A file that does not open yields no lines and so an empty list.
std::vector<OracleCase> read_cases() {
  std::ifstream in(varnel_test::fixture_path("table_diff_oracle.txt"));
  std::vector<OracleCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "case") {
      cases.emplace_back();
      std::string threads_word;
      words >> cases.back().name >> threads_word >> cases.back().threads;
      continue;
    }
    // Taken afresh for each line, because a later emplace_back may move the elements. A "case"
    // line has to come first, since back() needs an element.
    OracleCase& c = cases.back();
    if (tag == "key") {
      // Reads words until the line runs out, so a key may have several columns, kept in the
      // fixture's order.
      for (std::string k; words >> k;) c.key.push_back(k);
    } else if (tag == "counts") {
      for (std::uint64_t n; words >> n;) c.counts.push_back(n);
    } else if (tag == "removed" || tag == "added") {
      auto& rows = tag == "removed" ? c.removed : c.added;
      for (std::int64_t r; words >> r;) rows.push_back(r);
    } else if (tag == "dup") {
      std::string side;
      OracleCase::Dup d;
      words >> side >> d.row >> d.left_count >> d.right_count;
      // Any word other than "L" selects the right table.
      d.left = side == "L";
      c.dups.push_back(d);
    } else if (tag == "cell") {
      ExpectedCell cell;
      words >> cell.left_row >> cell.column >> cell.change >> cell.old_text >> cell.new_text;
      c.cells.push_back(cell);
    }
  }
  return cases;
}

// Turns two hex digits into one byte, so "4142" becomes "AB". Empty text is written as '' because
// reading by whitespace cannot yield an empty word.
std::string unhex(const std::string& hex) {
  if (hex == "''") return "";
  std::string out;
  // Comparing i + 1 with the size stops before half a pair: "414" gives only "A".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The stream's batches as written, and the whole table as one batch.
struct Loaded {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::shared_ptr<arrow::RecordBatch> whole;
};

// Loads one side of a case. ValueOrDie aborts the whole test program if the stream cannot be
// opened or decoded.
Loaded load(const std::string& case_name, const std::string& side) {
  const auto path =
      varnel_test::fixture_path("table_diff_oracle_" + case_name + "_" + side + ".arrows");
  auto file = arrow::io::ReadableFile::Open(path).ValueOrDie();
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(file).ValueOrDie();
  Loaded loaded;
  loaded.schema = reader->schema();
  loaded.batches = reader->ToRecordBatches().ValueOrDie();
  auto table = arrow::Table::FromRecordBatches(loaded.schema, loaded.batches).ValueOrDie();
  // The fixture's row numbers run across batches: after a first batch of 3 rows, row 3 is the
  // first row of the second batch. One combined batch lets them be used as direct indexes.
  loaded.whole = table->CombineChunksToBatch().ValueOrDie();
  return loaded;
}

// Row `row` of `actual` equals row `source_row` of `source` after decoding and casting the source
// to the actual column's type.
void expect_cell(const std::shared_ptr<arrow::Array>& actual, std::int64_t row,
                 const std::shared_ptr<arrow::Array>& source, std::int64_t source_row,
                 const std::string& what) {
  auto decoded_source = hashing::decoded(source);
  ASSERT_TRUE(decoded_source.ok());
  std::shared_ptr<arrow::Array> expected = *decoded_source;
  // The cast runs only where the types differ, so values already of the member's type are compared
  // as they are.
  if (!expected->type()->Equals(*actual->type())) {
    expected = arrow::compute::Cast(*expected, actual->type()).ValueOrDie();
  }
  // The range is half open: [row, row + 1) of `actual` is set against one element starting at
  // `source_row`.
  EXPECT_TRUE(actual->RangeEquals(row, row + 1, source_row, *expected, kSameBits))
      << what << ": " << actual->Slice(row, 1)->ToString() << " against "
      << expected->Slice(source_row, 1)->ToString();
}

// Checks that row i of `member` is row rows[i] of the source, column by column, which fixes the
// order as well as the content.
void expect_rows(const std::shared_ptr<arrow::RecordBatch>& member, const Loaded& source,
                 const std::vector<std::int64_t>& rows, const std::string& what) {
  ASSERT_TRUE(member->schema()->Equals(*source.schema, /*check_metadata=*/true)) << what;
  // A wrong row count ends this helper before the loop indexes past the member's end.
  ASSERT_EQ(member->num_rows(), static_cast<std::int64_t>(rows.size())) << what;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int c = 0; c < member->num_columns(); ++c) {
      EXPECT_TRUE(member->column(c)->RangeEquals(static_cast<std::int64_t>(i),
                                                 static_cast<std::int64_t>(i) + 1, rows[i],
                                                 *source.whole->column(c), kSameBits))
          << what << " row " << i << " column " << member->schema()->field(c)->name();
    }
  }
}

TEST(TableDiffOracle, MatchesDuckDb) {
  ASSERT_TRUE(common::ensure_compute_initialized().ok());
  const auto cases = read_cases();
  // Without a minimum, an absent or empty fixture would let the test pass with nothing compared.
  ASSERT_GE(cases.size(), 8u);
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded left = load(c.name, "left");
    const Loaded right = load(c.name, "right");
    // The driver gets the batches as written, so their boundaries are part of the case. The
    // combined batch is used only for looking up expected values.
    const varnel_test::MemoryTableInput left_input(left.schema, left.batches);
    const varnel_test::MemoryTableInput right_input(right.schema, right.batches);
    auto options = plan::TableDiffOptions::make(c.key);
    options.threads = c.threads;
    auto result = diff_inputs(left_input, right_input, options);
    ASSERT_TRUE(result.ok()) << result.error().message();
    const output::TableDiff& diff = *result;

    // The braces list the counts in the order of the fixture's "counts" line. Comparing whole
    // vectors also fails if that line holds too few or too many numbers.
    EXPECT_EQ((std::vector<std::uint64_t>{diff.rows_added, diff.rows_removed, diff.rows_changed,
                                          diff.duplicate_keys, diff.null_keys, diff.cells_changed}),
              c.counts);
    expect_rows(diff.row_diff.rows_removed, left, c.removed, "rows_removed");
    expect_rows(diff.row_diff.rows_added, right, c.added, "rows_added");

    const auto& dups = diff.row_diff.duplicate_keys;
    // The key columns come first in the member, so with 2 keys the left count is column 2 and the
    // right count is column 3.
    const std::size_t keys = c.key.size();
    ASSERT_EQ(dups->num_rows(), static_cast<std::int64_t>(c.dups.size()));
    for (std::size_t i = 0; i < c.dups.size(); ++i) {
      const auto& d = c.dups[i];
      const Loaded& source = d.left ? left : right;
      const auto row = static_cast<std::int64_t>(i);
      for (std::size_t k = 0; k < keys; ++k) {
        expect_cell(dups->column(static_cast<int>(k)), row, source.whole->GetColumnByName(c.key[k]),
                    d.row, "duplicate key");
      }
      EXPECT_EQ(
          static_cast<const arrow::Int64Array&>(*dups->column(static_cast<int>(keys))).Value(row),
          d.left_count);
      EXPECT_EQ(static_cast<const arrow::Int64Array&>(*dups->column(static_cast<int>(keys) + 1))
                    .Value(row),
                d.right_count);
    }

    const auto& cells = diff.row_diff.cells_changed;
    ASSERT_EQ(cells->num_rows(), static_cast<std::int64_t>(c.cells.size()));
    // Renders a null as "-", the fixture's mark for an absent value, so both sides compare as
    // plain strings.
    const auto text = [&](int column, std::int64_t row) {
      const auto& a = static_cast<const arrow::StringArray&>(*cells->column(column));
      return a.IsNull(row) ? std::string("-") : std::string(a.GetView(row));
    };
    // After the keys come column name, old text, new text and change kind, at offsets 0 to 3 from
    // k0.
    const int k0 = static_cast<int>(keys);
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      const ExpectedCell& e = c.cells[i];
      const auto row = static_cast<std::int64_t>(i);
      SCOPED_TRACE("cell " + std::to_string(i));
      for (std::size_t k = 0; k < keys; ++k) {
        // Keys of changed cells are looked up on the left, as `left_row` refers to that table.
        expect_cell(cells->column(static_cast<int>(k)), row, left.whole->GetColumnByName(c.key[k]),
                    e.left_row, "cell key");
      }
      EXPECT_EQ(text(k0, row), e.column);
      EXPECT_EQ(text(k0 + 3, row), e.change);
      for (const auto& [column, expected] : {std::pair{k0 + 1, e.old_text}, {k0 + 2, e.new_text}}) {
        // Texts the fixture leaves unchecked are skipped, while the cell's key, column and change
        // kind are still compared.
        if (expected == "*") continue;
        EXPECT_EQ(text(column, row), expected == "-" ? "-" : unhex(expected));
      }
    }
  }
}

}  // namespace
}  // namespace telva_arrow
