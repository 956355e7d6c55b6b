// Every vector kernel this CPU runs must give exactly the hashes of the scalar states. The arrays
// here are built on buffers of exactly their size (no padding), so that a read past the data shows
// under AddressSanitizer where the kernels read with plain loads (the sanitizer does not see
// gathers; their addresses stay inside the data by construction, and a gather that read the wrong
// bytes would change the hash).
#include "telva_arrow/hashing/lane_hashing.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/hashing/batch_hashing.hpp"

namespace telva_arrow::hashing {
namespace {

using lanes::HashKernel;
using varnel_test::batch_of;
using varnel_test::dict_arr;

std::vector<hashing::lanes::HashKernel> vector_kernels() {
  std::vector<hashing::lanes::HashKernel> kernels;
  for (hashing::lanes::HashKernel k :
       {hashing::lanes::HashKernel::Avx2, hashing::lanes::HashKernel::Avx512}) {
    if (lanes::kernel_supported(k)) kernels.push_back(k);
  }
  return kernels;
}

template <class T>
std::shared_ptr<arrow::Buffer> exact_buffer(const std::vector<T>& values) {
  // Buffer::FromVector keeps the vector, whose allocation is exactly its size.
  return arrow::Buffer::FromVector(std::vector<T>(values));
}

// A validity bitmap with each row null at `null_rate` (nothing when no row is null).
std::shared_ptr<arrow::Buffer> random_validity(std::int64_t rows, double null_rate,
                                               std::mt19937_64& rng, std::int64_t& nulls) {
  std::vector<std::uint8_t> bits(static_cast<std::size_t>((rows + 7) / 8), 0);
  std::bernoulli_distribution null(null_rate);
  nulls = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    if (null(rng)) {
      ++nulls;
    } else {
      bits[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
  }
  return nulls == 0 ? nullptr : exact_buffer(bits);
}

// Random fixed-width values: half drawn from `special`, half random bits.
template <class T>
std::shared_ptr<arrow::Array> fixed_array(const std::shared_ptr<arrow::DataType>& type,
                                          std::int64_t rows, double null_rate,
                                          const std::vector<T>& special, std::mt19937_64& rng) {
  std::vector<T> values(static_cast<std::size_t>(rows));
  for (T& v : values) {
    if (!special.empty() && rng() % 2 == 0) {
      v = special[rng() % special.size()];
    } else {
      const std::uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof(T));
    }
  }
  std::int64_t nulls = 0;
  auto validity = random_validity(rows, null_rate, rng, nulls);
  return arrow::MakeArray(
      arrow::ArrayData::Make(type, rows, {validity, exact_buffer(values)}, nulls));
}

std::shared_ptr<arrow::Array> bool_array(std::int64_t rows, double null_rate,
                                         std::mt19937_64& rng) {
  std::vector<std::uint8_t> bits(static_cast<std::size_t>((rows + 7) / 8));
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
  std::int64_t nulls = 0;
  auto validity = random_validity(rows, null_rate, rng, nulls);
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::boolean(), rows, {validity, exact_buffer(bits)}, nulls));
}

// A string or binary array with the given lengths (random bytes; -1 is a null).
template <class Offset>
std::shared_ptr<arrow::Array> bytes_array(const std::shared_ptr<arrow::DataType>& type,
                                          const std::vector<int>& lengths, std::mt19937_64& rng) {
  const auto rows = static_cast<std::int64_t>(lengths.size());
  std::vector<Offset> offsets{0};
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>((rows + 7) / 8), 0);
  std::int64_t nulls = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const int n = lengths[static_cast<std::size_t>(i)];
    if (n < 0) {
      ++nulls;
    } else {
      bits[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
      // ASCII letters, valid in a Utf8 column too.
      for (int b = 0; b < n; ++b) data.push_back(static_cast<std::uint8_t>('A' + rng() % 58));
    }
    offsets.push_back(static_cast<Offset>(data.size()));
  }
  auto validity = nulls == 0 ? nullptr : exact_buffer(bits);
  auto values = data.empty() ? nullptr : exact_buffer(data);
  return arrow::MakeArray(
      arrow::ArrayData::Make(type, rows, {validity, exact_buffer(offsets), values}, nulls));
}

// Key hashes, row hashes and null-key flags of every vector kernel against the scalar states, for
// the batch whole and sliced at each offset that moves rows to another lane and bitmap bit.
void expect_kernels_agree(const std::shared_ptr<arrow::RecordBatch>& batch,
                          const SideColumns& columns, std::uint64_t seed) {
  std::vector<std::string> key, values;
  for (std::size_t p : columns.key_positions) key.push_back(batch->schema()->field(p)->name());
  for (std::size_t p : columns.value_positions) values.push_back(batch->schema()->field(p)->name());
  const RowHasher hasher{seed * 0x9E3779B97F4A7C15ULL, ~seed};
  for (std::int64_t offset = 0; offset <= std::min<std::int64_t>(9, batch->num_rows()); ++offset) {
    const auto slice = batch->Slice(offset);
    auto expected = hash_batch_row_pairs(*slice, columns, key, values, hasher,
                                         hashing::lanes::HashKernel::Scalar);
    auto expected_keys = hash_batch_keys(*slice, columns.key_positions, key, hasher,
                                         hashing::lanes::HashKernel::Scalar);
    ASSERT_TRUE(expected.ok() && expected_keys.ok());
    for (hashing::lanes::HashKernel kernel : vector_kernels()) {
      SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", offset " +
                   std::to_string(offset));
      auto got = hash_batch_row_pairs(*slice, columns, key, values, hasher, kernel);
      auto got_keys = hash_batch_keys(*slice, columns.key_positions, key, hasher, kernel);
      ASSERT_TRUE(got.ok() && got_keys.ok());
      ASSERT_EQ(got->size(), expected->size());
      for (std::size_t row = 0; row < got->size(); ++row) {
        ASSERT_EQ((*got)[row].key_hash, (*expected)[row].key_hash) << "row " << row;
        ASSERT_EQ((*got)[row].row_hash, (*expected)[row].row_hash) << "row " << row;
        ASSERT_EQ((*got)[row].key_has_null, (*expected)[row].key_has_null) << "row " << row;
        ASSERT_EQ((*got_keys)[row], (*expected_keys)[row]) << "row " << row;
      }
    }
  }
}

SideColumns split_columns(std::size_t key_columns, std::size_t all_columns) {
  SideColumns columns;
  for (std::size_t c = 0; c < all_columns; ++c) {
    (c < key_columns ? columns.key_positions : columns.value_positions).push_back(c);
  }
  return columns;
}

TEST(LaneHashing, StringsOfEveryLengthAtEveryLaneAndAlignment) {
  // Row i holds a string of length (i / 8 + 37 * (i % 8)) % 201: every length from 0 to 200 in
  // every lane of a group of 8 (and of 4), next to strings of other lengths. The string before it
  // (0 to 7 bytes, moved by `shift`) puts it at every position of the 8-byte block; the integer
  // after it checks the state the string leaves.
  std::mt19937_64 rng(17);
  const int rows = 201 * 8;
  for (int shift = 0; shift < 8; ++shift) {
    for (int wide = 0; wide < 2; ++wide) {
      for (double null_rate : {0.0, 0.1}) {
        std::vector<int> lead(rows), lengths(rows);
        std::bernoulli_distribution null(null_rate);
        for (int i = 0; i < rows; ++i) {
          lead[i] = (i + shift) % 8;
          lengths[i] = null(rng) ? -1 : (i / 8 + 37 * (i % 8)) % 201;
        }
        std::vector<std::shared_ptr<arrow::Array>> columns;
        if (wide == 0) {
          columns = {bytes_array<std::int32_t>(arrow::utf8(), lead, rng),
                     bytes_array<std::int32_t>(arrow::binary(), lengths, rng)};
        } else {
          columns = {bytes_array<std::int64_t>(arrow::large_binary(), lead, rng),
                     bytes_array<std::int64_t>(arrow::large_utf8(), lengths, rng)};
        }
        columns.push_back(fixed_array<std::int64_t>(arrow::int64(), rows, 0.0, {}, rng));
        // The same columns as a two-column key and as values.
        SCOPED_TRACE("shift " + std::to_string(shift) + ", wide " + std::to_string(wide));
        expect_kernels_agree(batch_of(columns), split_columns(2, 3), 1000 + shift);
      }
    }
  }
}

TEST(LaneHashing, ShortStringsAtTheStartOfTheirData) {
  // Data buffers shorter than one word, or strings ending in their first 7 bytes, cannot be read
  // as the 8 bytes that end with the string; an array of empty strings has no data buffer at all.
  std::mt19937_64 rng(5);
  const std::vector<std::vector<int>> cases = {
      {1, 2},      {0, 0, 0},    {3, -1, 4},         {7, 1},  {1, 1, 1, 1, 1, 1, 1, 1, 9},
      {-1, -1, 0}, {5, 0, 2, 1}, {8, 0, 1, 2, 3, 4}, {0, 13}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
  };
  for (const auto& lengths : cases) {
    auto column = bytes_array<std::int32_t>(arrow::utf8(), lengths, rng);
    auto wide = bytes_array<std::int64_t>(arrow::large_binary(), lengths, rng);
    auto ints = fixed_array<std::int8_t>(arrow::int8(), column->length(), 0.3, {}, rng);
    expect_kernels_agree(batch_of({column, wide, ints}), split_columns(1, 3), lengths.size());
  }
}

TEST(LaneHashing, FixedWidthTypesWithEdgeValues) {
  std::mt19937_64 rng(99);
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double two53 = 9007199254740992.0;
  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 0.5,
                                 -2.5,
                                 two53,
                                 -two53,
                                 two53 + 2,
                                 -two53 - 2,
                                 two53 - 1,
                                 1e300,
                                 -1e300,
                                 inf,
                                 -inf,
                                 4.9e-324,
                                 9.2233720368547758e18,
                                 -9.2233720368547758e18,
                                 std::nan(""),
                                 -std::nan(""),
                                 123456789.0,
                                 -42.0};
  std::uint64_t payload_nan = 0x7FF0000000000123ULL;  // a signalling NaN with a payload
  double snan;
  std::memcpy(&snan, &payload_nan, 8);
  doubles.push_back(snan);
  std::vector<float> floats;
  for (double d : doubles) floats.push_back(static_cast<float>(d));
  floats.push_back(16777216.0f);
  floats.push_back(0.1f);
  const std::vector<std::int64_t> i64 = {0,
                                         1,
                                         -1,
                                         std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(),
                                         86'400'000'000};
  const std::vector<std::int32_t> i32 = {0,
                                         1,
                                         -1,
                                         std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max(),
                                         86'399};
  const std::vector<std::uint64_t> u64 = {0, 1, std::numeric_limits<std::uint64_t>::max(),
                                          std::uint64_t{1} << 63};

  const double rates[] = {0.0, 0.05, 0.5, 1.0};
  for (double rate : rates) {
    SCOPED_TRACE("null rate " + std::to_string(rate));
    const std::int64_t rows = 1500;  // three chunks of 512 and a part, then a tail group
    std::vector<std::shared_ptr<arrow::Array>> columns = {
        fixed_array<std::int64_t>(arrow::int64(), rows, rate, i64, rng),
        fixed_array<double>(arrow::float64(), rows, rate, doubles, rng),
        fixed_array<float>(arrow::float32(), rows, rate, floats, rng),
        fixed_array<std::int8_t>(arrow::int8(), rows, rate, {-128, 127, 0}, rng),
        fixed_array<std::int16_t>(arrow::int16(), rows, rate, {-32768, 32767}, rng),
        fixed_array<std::int32_t>(arrow::int32(), rows, rate, i32, rng),
        fixed_array<std::uint8_t>(arrow::uint8(), rows, rate, {255, 0}, rng),
        fixed_array<std::uint16_t>(arrow::uint16(), rows, rate, {65535}, rng),
        fixed_array<std::uint32_t>(arrow::uint32(), rows, rate, {0xFFFFFFFFu}, rng),
        fixed_array<std::uint64_t>(arrow::uint64(), rows, rate, u64, rng),
        bool_array(rows, rate, rng),
        fixed_array<std::int32_t>(arrow::date32(), rows, rate, i32, rng),
        fixed_array<std::int32_t>(arrow::time32(arrow::TimeUnit::SECOND), rows, rate, i32, rng),
        fixed_array<std::int32_t>(arrow::time32(arrow::TimeUnit::MILLI), rows, rate, i32, rng),
        fixed_array<std::int64_t>(arrow::time64(arrow::TimeUnit::MICRO), rows, rate, i64, rng),
        fixed_array<std::int64_t>(arrow::time64(arrow::TimeUnit::NANO), rows, rate, i64, rng),
        fixed_array<std::int64_t>(arrow::timestamp(arrow::TimeUnit::SECOND), rows, rate, i64, rng),
        fixed_array<std::int64_t>(arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), rows, rate, i64,
                                  rng),
        fixed_array<std::int64_t>(arrow::timestamp(arrow::TimeUnit::MICRO, "+01:00"), rows, rate,
                                  i64, rng),
        fixed_array<std::int64_t>(arrow::timestamp(arrow::TimeUnit::NANO), rows, rate, i64, rng),
        fixed_array<std::int64_t>(arrow::duration(arrow::TimeUnit::SECOND), rows, rate, i64, rng),
        fixed_array<std::int64_t>(arrow::duration(arrow::TimeUnit::NANO), rows, rate, i64, rng),
        // Types without a lane encoder between the others: the scalar encoder on copied states.
        fixed_array<std::int64_t>(arrow::date64(), rows, rate, {0, 86'400'000, 1}, rng),
        fixed_array<std::uint16_t>(arrow::float16(), rows, rate, {0x7C00, 0x8000, 0x3C00}, rng),
        arrow::MakeArray(arrow::ArrayData::Make(arrow::null(), rows, {nullptr}, rows)),
    };
    // Each column first in the key, and all of them as values: every column starts at several
    // block positions.
    for (std::size_t first = 0; first < columns.size(); first += 4) {
      std::vector<std::shared_ptr<arrow::Array>> rotated;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        rotated.push_back(columns[(first + c) % columns.size()]);
      }
      expect_kernels_agree(batch_of(rotated), split_columns(2, rotated.size()), first);
    }
  }
}

TEST(LaneHashing, DictionaryColumnsAndUnhashableColumnsAsOnTheScalarStates) {
  const auto dict = dict_arr(arrow::dictionary(arrow::int16(), arrow::utf8()),
                             "[1, null, 0, 2, 1, 1, 0, 0, 2, 1]", R"(["a", "bcdefghijk", null])");
  std::mt19937_64 rng(3);
  const auto ints = fixed_array<std::int64_t>(arrow::int64(), 10, 0.2, {}, rng);
  expect_kernels_agree(batch_of({dict, ints}), split_columns(1, 2), 7);

  const auto batch = batch_of({ints, varnel_test::arr(arrow::list(arrow::int8()),
                                                      "[[1], [2], [3], [4], [5], "
                                                      "[6], [7], [8], [9], [10]]")});
  for (hashing::lanes::HashKernel kernel : vector_kernels()) {
    auto triples =
        hash_batch_row_pairs(*batch, {{0}, {1}}, {"id"}, {"xs"}, RowHasher{1, 2}, kernel);
    ASSERT_FALSE(triples.ok());
    EXPECT_EQ(triples.error(), TableDiffError::unhashable_column("xs", "List(item: Int8)"));
  }
}

}  // namespace
}  // namespace telva_arrow::hashing
