/*
 * Checks the verdicts and error texts that the batch checks give for hand-built Arrow arrays with
 * broken offsets, indices or text. The arrays are put together from raw buffers, because Arrow's
 * builders would not produce such faults. Most tests plant a fault at a known slot, run the row
 * check over several windows and compare it with a plain loop that looks at one slot at a time.
 * The last test instead changes shared buffers after validation and rechecks the slices that still
 * point into them, on one thread and on several.
 */
#include "telva_arrow/c_data/batch_check.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <arrow/util/bit_util.h>
#include <arrow/util/utf8.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/c_data/batch_validation.hpp"
#include "telva_arrow/common/type_display.hpp"

namespace telva_arrow::c_data {
namespace {

using varnel_test::arr;
using varnel_test::batch_of;

// A list array over four fixed values whose offsets are taken as given, since `ArrayData::Make`
// and `MakeArray` don't check them. `offsets` needs `offset + length + 1` entries, or the array
// claims more than its buffer holds.
std::shared_ptr<arrow::Array> list_with_offsets(const std::vector<std::int32_t>& offsets,
                                                std::int64_t length, std::int64_t offset = 0) {
  auto values = arr(arrow::int64(), "[1, 2, 3, 4]");
  auto data = arrow::ArrayData::Make(
      arrow::list(arrow::int64()), length,
      {nullptr, arrow::Buffer::FromString(std::string(reinterpret_cast<const char*>(offsets.data()),
                                                      offsets.size() * sizeof(std::int32_t)))},
      {values->data()}, 0, offset);
  return arrow::MakeArray(data);
}

// A window sees what its rows reach and nothing else: slices of one batch can be checked apart.
TEST(BatchCheck, RowWindowsCheckWhatTheirRowsReach) {
  // Rows 0 and 1 are fine; row 2's offsets go back.
  auto batch = batch_of({list_with_offsets({0, 1, 3, 2, 4}, 4)});
  // The layout check passes because the backward step sits in the middle: the first offset is 0
  // and the last is 4, the number of values.
  ASSERT_TRUE(check_batch_layout(*batch).ok());
  // Row i reads offsets i and i + 1. Rows 0 and 1 read 0, 1, 3 and row 3 reads 2, 4, all in order;
  // only a window with row 2 meets 3 then 2.
  EXPECT_TRUE(check_batch_rows(*batch, 0, 2).ok());
  EXPECT_TRUE(check_batch_rows(*batch, 3, 4).ok());
  auto failed = check_batch_rows(*batch, 1, 3);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), TableDiffError::Kind::Read);
  EXPECT_EQ(failed.error().text(),
            "column \"c0\" is not valid Arrow data: its List(item: Int64) array has offsets that "
            "go back (3 then 2)");
  EXPECT_FALSE(validate_batch(*batch).ok());
}

TEST(BatchCheck, TheOneOffsetOfAnEmptyListCounts) {
  // A list of no rows still has one offset. With four values, 4 points just past the last one and
  // is allowed, while 5 is not. The third array starts at slot 1 and its row runs from 0 to 9,
  // again past the values.
  EXPECT_TRUE(validate_batch(*batch_of({list_with_offsets({4}, 0)})).ok());
  EXPECT_FALSE(validate_batch(*batch_of({list_with_offsets({5}, 0)})).ok());
  EXPECT_FALSE(validate_batch(*batch_of({list_with_offsets({0, 0, 9}, 1, 1)})).ok());
}

TEST(BatchCheck, AFixedSizeListCountsItsOffsetAgainstItsValues) {
  auto values = arr(arrow::int16(), "[1, 2, 3, 4]");
  auto type = arrow::fixed_size_list(arrow::int16(), 2);
  // Each slot takes two values, so slot 1 covers values 2 and 3 and fits in the four there are.
  // Below, slot 2 would need values 4 and 5.
  auto inside = arrow::ArrayData::Make(type, 1, {nullptr}, {values->data()}, 0, 1);
  EXPECT_TRUE(validate_batch(*batch_of({arrow::MakeArray(inside)})).ok());
  auto past = arrow::ArrayData::Make(type, 1, {nullptr}, {values->data()}, 0, 2);
  auto status = validate_batch(*batch_of({arrow::MakeArray(past)}));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text().find("reaches past its values"), std::string::npos);
}

// Well-formed values outside their type's usual range are the encoding's business, not the
// boundary's.
TEST(BatchCheck, ValuesOutsideTheUsualRangePass) {
  auto batch = batch_of({
      arr(arrow::date64(), "[1, -1, 86400001]"),
      arr(arrow::time32(arrow::TimeUnit::SECOND), "[86400, -1, 2147483647]"),
      arr(arrow::time64(arrow::TimeUnit::NANO), "[86400000000000, -5, 0]"),
  });
  EXPECT_TRUE(validate_batch(*batch).ok());
  // A decimal with more digits than its precision.
  auto wide = arr(arrow::decimal128(10, 1), R"(["123456789.1", "1.0", "0.0"])");
  // The copy is shallow: only its type is changed, and the value buffer still holds 123456789.1,
  // ten digits under a precision of 3.
  auto narrow = wide->data()->Copy();
  narrow->type = arrow::decimal128(3, 1);
  EXPECT_TRUE(validate_batch(*batch_of({arrow::MakeArray(narrow)})).ok());
}

// The row checks scan offsets, indices and text a block at a time and look closer only at a block
// that holds a suspect value. Long columns with faults on both sides of the block edges, and
// windows that start and end inside blocks, must get the verdict and message of a plain
// slot-by-slot check.
template <typename T>
std::shared_ptr<arrow::Buffer> buffer_of(const std::vector<T>& values) {
  // `T` has to be trivially copyable. The bytes are copied into a string that the buffer owns, so
  // the vector may go away afterwards.
  return arrow::Buffer::FromString(
      std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
}

// Starts with every slot valid and clears one bit for each null, so a repeated slot does no harm.
// Entries must lie within `rows`; 1,000 rows take 125 bytes.
std::shared_ptr<arrow::Buffer> validity_of(std::int64_t rows,
                                           const std::vector<std::int64_t>& nulls) {
  std::vector<std::uint8_t> bits(static_cast<std::size_t>((rows + 7) / 8), 0xFF);
  for (const std::int64_t i : nulls) arrow::bit_util::ClearBit(bits.data(), i);
  return buffer_of(bits);
}

constexpr std::int64_t kRows = 1'000;
// The slots sit at both ends of the column, on either side of 256 and 512, and at 700, well away
// from both.
const std::vector<std::int64_t> kFaultSlots = {0, 1, 255, 256, 257, 511, 512, 700, 999};
const std::vector<std::pair<std::int64_t, std::int64_t>> kWindows = {
    {0, kRows}, {1, kRows}, {255, 513}, {256, 257}, {300, 999}, {700, 701}};

// Fits batches whose faulty array is the column c0 itself; a test that needs another column has to
// replace the name.
std::string column_fault(const std::string& type, const std::string& what) {
  return "column \"c0\" is not valid Arrow data: its " + type + " array " + what;
}

// The expected outcome of a window: the first slot whose `fault` holds, or success.
template <typename Fault>
void expect_window(const arrow::RecordBatch& batch, std::int64_t begin, std::int64_t end,
                   const Fault& fault) {
  SCOPED_TRACE(std::to_string(begin) + ".." + std::to_string(end));
  std::string expected;
  // The loop stops at the first non-empty text, so the check must report the earliest fault in the
  // window, not just some fault. An empty text stands for success on both sides of the comparison.
  for (std::int64_t i = begin; i < end && expected.empty(); ++i) expected = fault(i);
  auto status = check_batch_rows(batch, begin, end);
  EXPECT_EQ(status.ok() ? std::string() : status.error().text(), expected);
}

TEST(BatchCheck, TextIsCheckedValueByValue) {
  // Mostly ASCII, "é" in every 97th value, nulls every 13th; one slot at a time holds a fault.
  enum class Fault { None, BadByte, SplitCharacter, BadByteInNull };
  for (const Fault fault :
       {Fault::None, Fault::BadByte, Fault::SplitCharacter, Fault::BadByteInNull}) {
    for (const std::int64_t at : kFaultSlots) {
      // A split character needs a value before it, which slot 0 doesn't have.
      if (fault == Fault::SplitCharacter && at == 0) continue;
      SCOPED_TRACE(std::to_string(static_cast<int>(fault)) + " at " + std::to_string(at));
      std::vector<std::string> values(kRows);
      std::vector<std::int64_t> nulls;
      for (std::int64_t i = 0; i < kRows; ++i) {
        values[i] = "value-" + std::to_string(i) + (i % 97 == 5 ? "\xC3\xA9" : "");
        // The slot with the fault and the one before it stay valid, or a null would hide the
        // fault. Slot 254 is such a case: 254 % 13 is 7, but it must hold half a character when
        // the split is at 255.
        if (i % 13 == 7 && i != at && i != at - 1) nulls.push_back(i);
      }
      if (fault == Fault::BadByte) values[at] += "\xFF";
      if (fault == Fault::BadByteInNull) {
        // The bad bytes lie under a null, so no error is expected from them.
        values[at] = "\xFF\xFE";
        nulls.push_back(at);
      }
      if (fault == Fault::SplitCharacter) {
        // Together the two values hold valid text; apart neither is.
        values[at - 1] += "\xC3";
        // The data buffer then holds C3 A9 across the boundary, a valid "é". A check of the joined
        // bytes alone would pass, so the value boundaries have to be looked at too.
        values[at] = "\xA9" + values[at];
      }
      std::string data;
      std::vector<std::int32_t> offsets{0};
      for (const auto& value : values) {
        data += value;
        offsets.push_back(static_cast<std::int32_t>(data.size()));
      }
      auto array = arrow::MakeArray(arrow::ArrayData::Make(
          arrow::utf8(), kRows,
          {validity_of(kRows, nulls), buffer_of(offsets), arrow::Buffer::FromString(data)}));
      const auto batch = batch_of({array});
      ASSERT_TRUE(check_batch_layout(*batch).ok());
      for (const auto& [begin, end] : kWindows) {
        // The expectation checks each original string by itself, so it does not depend on how the
        // checker divides its work. For a split at 256, a window from 255 reports slot 255, while
        // 256..257 reports 256.
        expect_window(*batch, begin, end, [&](std::int64_t i) -> std::string {
          if (array->IsNull(i) || arrow::util::ValidateUTF8(values[i])) return "";
          return column_fault("Utf8",
                              "holds a value that is not UTF-8 at slot " + std::to_string(i));
        });
      }
    }
  }
}

TEST(BatchCheck, OffsetsThatGoBackAreFoundAtTheirSlot) {
  for (const std::int64_t at : kFaultSlots) {
    SCOPED_TRACE(at);
    std::vector<std::int32_t> offsets;
    // Two bytes for each value, starting at 5, so that the first offset is not zero: slot 0 is 5
    // to 7, slot 255 is 515 to 517.
    for (std::int32_t i = 0; i <= kRows; ++i) offsets.push_back(5 + 2 * i);
    // Lowers the end of slot `at` below its start, as 515 then 514 for slot 255. The next offset
    // is higher again, so this is the only step back in the column.
    offsets[at + 1] = offsets[at] - 1;
    auto array = arrow::MakeArray(arrow::ArrayData::Make(
        arrow::binary(), kRows,
        {nullptr, buffer_of(offsets), arrow::Buffer::FromString(std::string(5 + 2 * kRows, 'x'))}));
    const auto batch = batch_of({array});
    for (const auto& [begin, end] : kWindows) {
      expect_window(*batch, begin, end, [&](std::int64_t i) -> std::string {
        // The window's offsets run from its first slot's start to its last slot's end.
        if (i != at) return "";
        return column_fault("Binary", "has offsets that go back (" + std::to_string(offsets[at]) +
                                          " then " + std::to_string(offsets[at + 1]) + ")");
      });
    }
  }
}

// Puts each bad index at each fault slot, once as a valid slot and once as a null, and compares
// every window with the slot-by-slot answer. The dictionary must not be empty, as the filler
// indices are taken modulo its length.
template <typename Index>
void check_indices_of(const std::shared_ptr<arrow::DataType>& index_type,
                      const std::shared_ptr<arrow::Array>& dictionary,
                      const std::vector<Index>& outside) {
  const std::int64_t size = dictionary->length();
  const auto type = arrow::dictionary(index_type, dictionary->type());
  for (const Index bad : outside) {
    for (const std::int64_t at : kFaultSlots) {
      for (const bool null : {false, true}) {
        SCOPED_TRACE(std::to_string(+bad) + " at " + std::to_string(at) + (null ? " null" : ""));
        std::vector<Index> indices(kRows);
        // With 300 values and an 8-bit index the cast wraps, so slot 200 holds -56. The
        // expectation below reads the stored index and so counts such slots as faults too.
        for (std::int64_t i = 0; i < kRows; ++i) indices[i] = static_cast<Index>(i % size);
        indices[at] = bad;
        // A second bad index further on, which only a window past the first one meets.
        indices[(at + 300) % kRows] = bad;
        // Only the first bad index can be null. The second, 300 slots on and wrapping round (700
        // gives 0, 999 gives 299), stays valid and must still be reported.
        std::vector<std::int64_t> nulls;
        if (null) nulls.push_back(at);
        auto data =
            arrow::ArrayData::Make(type, kRows, {validity_of(kRows, nulls), buffer_of(indices)});
        data->dictionary = dictionary->data();
        auto array = arrow::MakeArray(data);
        const auto batch = batch_of({array});
        ASSERT_TRUE(check_batch_layout(*batch).ok());
        for (const auto& [begin, end] : kWindows) {
          expect_window(*batch, begin, end, [&](std::int64_t i) -> std::string {
            // Unsigned indices are compared as unsigned: UINT64_MAX turned into a signed number
            // would be -1 and would read wrongly in a signed comparison.
            const bool inside = std::is_signed_v<Index> ? indices[i] >= 0 && indices[i] < size
                                                        : static_cast<std::uint64_t>(indices[i]) <
                                                              static_cast<std::uint64_t>(size);
            if (inside || array->IsNull(i)) return "";
            return column_fault(telva_arrow::common::type_display(*type),
                                "has an index (" + std::to_string(+indices[i]) +
                                    ") outside its dictionary (" + std::to_string(size) +
                                    " values) at slot " + std::to_string(i));
          });
        }
      }
    }
  }
}

TEST(BatchCheck, DictionaryIndicesOutsideTheirDictionaryAreFoundAtTheirSlot) {
  const auto small = arr(arrow::utf8(), R"(["p", "q", "r"])");
  std::vector<std::string> many_values;
  // 300 values are more than the 127 an Int8 index can reach, and the JSON text is put together
  // here because the list is too long to write out.
  for (int i = 0; i < 300; ++i) many_values.push_back("\"v" + std::to_string(i) + "\"");
  std::string many_json = "[";
  for (std::size_t i = 0; i < many_values.size(); ++i) many_json += (i ? "," : "") + many_values[i];
  const auto many = arr(arrow::utf8(), many_json + "]");
  // 3 is the first index past a dictionary of three; the others are the ends of the Int8 range and
  // -1.
  check_indices_of<std::int8_t>(arrow::int8(), small, {3, -1, -128, 127});
  // A dictionary larger than the index type reaches: only negative indices are outside.
  check_indices_of<std::int8_t>(arrow::int8(), many, {-1, -128});
  check_indices_of<std::uint8_t>(arrow::uint8(), small, {3, 255});
  // 300 is the first index past the larger dictionary, and the type's extremes test the comparison
  // itself.
  check_indices_of<std::int32_t>(arrow::int32(), many, {300, -1, INT32_MIN, INT32_MAX});
  check_indices_of<std::uint64_t>(arrow::uint64(), small, {3, UINT64_MAX});
  check_indices_of<std::int64_t>(arrow::int64(), small, {3, -1, INT64_MIN});
}

// Slices that passed their checks and whose buffers were written to since: the recheck refuses
// what reading them would trust (offsets, indices, at any slice, dictionaries included) and lets
// what only judges values pass (text that is no longer UTF-8), on the calling thread and helpers
// alike, naming the first failing slice in their order.
TEST(BatchCheck, ARecheckFindsWritesThatBreakReadingAndLetsValuesBe) {
  constexpr std::int64_t kSliceRows = 40'000;
  constexpr std::int64_t kBatchRows = 3 * kSliceRows;
  std::vector<std::int32_t> offsets(kBatchRows + 1);
  std::vector<std::int32_t> indices(kBatchRows);
  for (std::int64_t i = 0; i <= kBatchRows; ++i)
    offsets[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
  for (std::int64_t i = 0; i < kBatchRows; ++i)
    indices[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i % 3);
  // The buffers stay in named variables because the cases write into them later. The batch and its
  // slices share this memory, so a write shows up in each slice that covers it.
  auto offsets_buffer = buffer_of(offsets);
  auto text_buffer = arrow::Buffer::FromString(std::string(kBatchRows, 'a'));
  auto indices_buffer = buffer_of(indices);
  auto dictionary_offsets = buffer_of(std::vector<std::int32_t>{0, 1, 2, 3});
  auto dictionary = arrow::ArrayData::Make(
      arrow::utf8(), 3, {nullptr, dictionary_offsets, arrow::Buffer::FromString("xyz")});
  auto codes = arrow::ArrayData::Make(arrow::dictionary(arrow::int32(), arrow::utf8()), kBatchRows,
                                      {nullptr, indices_buffer});
  codes->dictionary = dictionary;
  const auto batch =
      batch_of({arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), kBatchRows,
                                                        {nullptr, offsets_buffer, text_buffer})),
                arrow::MakeArray(codes)});
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices;
  // Three slices begin at rows 0, 40,000 and 80,000, without copying any data.
  for (std::int64_t at = 0; at < kBatchRows; at += kSliceRows)
    slices.push_back(batch->Slice(at, kSliceRows));
  // Everything is valid before the first write, so a later failure comes from the writes.
  ASSERT_TRUE(validate_batch(*batch).ok());

  // `at` counts elements of the type of `value`, not bytes, which is why the callers spell out
  // `std::int32_t` or `std::uint8_t`.
  const auto write = [](const std::shared_ptr<arrow::Buffer>& buffer, std::size_t at, auto value) {
    // As a producer would, through memory it handed over.
    std::memcpy(const_cast<std::uint8_t*>(buffer->data()) + at * sizeof(value), &value,
                sizeof(value));
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expected;  // empty: passes
  };
  // The changes are never undone, so the order matters: each new fault lies in an earlier slice
  // than the last one (third, second, first) and must take over as the one reported. An offset of
  // 1073741824 at 60,000 is a step forward for slot 59,999, so the step back appears in the next
  // slot, down to 60,001. `replace(8, 2, "c1")` swaps the column name in the ready-made text.
  const std::vector<Case> cases = {
      {"text no longer UTF-8", [&] { write(text_buffer, 50'000, std::uint8_t{0xFF}); }, ""},
      {"an index past the dictionary in the third slice",
       [&] { write(indices_buffer, 100'000, std::int32_t{7}); },
       column_fault("Dictionary(Int32, Utf8)",
                    "has an index (7) outside its dictionary (3 values) at slot 100000")
           .replace(8, 2, "c1")},
      {"offsets past the text in the second slice",
       [&] { write(offsets_buffer, 60'000, std::int32_t{1 << 30}); },
       column_fault("Utf8", "has offsets that go back (1073741824 then 60001)")},
      {"the dictionary's offsets past its text, met with the first slice",
       [&] { write(dictionary_offsets, 3, std::int32_t{9}); },
       "column \"c1\" is not valid Arrow data: the Utf8 array 1 level down has an offset (9) past "
       "its data bytes (3)"},
  };
  // Rechecks the unchanged slices first, for both thread counts, to show that the recheck passes
  // valid data.
  for (const std::uint64_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(recheck_slices(slices, threads).ok());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Both thread counts must give the same text, so helpers that finish early must not change
    // which failure is named.
    for (const std::uint64_t threads : {1, 4}) {
      SCOPED_TRACE(threads);
      auto checked = recheck_slices(slices, threads);
      EXPECT_EQ(checked.ok() ? std::string() : checked.error().text(), c.expected);
    }
  }
}

}  // namespace
}  // namespace telva_arrow::c_data
