/*
 * Pins the wording and the kinds of the errors a table diff can report, which callers see as text.
 * Errors are built through static factory functions, and `message()` is compared with the complete
 * expected sentence, so a change of a single word fails. The quoting of column names is checked
 * separately through `quoted_column`, and the last test covers the conversion of an Arrow status
 * into a read error.
 */
#include "telva_arrow/common/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telva_arrow {
namespace {

TEST(TableDiffError, MessagesFillTheirFields) {
  struct Case {
    TableDiffError error;
    std::string message;
  };
  // The order matters: the loop below compares each case's position with the numeric value of its
  // kind, so `read("boom")` at position 6 must have kind 6. A new case has to go where its
  // enumerator stands. The changed-row case uses 4294967296, the first count above the limit its
  // message names.
  const std::vector<Case> cases = {
      {TableDiffError::empty_key(),
       "the key column set is empty; a table diff requires at least one key column"},
      {TableDiffError::missing_key_column("id", Side::Right),
       "key column \"id\" is missing from the right table's schema"},
      {TableDiffError::duplicate_column("a", Side::Left),
       "the left table has more than one column named \"a\"; column names must be unique on each "
       "side"},
      {TableDiffError::nesting_too_deep("deep", 128),
       "column \"deep\" has an Arrow type nested deeper than the maximum of 128; diffing it could "
       "overflow the native stack, so it is refused"},
      {TableDiffError::unhashable_column("s", "Struct"),
       "column \"s\" has Arrow type Struct, which the row diff cannot compare by value; a key "
       "column and a non-key scalar column must be a supported scalar type (nested non-key "
       "columns are skipped instead)"},
      {TableDiffError::key_type_mismatch("id"),
       "key column \"id\" has a different type on each side; a keyed row diff needs the key to "
       "be the same type on both sides"},
      {TableDiffError::read("boom"), "failed to read table data: boom"},
      {TableDiffError::render("v", "bad"),
       "could not render a value of column \"v\" to its canonical string: bad"},
      {TableDiffError::too_many_changed_rows(4294967296ULL),
       "the per-cell diff has 4294967296 changed rows on one side, more than the 4294967295 its "
       "row-index arrays can address; bound the changed-row count"},
      {TableDiffError::identical_rendering("v"),
       "internal invariant: a value change in column \"v\" rendered identically on both sides, "
       "which the common-form rendering is designed to prevent"},
      {TableDiffError::json_row_cap(10001, 10000),
       "to_json() would embed 10001 row objects, more than the 10000-row cap; use the "
       "Arrow-returning members (rows_added(), rows_removed(), cells_changed(), "
       "duplicate_keys()) or export the batches directly for a diff this large"},
      {TableDiffError::json("oops"), "failed to serialize the table diff to JSON: oops"},
      {TableDiffError::worker_panic("worker thread panicked"),
       "a parallel row-diff worker thread panicked: worker thread panicked"},
      {TableDiffError::too_many_threads(1025, 1024),
       "the requested thread count 1025 exceeds the maximum of 1024; pass a smaller `threads` "
       "value"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // EXPECT rather than ASSERT, so one wrong message does not hide the others.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
  }
}

TEST(TableDiffError, QuotedColumnEscapesWhatCannotBeReadPlainly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id", "\"id\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // é, printable
      {"a\xe2\x80\x8b"
       "b",
       "\"a\\u{200b}b\""},                       // zero-width space (Cf)
      {"e\xcc\x81", "\"e\\u{301}\""},            // combining acute accent (Mn)
      {"\xf0\xbf\xbf\xbfx", "\"\\u{3ffff}x\""},  // unassigned (Cn)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},         // line separator
      {"\xc2\xa0", "\"\\u{a0}\""},               // no-break space (Zs)
      {"\x7f", "\"\\u{7f}\""},
      {"\xff", "\"\\xff\""},  // not UTF-8
  };
  for (const auto& [name, quoted] : cases) {
    EXPECT_EQ(quoted_column(name), quoted) << name;
  }
}

TEST(TableDiffError, ArrowStatusBecomesRead) {
  // The status text keeps its code name, so the message has two prefixes: the read error's own,
  // then "Invalid: " from Arrow.
  const auto error = TableDiffError::from_arrow(arrow::Status::Invalid("bad batch"));
  EXPECT_EQ(error.kind(), TableDiffError::Kind::Read);
  EXPECT_EQ(error.message(), "failed to read table data: Invalid: bad batch");
}

}  // namespace
}  // namespace telva_arrow
