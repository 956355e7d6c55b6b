/*
 * Checks that hashing a batch column by column gives the same hashes as hashing its rows one cell
 * at a time, and that outside data is validated before use. The reference path starts a hasher for
 * each row, writes a domain byte, then feeds the decoded cells in the listed column order. Random
 * batches compare the two paths, and small hand-written ones pin down nulls, dictionaries, empty
 * inputs and errors. The last tests cover joining decoded columns and validating whole batches or
 * slices of them on several threads.
 */
#include "telva_arrow/hashing/batch_hashing.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/c_data/batch_validation.hpp"
#include "telva_arrow/hashing/cell_encoding.hpp"

namespace telva_arrow::hashing {
namespace {

using varnel_test::arr;
using varnel_test::batch_of;
using varnel_test::dict_arr;

// Expected and actual hashes must both start from this hasher, since the tests compare hashes with
// each other and not with stored constants.
const RowHasher kHasher{0x1111222233334444ULL, 0x5555666677778888ULL};

// One row's hash the plain way: one CellHasher per row, fed cell by cell.
u128 row_at_a_time(const std::vector<std::shared_ptr<arrow::Array>>& columns, std::uint8_t domain,
                   std::int64_t row) {
  CellHasher h = kHasher.start();
  h.write_u8(domain);
  for (const auto& c : columns) {
    // Decoding first lets a dictionary column feed its values rather than its indices. The same
    // name "c" is passed for each column while the batch calls get the real names, so equal hashes
    // also require that names stay out of the hash.
    auto decoded_column = decoded(c);
    EXPECT_TRUE(decoded_column.ok());
    EXPECT_TRUE(hash_cell(h, **decoded_column, "c", row).ok());
  }
  return h.finish();
}

std::shared_ptr<arrow::RecordBatch> random_mixed_batch(std::int64_t rows, std::uint32_t seed) {
  // A seed repeats its batch within one build. The two draws that make a string's length and
  // letter may run in either order, so the exact strings can differ between compilers, and no test
  // should rely on particular cells.
  std::mt19937 rng(seed);
  arrow::Int64Builder ints;
  arrow::DoubleBuilder floats;
  arrow::StringBuilder strings;
  arrow::TimestampBuilder stamps(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                 arrow::default_memory_pool());
  arrow::StringDictionaryBuilder dict;
  arrow::Decimal128Builder decimals(arrow::decimal128(12, 3));
  arrow::Date64Builder dates;
  arrow::BooleanBuilder bools;
  // The two zeros compare equal but differ in their bits, and NaN is not equal to itself. Both
  // hashing paths have to treat such values alike.
  const double special[] = {0.0, -0.0, 1.0, 0.5, std::numeric_limits<double>::quiet_NaN(), 1e300};
  for (std::int64_t i = 0; i < rows; ++i) {
    const bool null = rng() % 7 == 0;
    // The cast comes before the subtraction, so the unsigned draw cannot wrap: values run from -25
    // to 24.
    EXPECT_TRUE(
        (null ? ints.AppendNull() : ints.Append(static_cast<std::int64_t>(rng() % 50) - 25)).ok());
    EXPECT_TRUE(floats.Append(special[rng() % 6]).ok());
    // Lengths run from 0 to 12, so empty strings occur next to nulls and the two must stay
    // distinct.
    EXPECT_TRUE((rng() % 5 == 0
                     ? strings.AppendNull()
                     : strings.Append(std::string(rng() % 13, static_cast<char>('a' + rng() % 3))))
                    .ok());
    EXPECT_TRUE(stamps.Append(static_cast<std::int64_t>(rng())).ok());
    EXPECT_TRUE((rng() % 9 == 0 ? dict.AppendNull() : dict.Append(std::to_string(rng() % 4))).ok());
    EXPECT_TRUE(
        decimals.Append(arrow::Decimal128(static_cast<std::int64_t>(rng() % 5) * 1000)).ok());
    // Date64 counts milliseconds and 43,200,000 of them are half a day, so the cells are 0, 12 or
    // 24 hours and some fall between whole days.
    EXPECT_TRUE(dates.Append(static_cast<std::int64_t>(rng() % 3) * 43'200'000).ok());
    EXPECT_TRUE(bools.Append(rng() % 2 == 0).ok());
  }
  // The tests address these columns by position and as c0 to c7, so moving one means changing
  // their position and name lists as well.
  std::vector<std::shared_ptr<arrow::Array>> columns(8);
  EXPECT_TRUE(ints.Finish(&columns[0]).ok());
  EXPECT_TRUE(floats.Finish(&columns[1]).ok());
  EXPECT_TRUE(strings.Finish(&columns[2]).ok());
  EXPECT_TRUE(stamps.Finish(&columns[3]).ok());
  EXPECT_TRUE(dict.Finish(&columns[4]).ok());
  EXPECT_TRUE(decimals.Finish(&columns[5]).ok());
  EXPECT_TRUE(dates.Finish(&columns[6]).ok());
  EXPECT_TRUE(bools.Finish(&columns[7]).ok());
  return batch_of(columns);
}

TEST(HashBatchRowPairs, ColumnAtATimeEqualsRowAtATimeAcrossChunksAndOffsets) {
  const auto whole = random_mixed_batch(3000, 42);
  // A slice makes every column start at a non-zero offset.
  const auto batch = whole->Slice(7, 2500);
  // Keys come first, then values, each by position in the batch. Both lists are out of batch order
  // on purpose-neutral ground: the hash must follow the list, so column 4 is fed before column 0.
  // The name lists below must stay parallel to them.
  const SideColumns columns{{4, 0}, {2, 1, 3, 5, 6, 7}};
  const std::vector<std::string> key = {"c4", "c0"};
  const std::vector<std::string> values = {"c2", "c1", "c3", "c5", "c6", "c7"};
  auto triples = hash_batch_row_pairs(*batch, columns, key, values, kHasher);
  ASSERT_TRUE(triples.ok());
  ASSERT_EQ(triples->size(), 2500u);
  auto keys = hash_batch_keys(*batch, columns.key_positions, key, kHasher);
  ASSERT_TRUE(keys.ok());
  const std::vector<std::shared_ptr<arrow::Array>> key_columns = {batch->column(4),
                                                                  batch->column(0)};
  std::vector<std::shared_ptr<arrow::Array>> value_columns;
  for (std::size_t p : columns.value_positions) value_columns.push_back(batch->column(p));
  int null_keys = 0;
  for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
    const RowTriple& t = (*triples)[row];
    ASSERT_EQ(t.key_hash, row_at_a_time(key_columns, kKeyDomain, row)) << row;
    ASSERT_EQ(t.row_hash, row_at_a_time(value_columns, kRowDomain, row)) << row;
    ASSERT_EQ((*keys)[row], t.key_hash);
    // IsNull on a dictionary column sees null indices but not null dictionary values. That is
    // enough here because the builder records a null as a null index.
    const bool has_null = batch->column(4)->IsNull(row) || batch->column(0)->IsNull(row);
    ASSERT_EQ(t.key_has_null, has_null) << row;
    null_keys += has_null;
  }
  // Guards against a run in which no key was null, where the flag comparison above would have
  // proved little.
  EXPECT_GT(null_keys, 0);
}

// A worker hashes batch after batch into one buffer: what an earlier, longer batch left there
// (its hashes, its null-key flags) must not show through.
TEST(HashBatchRowPairs, ReusedBufferGivesWhatAFreshOneGives) {
  const SideColumns columns{{4, 0}, {2, 1, 3, 5, 6, 7}};
  const std::vector<std::string> key = {"c4", "c0"};
  const std::vector<std::string> values = {"c2", "c1", "c3", "c5", "c6", "c7"};
  std::vector<RowTriple> reused;
  // The sizes shrink from 3000 to 700, grow to 1200 within the earlier length, then drop to 0, so
  // stale entries could show up in the middle or as extra rows at the end.
  for (const auto& [rows, seed] : {std::pair{3000, 1u}, {700, 2u}, {1200, 3u}, {0, 4u}}) {
    const auto batch = random_mixed_batch(rows, seed);
    ASSERT_TRUE(hash_batch_row_pairs_into(*batch, columns, key, values, kHasher, reused).ok());
    auto fresh = hash_batch_row_pairs(*batch, columns, key, values, kHasher);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(reused, *fresh) << rows;
  }
}

TEST(HashBatchRowPairs, ZeroRowsAndNoValueColumns) {
  const auto empty = batch_of({arr(arrow::int64(), "[]")});
  auto none = hash_batch_row_pairs(*empty, {{0}, {}}, {"c0"}, {}, kHasher);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  const auto batch = batch_of({arr(arrow::int64(), "[1, 2]")});
  auto triples = hash_batch_row_pairs(*batch, {{0}, {}}, {"c0"}, {}, kHasher);
  ASSERT_TRUE(triples.ok());
  CellHasher domain_only = kHasher.start();
  domain_only.write_u8(kRowDomain);
  // With no value columns a row's hash covers the domain byte alone, so both rows share it.
  // Calling finish twice on one hasher also relies on finish leaving its state unchanged.
  EXPECT_EQ((*triples)[0].row_hash, domain_only.finish());
  EXPECT_EQ((*triples)[1].row_hash, domain_only.finish());
  EXPECT_NE((*triples)[0].key_hash, (*triples)[1].key_hash);

  // The same holds for keys: with no key columns each row still gets a hash, made from the key
  // domain byte alone.
  auto no_key = hash_batch_keys(*batch, {}, {}, kHasher);
  ASSERT_TRUE(no_key.ok());
  CellHasher key_domain_only = kHasher.start();
  key_domain_only.write_u8(kKeyDomain);
  EXPECT_EQ((*no_key)[0], key_domain_only.finish());
}

TEST(HashBatchRowPairs, KeyCellsAreLengthPrefixedAndNullsAreFlagged) {
  const auto batch = batch_of({arr(arrow::utf8(), R"(["ab", "a", null, ""])"),
                               arr(arrow::utf8(), R"(["c", "bc", "x", "x"])"),
                               arr(arrow::null(), "[null, null, null, null]"),
                               arr(arrow::int32(), "[null, 1, 1, 1]")});
  // Without a length before each cell, rows 0 and 1 would both feed the bytes "abc" and collide.
  auto triples = hash_batch_row_pairs(*batch, {{0, 1}, {}}, {"c0", "c1"}, {}, kHasher);
  ASSERT_TRUE(triples.ok());
  EXPECT_NE((*triples)[0].key_hash, (*triples)[1].key_hash);  // ("ab","c") vs ("a","bc")
  EXPECT_NE((*triples)[2].key_hash, (*triples)[3].key_hash);  // null vs ""
  EXPECT_FALSE((*triples)[0].key_has_null);
  EXPECT_TRUE((*triples)[2].key_has_null);

  // A Null-typed key column encodes nulls but never sets the flag; a null cell of another type
  // encodes the same and does.
  auto null_typed = hash_batch_row_pairs(*batch, {{2}, {}}, {"c2"}, {}, kHasher);
  auto null_cell = hash_batch_row_pairs(*batch, {{3}, {}}, {"c3"}, {}, kHasher);
  ASSERT_TRUE(null_typed.ok() && null_cell.ok());
  EXPECT_FALSE((*null_typed)[0].key_has_null);
  EXPECT_TRUE((*null_cell)[0].key_has_null);
  // Both cells in row 0 are null, and a null's encoding does not depend on the column's type, so
  // the hashes match although the flags differ.
  EXPECT_EQ((*null_typed)[0].key_hash, (*null_cell)[0].key_hash);
}

TEST(HashBatchRowPairs, DictionaryColumnsHashLikeTheirValues) {
  const auto plain = arr(arrow::utf8(), R"(["b", null, "a", null])");
  // Row 1: null index; row 3: an index pointing at a null value.
  const auto dict = dict_arr(arrow::dictionary(arrow::int16(), arrow::utf8()), "[1, null, 0, 2]",
                             R"(["a", "b", null])");
  const auto batch = batch_of({plain, dict});
  // Indices 1, null, 0, 2 into "a", "b", null decode to "b", null, "a", null, the same cells as
  // the plain column.
  auto a = hash_batch_keys(*batch, {0}, {"c0"}, kHasher);
  auto b = hash_batch_keys(*batch, {1}, {"c1"}, kHasher);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Row 3 has a valid index that points at a null value, so its flag has to come from the decoded
  // cell and not from the index bitmap.
  auto flags = hash_batch_row_pairs(*batch, {{1}, {}}, {"c1"}, {}, kHasher);
  ASSERT_TRUE(flags.ok());
  EXPECT_TRUE((*flags)[1].key_has_null);
  EXPECT_TRUE((*flags)[3].key_has_null);
  EXPECT_FALSE((*flags)[0].key_has_null);
}

TEST(HashBatchRowPairs, DictionariesOfViewValuesDecode) {
  // A view stores up to 12 bytes inline and keeps longer text in a separate buffer. The
  // 27-character string and "b" cover both forms.
  const auto plain = arr(arrow::utf8(), R"(["a string longer than twelve", null, "b"])");
  const auto dict = dict_arr(arrow::dictionary(arrow::int8(), arrow::utf8_view()), "[0, 1, 2]",
                             R"(["a string longer than twelve", null, "b"])");
  auto a = hash_batch_keys(*batch_of({plain}), {0}, {"c0"}, kHasher);
  auto b = hash_batch_keys(*batch_of({dict}), {0}, {"c0"}, kHasher);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*a, *b);
}

TEST(HashBatchRowPairs, UnhashableColumnEndsTheBatch) {
  const auto batch =
      batch_of({arr(arrow::int64(), "[1]"), arr(arrow::list(arrow::int8()), "[[1]]")});
  auto triples = hash_batch_row_pairs(*batch, {{0}, {1}}, {"id"}, {"xs"}, kHasher);
  ASSERT_FALSE(triples.ok());
  // The error carries the name passed in by the caller, "xs", together with the type's display
  // text.
  EXPECT_EQ(triples.error(), TableDiffError::unhashable_column("xs", "List(item: Int8)"));
}

TEST(ConcatDecodedColumn, DecodesEveryBatchThenJoins) {
  const auto type = arrow::dictionary(arrow::int8(), arrow::utf8());
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {
      batch_of({arr(arrow::int8(), "[1, 2]"), dict_arr(type, "[0, 1]", R"(["x", "y"])")}),
      batch_of({arr(arrow::int8(), "[3]"), dict_arr(type, "[0]", R"(["z"])")}),
  };
  // Each batch has its own dictionary: index 0 means "x" in the first and "z" in the second.
  // Joining the indices without decoding would mix up the values.
  auto joined = concat_decoded_column(batches, 1);
  ASSERT_TRUE(joined.ok());
  EXPECT_TRUE((*joined)->Equals(*arr(arrow::utf8(), R"(["x", "y", "z"])")))
      << (*joined)->ToString();
  // With no batches there is no column to take a type from, so the result is a Read error and not
  // an empty array.
  auto none = concat_decoded_column({}, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), TableDiffError::Kind::Read);
}

TEST(ValidateBatch, InvalidOutsideDataIsAReadError) {
  EXPECT_TRUE(c_data::validate_batch(*batch_of({arr(arrow::utf8(), R"(["ok"])")})).ok());
  // Offsets past the end of the data buffer.
  const std::int32_t offsets[] = {0, 64};
  auto data = arrow::ArrayData::Make(
      arrow::utf8(), 1,
      {nullptr, arrow::Buffer::Wrap(offsets, 2), arrow::Buffer::FromString("ab")});
  auto status = c_data::validate_batch(*batch_of({arrow::MakeArray(data)}));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), TableDiffError::Kind::Read);
  // Bytes that are not UTF-8 in a Utf8 column.
  const std::int32_t two[] = {0, 2};
  // The offsets are correct here and the bytes 0xff and 0xfe never occur in UTF-8, so the check
  // has to read the text itself to fail.
  auto bad_utf8 = arrow::ArrayData::Make(
      arrow::utf8(), 1,
      {nullptr, arrow::Buffer::Wrap(two, 2), arrow::Buffer::FromString("\xff\xfe")});
  status = c_data::validate_batch(*batch_of({arrow::MakeArray(bad_utf8)}));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("failed to read table data: "), std::string::npos);
  // A dictionary index out of range.
  auto dict = dict_arr(arrow::dictionary(arrow::int8(), arrow::utf8()), "[0, 1]", R"(["a", "b"])");
  // Copy duplicates the ArrayData node, so the new dictionary does not touch the original. Index 1
  // then points past a dictionary of one entry.
  auto broken = dict->data()->Copy();
  broken->dictionary = arr(arrow::utf8(), R"(["a"])")->data();
  EXPECT_FALSE(c_data::validate_batch(*batch_of({arrow::MakeArray(broken)})).ok());
}

// A Utf8 column of `rows` cells "ok", with invalid bytes in the cell at `bad` (when given).
std::shared_ptr<arrow::RecordBatch> text_batch(std::int64_t rows, std::int64_t bad = -1) {
  std::string data;
  std::vector<std::int32_t> offsets{0};
  for (std::int64_t i = 0; i < rows; ++i) {
    // Both strings are two bytes long, so a bad cell leaves the offsets regular and invalid text
    // is the sole defect. The default of -1 matches no row.
    data += i == bad ? "\xff\xfe" : "ok";
    offsets.push_back(static_cast<std::int32_t>(data.size()));
  }
  // The offsets are copied into a string that the buffer takes over, because the local vector is
  // gone once the function returns.
  auto array = arrow::ArrayData::Make(
      arrow::utf8(), rows,
      {nullptr,
       arrow::Buffer::FromString(std::string(reinterpret_cast<const char*>(offsets.data()),
                                             offsets.size() * sizeof(std::int32_t))),
       arrow::Buffer::FromString(data)});
  return batch_of({arrow::MakeArray(array)});
}

TEST(SliceValidation, TheFirstFailingSliceInOrderWithItsBatchsMessage) {
  // Two imported batches cut into slices of 1,000 rows; the second slice of the first batch and
  // the last slice of the second are invalid.
  const auto first = text_batch(5'000, 1'500);
  const auto second = text_batch(3'000, 2'999);
  // The slices hold raw pointers, and keep owns the sliced batches behind them. When keep grows it
  // moves its shared pointers but not the batches, so earlier raw pointers stay valid.
  std::vector<std::shared_ptr<arrow::RecordBatch>> keep;
  std::vector<c_data::ImportedSlice> slices;
  for (const auto& batch : {first, second}) {
    for (std::int64_t offset = 0; offset < batch->num_rows(); offset += 1'000) {
      keep.push_back(batch->Slice(offset, 1'000));
      slices.push_back({batch.get(), keep.back().get()});
    }
  }
  const std::string whole = c_data::validate_batch(*first).error().message();
  // The message must give row 1500 of the batch, where counting within the second slice would give
  // 500.
  ASSERT_NE(whole.find("1500"), std::string::npos) << whole;
  // There are eight slices, so 64 threads is more than one per slice. The outcome must not depend
  // on which thread finishes first.
  for (const std::uint64_t threads : {1, 2, 3, 8, 64}) {
    SCOPED_TRACE(threads);
    auto status = c_data::validate_slices(slices, threads);
    ASSERT_FALSE(status.ok());
    // The message of the whole batch, which names the row by its place in that batch.
    EXPECT_EQ(status.error().message(), whole);
    // Slices 0 to 4 come from the first batch and 5 to 7 from the second. Starting at 2 skips the
    // bad slice 1, so the first failure is slice 7, which holds row 2,999 of the second batch.
    const std::span<const c_data::ImportedSlice> later(slices.begin() + 2, slices.end());
    EXPECT_EQ(c_data::validate_slices(later, threads).error().message(),
              c_data::validate_batch(*second).error().message());
    // Slices 2 to 4 pass although their batch has a bad row elsewhere, so the verdict rests on the
    // slice's own rows and the batch does no more than word the message.
    const std::span<const c_data::ImportedSlice> good(slices.begin() + 2, slices.begin() + 5);
    EXPECT_TRUE(c_data::validate_slices(good, threads).ok());
    EXPECT_TRUE(c_data::validate_slices({}, threads).ok());
  }
  // Entry 5 holds rows 0 to 999 of the second batch, well before its bad row, so it passes on its
  // own.
  EXPECT_TRUE(c_data::validate_slice({second.get(), keep[5].get()}).ok());
}

}  // namespace
}  // namespace telva_arrow::hashing
