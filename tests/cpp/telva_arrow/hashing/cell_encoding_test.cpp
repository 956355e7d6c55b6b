/*
 * Checks the byte encoding behind cell hashes by comparing hashes, since the encoder's bytes are
 * not read directly. Small helpers build the expected bytes by hand, and these go through the same
 * keyed hasher as the real cell, so a match means the encoder fed the hasher the expected input.
 * One test pins the encoding for a table of types and values, and the next checks which values of
 * different types must share a hash or stay apart. The remaining tests cover extension arrays and
 * the errors for columns that cannot be hashed.
 */
#include "telva_arrow/hashing/cell_encoding.hpp"

#include <arrow/api.h>
#include <arrow/extension/uuid.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"

namespace telva_arrow::hashing {
namespace {

using varnel_test::arr;
using varnel_test::dict_arr;
using Bytes = std::vector<std::uint8_t>;

// The expected and the actual hash must start from this same key, or no comparison below could
// hold.
const RowHasher kHasher{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// Little-endian bytes of an integer of `width` bytes (two's complement).
Bytes le(__int128 value, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) {
    // Shifting a 128-bit value by 128 or more is undefined, so bytes from 16 on are filled from
    // the sign instead. For example le(-15, 32) is f1 followed by 31 bytes of ff, and le(15, 32)
    // is 0f followed by zeros.
    out.push_back(width > 16 && i >= 16 ? (value < 0 ? 0xff : 0x00)
                                        : static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return out;
}

// Inside the braces, {0x01} becomes a vector holding one byte of value 1, not a vector of size 1,
// and {0x06, 0x01} becomes two bytes. Tags and subtags can therefore be written inline before the
// payload.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the raw IEEE bits, so the sign of zero and NaN payloads would survive here. Any folding
// of such values has to come from the encoder under test.
Bytes f64(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, 8);
  return le(bits, 8);
}

// Adds neither length nor terminator; the cases put the length in front themselves as le(n, 8).
Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

u128 expected_cell_hash(const Bytes& encoding) {
  CellHasher h = kHasher.start();
  // The domain byte goes in before the encoding, so the tables below list only tag and payload.
  h.write_u8(kCellDomain);
  h.write_bytes(encoding.data(), encoding.size());
  return h.finish();
}

// A failed hash is recorded as a test failure and 0 is returned, so the loops go on to their other
// cases. Two failing columns would compare equal as 0, but the test has already failed by then.
u128 hash_of(const std::shared_ptr<arrow::Array>& column, std::int64_t row) {
  auto h = cell_hash(kHasher, *column, row);
  EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message());
  return h.ok() ? *h : 0;
}

TEST(CellEncoding, EveryTagAndPayloadIsPinned) {
  struct Case {
    std::shared_ptr<arrow::Array> column;
    // Some cases use row 1, to check that the row is honoured for bit-packed booleans, nulls and
    // half floats.
    std::int64_t row;
    Bytes encoding;
  };
  // 2^53 is the last magnitude at which a whole float takes the integer form, tag 0x01. The next
  // double, 2^53 + 2, keeps its float bits under tag 0x02.
  const double two53 = 9007199254740992.0;
  // Integers of every width are widened to 16 bytes. This keeps the uint64 maximum, whose upper 8
  // bytes are zero, apart from -1, whose bytes are all ff.
  const auto i128 = [](__int128 v) { return le(v, 16); };
  // Decimals drop trailing zeros before encoding: 1000 at scale 0 becomes 1 with scale -3, -1.50
  // becomes -15 with scale 1, and 0.00 becomes 0 with scale 0. Times are scaled to nanoseconds in
  // 128 bits, which the smallest int64 count of seconds needs. A date64 of -86400000 ms is a whole
  // day and encodes as day -1, like date32, while -1 ms keeps its milliseconds under another
  // subtag.
  const std::vector<Case> cases = {
      {arr(arrow::int64(), "[3]"), 0, cat({{0x01}, i128(3)})},
      {arr(arrow::int8(), "[-1]"), 0, cat({{0x01}, i128(-1)})},
      {arr(arrow::uint64(), "[18446744073709551615]"), 0,
       cat({{0x01}, i128(std::numeric_limits<std::uint64_t>::max())})},
      {arr(arrow::boolean(), "[false, true]"), 1, cat({{0x01}, i128(1)})},
      {arr(arrow::float64(), "[3.0]"), 0, cat({{0x01}, i128(3)})},
      {arr(arrow::float64(), "[-0.0]"), 0, cat({{0x01}, i128(0)})},
      {arr(arrow::float64(), "[0.5]"), 0, cat({{0x02}, f64(0.5)})},
      {arr(arrow::float64(), "[-1e300]"), 0, cat({{0x02}, f64(-1e300)})},
      {arr(arrow::float64(), "[9007199254740992.0]"), 0,
       cat({{0x01}, i128(static_cast<__int128>(two53))})},
      {arr(arrow::float64(), "[9007199254740994.0]"), 0, cat({{0x02}, f64(two53 + 2)})},
      {arr(arrow::float32(), "[1.5]"), 0, cat({{0x02}, f64(1.5)})},
      {arr(arrow::float32(), "[0.1]"), 0, cat({{0x02}, f64(static_cast<double>(0.1f))})},
      {arr(arrow::float16(), "[1.5, 2]"), 1, cat({{0x01}, i128(2)})},
      {arr(arrow::float16(), "[1.5, 2]"), 0, cat({{0x02}, f64(1.5)})},
      {arr(arrow::decimal128(10, 0), "[\"1000\"]"), 0, cat({{0x03}, le(1, 32), le(-3, 4)})},
      {arr(arrow::decimal128(10, 2), "[\"0.00\"]"), 0, cat({{0x03}, le(0, 32), le(0, 4)})},
      {arr(arrow::decimal256(40, 2), "[\"-1.50\"]"), 0, cat({{0x03}, le(-15, 32), le(1, 4)})},
      {arr(arrow::decimal32(9, 2), "[\"1.50\"]"), 0, cat({{0x03}, le(15, 32), le(1, 4)})},
      {arr(arrow::decimal64(18, 3), "[\"-2.000\"]"), 0, cat({{0x03}, le(-2, 32), le(0, 4)})},
      {arr(arrow::utf8(), "[\"ab\"]"), 0, cat({{0x04}, le(2, 8), text("ab")})},
      {arr(arrow::utf8(), "[\"\"]"), 0, cat({{0x04}, le(0, 8)})},
      {arr(arrow::large_utf8(), "[\"ab\"]"), 0, cat({{0x04}, le(2, 8), text("ab")})},
      {arr(arrow::utf8_view(), "[\"a long string past the inline view\"]"), 0,
       cat({{0x04}, le(34, 8), text("a long string past the inline view")})},
      {arr(arrow::binary(), "[\"ab\"]"), 0, cat({{0x05}, le(2, 8), text("ab")})},
      {arr(arrow::binary_view(), "[\"ab\"]"), 0, cat({{0x05}, le(2, 8), text("ab")})},
      {arr(arrow::fixed_size_binary(2), "[\"ab\"]"), 0, cat({{0x05}, le(2, 8), text("ab")})},
      {arr(arrow::timestamp(arrow::TimeUnit::SECOND, "UTC"), "[1]"), 0,
       cat({{0x06, 0x01}, i128(1'000'000'000)})},
      {arr(arrow::timestamp(arrow::TimeUnit::NANO), "[5]"), 0, cat({{0x06, 0x00}, i128(5)})},
      {arr(arrow::date32(), "[-1]"), 0, cat({{0x07, 0x00}, le(-1, 8)})},
      {arr(arrow::date64(), "[-86400000]"), 0, cat({{0x07, 0x00}, le(-1, 8)})},
      {arr(arrow::date64(), "[-1]"), 0, cat({{0x07, 0x01}, le(-1, 8)})},
      {arr(arrow::time32(arrow::TimeUnit::MILLI), "[1]"), 0, cat({{0x08}, i128(1'000'000)})},
      {arr(arrow::time32(arrow::TimeUnit::SECOND), "[2]"), 0, cat({{0x08}, i128(2'000'000'000)})},
      {arr(arrow::time64(arrow::TimeUnit::MICRO), "[1]"), 0, cat({{0x08}, i128(1000)})},
      {arr(arrow::duration(arrow::TimeUnit::SECOND), "[-9223372036854775808]"), 0,
       cat({{0x09},
            i128(static_cast<__int128>(std::numeric_limits<std::int64_t>::min()) *
                 1'000'000'000)})},
      {arr(arrow::month_interval(), "[5]"), 0, cat({{0x0A, 0x00}, le(5, 4)})},
      {arr(arrow::day_time_interval(), "[[1, -2]]"), 0, cat({{0x0A, 0x01}, le(1, 4), le(-2, 4)})},
      {arr(arrow::month_day_nano_interval(), "[[1, 2, 3]]"), 0,
       cat({{0x0A, 0x02}, le(1, 4), le(2, 4), le(3, 8)})},
      {arr(arrow::int32(), "[1, null]"), 1, {0x00}},
      {arr(arrow::utf8(), "[null]"), 0, {0x00}},
      {arr(arrow::null(), "[null, null]"), 1, {0x00}},
  };
  for (const auto& c : cases) {
    // A hash mismatch does not show which bytes differ, so the message names the type, row and
    // contents.
    EXPECT_EQ(hash_of(c.column, c.row), expected_cell_hash(c.encoding))
        << c.column->type()->ToString() << " row " << c.row << ": " << c.column->ToString();
  }
}

TEST(CellEncoding, EqualValuesAcrossTypesAndSeparatedOnes) {
  struct Pair {
    std::shared_ptr<arrow::Array> a, b;
    bool equal;
  };
  // 2^53 + 1 has no double of its own and would round to 2^53, so large integers must not match
  // floats, even where the value is exact as in 2^53 + 2. For timestamps only the presence of a
  // zone counts: UTC and +01:00 agree, but a column without a zone differs. One day and 86400000
  // ms stay distinct intervals.
  const std::vector<Pair> pairs = {
      {arr(arrow::int64(), "[3]"), arr(arrow::uint8(), "[3]"), true},
      {arr(arrow::int64(), "[3]"), arr(arrow::float64(), "[3.0]"), true},
      {arr(arrow::int16(), "[3]"), arr(arrow::float32(), "[3.0]"), true},
      {arr(arrow::int64(), "[1]"), arr(arrow::boolean(), "[true]"), true},
      {arr(arrow::float64(), "[0.0]"), arr(arrow::float64(), "[-0.0]"), true},
      {arr(arrow::int64(), "[9007199254740993]"), arr(arrow::float64(), "[9007199254740992.0]"),
       false},
      {arr(arrow::int64(), "[9007199254740994]"), arr(arrow::float64(), "[9007199254740994.0]"),
       false},
      {arr(arrow::decimal128(5, 2), "[\"1.50\"]"), arr(arrow::decimal128(5, 1), "[\"1.5\"]"), true},
      {arr(arrow::decimal128(5, 0), "[\"3\"]"), arr(arrow::int64(), "[3]"), false},
      {arr(arrow::decimal256(5, 2), "[\"0.00\"]"), arr(arrow::decimal32(5, 0), "[\"0\"]"), true},
      {arr(arrow::date64(), "[86400000]"), arr(arrow::date32(), "[1]"), true},
      {arr(arrow::date64(), "[86400001]"), arr(arrow::date32(), "[1]"), false},
      {arr(arrow::timestamp(arrow::TimeUnit::SECOND), "[1]"),
       arr(arrow::timestamp(arrow::TimeUnit::NANO), "[1000000000]"), true},
      {arr(arrow::timestamp(arrow::TimeUnit::SECOND, "UTC"), "[1]"),
       arr(arrow::timestamp(arrow::TimeUnit::SECOND, "+01:00"), "[1]"), true},
      {arr(arrow::timestamp(arrow::TimeUnit::SECOND, "UTC"), "[1]"),
       arr(arrow::timestamp(arrow::TimeUnit::SECOND), "[1]"), false},
      {arr(arrow::utf8(), "[\"ab\"]"), arr(arrow::binary(), "[\"ab\"]"), false},
      {arr(arrow::binary(), "[\"ab\"]"), arr(arrow::fixed_size_binary(2), "[\"ab\"]"), true},
      {arr(arrow::utf8(), "[null]"), arr(arrow::utf8(), "[\"\"]"), false},
      {arr(arrow::utf8(), "[null]"), arr(arrow::null(), "[null]"), true},
      {arr(arrow::duration(arrow::TimeUnit::SECOND), "[1]"),
       arr(arrow::duration(arrow::TimeUnit::MILLI), "[1000]"), true},
      {arr(arrow::duration(arrow::TimeUnit::SECOND), "[1]"),
       arr(arrow::time32(arrow::TimeUnit::SECOND), "[1]"), false},
      {arr(arrow::month_interval(), "[0]"), arr(arrow::day_time_interval(), "[[0, 0]]"), false},
      {arr(arrow::day_time_interval(), "[[1, 0]]"),
       arr(arrow::day_time_interval(), "[[0, 86400000]]"), false},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(hash_of(p.a, 0) == hash_of(p.b, 0), p.equal)
        << p.a->type()->ToString() << " " << p.a->ToString() << " vs " << p.b->type()->ToString()
        << " " << p.b->ToString();
  }

  // Every NaN payload and sign hashes as one value.
  const double nans[] = {
      std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
      std::bit_cast<double>(0x7ff0000000000001ULL), std::bit_cast<double>(0xfff8dead00000000ULL)};
  // A text literal cannot choose the sign or payload bits of a NaN, so these values are appended
  // directly.
  arrow::DoubleBuilder builder;
  for (double x : nans) ASSERT_TRUE(builder.Append(x).ok());
  std::shared_ptr<arrow::Array> nan_column;
  ASSERT_TRUE(builder.Finish(&nan_column).ok());
  for (int i = 1; i < 4; ++i) EXPECT_EQ(hash_of(nan_column, i), hash_of(nan_column, 0));
  // A float32 NaN must join the same class, just as other float32 values share the encoding of
  // their double.
  EXPECT_EQ(hash_of(arr(arrow::float32(), "[NaN]"), 0), hash_of(nan_column, 0));
}

TEST(CellEncoding, ExtensionArraysHashAsTheirStorage) {
  // The null in row 1 checks that validity is also taken from the storage.
  const auto storage = arr(arrow::fixed_size_binary(16), "[\"0123456789abcdef\", null]");
  const auto uuids = arrow::ExtensionType::WrapArray(arrow::extension::uuid(), storage);
  for (int row = 0; row < 2; ++row) EXPECT_EQ(hash_of(uuids, row), hash_of(storage, row));
}

TEST(CellEncoding, UnencodableColumnsNameTheColumn) {
  CellHasher h = kHasher.start();
  const auto lists = arr(arrow::list(arrow::int64()), "[[1]]");
  auto status = hash_cell(h, *lists, "xs", 0);
  // Stops the test here, because error() is only meaningful on a failed result.
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), TableDiffError::unhashable_column("xs", "List(item: Int64)"));
  // Encoding a single cell rejects dictionary columns, although the batch functions hash them, as
  // the lane hashing tests show. The error spells the type in the library's own notation, not in
  // Arrow's ToString form.
  const auto dictionary =
      dict_arr(arrow::dictionary(arrow::int8(), arrow::utf8()), "[0]", "[\"a\"]");
  status = hash_cell(h, *dictionary, "d", 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), TableDiffError::unhashable_column("d", "Dictionary(Int8, Utf8)"));
}

}  // namespace
}  // namespace telva_arrow::hashing
