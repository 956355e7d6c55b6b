/*
 * Checks the text SideRenderer gives a cell in two ways: tables of values with their expected
 * text, and a property over generated columns, that cells whose cell_hash differs don't share a
 * text. expect_injective holds one column to the property, and expect_injective_across holds both
 * sides of a compared pair to it, after the column rules and prepare_render have been applied.
 * random_fixed and stored write raw buffers, so values reach the renderer without a builder or
 * parser in between. Fixed seeds make each run repeat the same data. The closing tests cover
 * canonical_floats and check_distinct_renderings, which turns a shared text into an error.
 */
#include "telva_arrow/cells/side_renderer.hpp"

#include <arrow/api.h>
#include <arrow/extension/uuid.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/cells/canonical_floats.hpp"
#include "telva_arrow/cells/cell_rules.hpp"
#include "telva_arrow/hashing/cell_encoding.hpp"

namespace telva_arrow::cells {
namespace {

using varnel_test::arr;
using varnel_test::dict_arr;

// Failures are recorded with EXPECT and a placeholder text is returned, because an ASSERT can't be
// used in a function that returns a value. The placeholder then also fails the caller's
// comparison, and the remaining cases still run.
std::string render(const std::shared_ptr<arrow::Array>& column, std::int64_t row) {
  auto renderer = SideRenderer::make(column);
  EXPECT_TRUE(renderer.ok()) << (renderer.ok() ? "" : renderer.error().message());
  if (!renderer.ok()) return "<no renderer>";
  auto text = renderer->render(row, "c");
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "<failed>";
}

TEST(SideRenderer, FormsOfEveryKindOfValue) {
  struct Case {
    std::shared_ptr<arrow::Array> column;
    std::int64_t row;
    std::string text;
  };
  const auto ts = [](arrow::TimeUnit::type unit, const std::string& zone = "") {
    return arrow::timestamp(unit, zone);
  };
  // Sixteen ASCII characters serve as the sixteen bytes, so the expected text can be read off: '0'
  // to '9' give 30 to 39 and 'a' to 'f' give 61 to 66. The extension column must render like its
  // binary storage.
  const auto uuid_storage = arr(arrow::fixed_size_binary(16), R"(["0123456789abcdef"])");
  // Context decides several forms. A string stands bare at the top level but is quoted and escaped
  // inside a list, struct or map, and a null is empty text at the top but the word null inside.
  // Binary is upper-case hex, so the byte of 'z' gives 7A. A date64 that is a whole day prints as
  // a date alone, while one millisecond more brings in the time. A union row renders the child its
  // type id picks, and a dictionary row the value its index picks: index 1 gives "b".
  const std::vector<Case> cases = {
      {arr(arrow::int64(), "[-5]"), 0, "-5"},
      {arr(arrow::uint64(), "[18446744073709551615]"), 0, "18446744073709551615"},
      {arr(arrow::boolean(), "[true, false]"), 1, "false"},
      {arr(arrow::float64(), "[0.1]"), 0, "0.1"},
      {arr(arrow::float64(), "[1.0]"), 0, "1"},
      {arr(arrow::float64(), "[123.456]"), 0, "123.456"},
      {arr(arrow::float64(), "[1e20]"), 0, "1e+20"},
      {arr(arrow::float64(), "[9007199254740994.0]"), 0, "9.007199254740994e+15"},
      {arr(arrow::float64(), "[-0.0]"), 0, "-0"},
      {arr(arrow::float64(), "[NaN]"), 0, "nan"},
      {arr(arrow::float64(), "[-Inf]"), 0, "-inf"},
      {arr(arrow::float32(), "[0.1]"), 0, "0.1"},
      {arr(arrow::float16(), "[1.5]"), 0, "1.5"},
      {arr(arrow::decimal128(5, 2), R"(["1.50"])"), 0, "1.50"},
      {arr(arrow::decimal256(40, 0), R"(["-12"])"), 0, "-12"},
      {arr(arrow::decimal32(4, 4), R"(["0.0001"])"), 0, "0.0001"},
      {arr(arrow::date32(), "[0]"), 0, "1970-01-01"},
      {arr(arrow::date64(), "[86400000]"), 0, "1970-01-02"},
      {arr(arrow::date64(), "[1]"), 0, "1970-01-01 00:00:00.001"},
      {arr(arrow::date64(), "[-1]"), 0, "1969-12-31 23:59:59.999"},
      {arr(ts(arrow::TimeUnit::SECOND), "[0]"), 0, "1970-01-01 00:00:00"},
      {arr(ts(arrow::TimeUnit::MILLI, "UTC"), "[1]"), 0, "1970-01-01 00:00:00.001Z"},
      {arr(ts(arrow::TimeUnit::NANO), "[1]"), 0, "1970-01-01 00:00:00.000000001"},
      {arr(arrow::time32(arrow::TimeUnit::SECOND), "[3661]"), 0, "01:01:01"},
      {arr(arrow::time64(arrow::TimeUnit::NANO), "[1]"), 0, "00:00:00.000000001"},
      {arr(arrow::month_interval(), "[3]"), 0, "3M"},
      {arr(arrow::day_time_interval(), "[[1, -2]]"), 0, "1d-2ms"},
      {arr(arrow::month_day_nano_interval(), "[[1, 2, 3]]"), 0, "1M2d3ns"},
      {arr(arrow::utf8(), R"(["h\u00e9llo"])"), 0, "h\xc3\xa9llo"},
      {arr(arrow::utf8_view(), R"(["a \"quoted\" \\ text"])"), 0, "a \"quoted\" \\ text"},
      {arr(arrow::binary(), R"(["ab\u0000"])"), 0, "616200"},
      {arr(arrow::fixed_size_binary(2), R"(["z\u0001"])"), 0, "7A01"},
      {arr(arrow::int32(), "[1, null]"), 1, ""},
      {arr(arrow::null(), "[null]"), 0, ""},
      {dict_arr(arrow::dictionary(arrow::int8(), arrow::utf8()), "[1, 0]", R"(["a", "b"])"), 0,
       "b"},
      {dict_arr(arrow::dictionary(arrow::int8(), arrow::duration(arrow::TimeUnit::SECOND)), "[0]",
                "[90]"),
       0, "90"},
      {arrow::ExtensionType::WrapArray(arrow::extension::uuid(), uuid_storage), 0,
       "30313233343536373839616263646566"},
      {arr(arrow::list(arrow::int64()), "[[1, null, 2], []]"), 0, "[1, null, 2]"},
      {arr(arrow::list(arrow::int64()), "[[1, null, 2], []]"), 1, "[]"},
      {arr(arrow::large_list(arrow::utf8()), R"([["a\"b", null]])"), 0, R"(["a\"b", null])"},
      {arr(arrow::fixed_size_list(arrow::float64(), 2), "[[0.5, 1]]"), 0, "[0.5, 1]"},
      {arr(arrow::struct_({arrow::field("a", arrow::int8()), arrow::field("b", arrow::utf8())}),
           R"([{"a": 1, "b": "x"}])"),
       0, R"({a: 1, b: "x"})"},
      {arr(arrow::map(arrow::utf8(), arrow::int32()), R"([[["k", 1], ["l", null]]])"), 0,
       R"({"k": 1, "l": null})"},
      {arr(arrow::sparse_union({arrow::field("i", arrow::int8()), arrow::field("s", arrow::utf8())},
                               {0, 1}),
           R"([[1, "x"], [0, 5]])"),
       0, "x"},
      {arr(arrow::dense_union({arrow::field("i", arrow::int8()), arrow::field("s", arrow::utf8())},
                              {0, 1}),
           R"([[1, "x"], [0, 5]])"),
       1, "5"},
  };
  for (const auto& c : cases) {
    // The column type goes into the message because the loop sets no trace, so it is what tells
    // one failing case from another.
    EXPECT_EQ(render(c.column, c.row), c.text) << c.column->type()->ToString();
  }
}

TEST(SideRenderer, RunEndEncodedAndSlicedColumns) {
  // Run ends are exclusive: logical rows 0 and 1 hold "a", and rows 2 to 4 hold "b".
  const auto run_ends = arr(arrow::int32(), "[2, 5]");
  const auto values = arr(arrow::utf8(), R"(["a", "b"])");
  auto ree = arrow::RunEndEncodedArray::Make(5, run_ends, values);
  ASSERT_TRUE(ree.ok());
  // The slice covers logical rows 1 to 3, that is a, b, b. Its row 1 must be "b"; a renderer that
  // ignored the slice offset would look at row 1 of the whole column and give "a".
  const auto sliced = (*ree)->Slice(1, 3);
  EXPECT_EQ(render(sliced, 0), "a");
  EXPECT_EQ(render(sliced, 1), "b");
  // Slicing off the first list makes [2, 3] row 0, where a lost offset would give [1].
  const auto lists = arr(arrow::list(arrow::int8()), "[[1], [2, 3], [4]]")->Slice(1);
  EXPECT_EQ(render(lists, 0), "[2, 3]");
}

TEST(SideRenderer, DurationsInSecondsOnly) {
  struct Case {
    arrow::TimeUnit::type unit;
    std::int64_t value;
    std::string text;
  };
  // The sign stands before PT, days are not split off (86400 stays seconds) and trailing zeros of
  // the fraction go, so 250 ms is 0.25. The minimum int64 has no positive counterpart in int64, so
  // its magnitude can't be had by plain negation. In nanoseconds it divides into 9223372036 whole
  // seconds and 854775808 left over.
  const std::vector<Case> cases = {
      {arrow::TimeUnit::SECOND, 0, "PT0S"},
      {arrow::TimeUnit::SECOND, 90, "PT90S"},
      {arrow::TimeUnit::SECOND, -1, "-PT1S"},
      {arrow::TimeUnit::SECOND, 86400, "PT86400S"},
      {arrow::TimeUnit::MILLI, 250, "PT0.25S"},
      {arrow::TimeUnit::MILLI, -1, "-PT0.001S"},
      {arrow::TimeUnit::MICRO, 500, "PT0.0005S"},
      {arrow::TimeUnit::NANO, 1, "PT0.000000001S"},
      {arrow::TimeUnit::NANO, 1'000'000'001, "PT1.000000001S"},
      {arrow::TimeUnit::SECOND, std::numeric_limits<std::int64_t>::min(),
       "-PT9223372036854775808S"},
      {arrow::TimeUnit::NANO, std::numeric_limits<std::int64_t>::min(), "-PT9223372036.854775808S"},
  };
  for (const auto& c : cases) {
    arrow::DurationBuilder builder(arrow::duration(c.unit), arrow::default_memory_pool());
    ASSERT_TRUE(builder.Append(c.value).ok());
    std::shared_ptr<arrow::Array> column;
    ASSERT_TRUE(builder.Finish(&column).ok());
    auto renderer = SideRenderer::make(column);
    ASSERT_TRUE(renderer.ok());
    EXPECT_TRUE(renderer->duration_form());
    EXPECT_EQ(*renderer->render(0, "d"), c.text);
  }
  // A dictionary of durations does not take the duration form, although its values are durations.
  // This agrees with the bare "90" that the table of forms expects for the same column.
  auto dict = SideRenderer::make(dict_arr(
      arrow::dictionary(arrow::int8(), arrow::duration(arrow::TimeUnit::SECOND)), "[0]", "[90]"));
  ASSERT_TRUE(dict.ok());
  EXPECT_FALSE(dict->duration_form());
}

// Random contents of a fixed-width type, every bit pattern possible.
std::shared_ptr<arrow::Array> random_fixed(const std::shared_ptr<arrow::DataType>& type,
                                           std::int64_t length, std::mt19937_64& rng) {
  // The type must have a width in whole bytes, since both loops address the buffer by it. Boolean
  // does not, and the caller handles it apart.
  const int width = type->byte_width();
  auto buffer = *arrow::AllocateBuffer(length * width);
  for (std::int64_t i = 0; i < length * width; ++i) {
    // Small magnitudes too, so calendars and trailing zeros are exercised, not only extremes.
    buffer->mutable_data()[i] = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 0);
  }
  // Every third row is overwritten with fully random bytes, so 1334 of 4000 rows can have high
  // bits and signs set, while the other rows keep their mostly zero bytes.
  for (std::int64_t i = 0; i < length; i += 3) {
    for (int b = 0; b < width; ++b)
      buffer->mutable_data()[i * width + b] = static_cast<std::uint8_t>(rng());
  }
  // The null first buffer means there is no validity bitmap, so every row counts as valid. The
  // bytes aren't checked against the type here, so a time past the end of the day or a decimal
  // with more digits than its precision can reach the renderer.
  return arrow::MakeArray(arrow::ArrayData::Make(
      type, length, {nullptr, std::shared_ptr<arrow::Buffer>(std::move(buffer))}));
}

// Distinct hashes, distinct texts: a text seen for two different cell hashes would fail a real
// change with IdenticalRendering.
void expect_injective(const std::shared_ptr<arrow::Array>& column) {
  const hashing::RowHasher hasher{1, 2};
  auto renderer = SideRenderer::make(column);
  ASSERT_TRUE(renderer.ok()) << column->type()->ToString();
  // Maps each text to the hash and row that first gave it. Comparing later rows with that first
  // one is enough, because any row that shares the text must have the same hash.
  std::map<std::string, std::pair<u128, std::int64_t>> seen;
  for (std::int64_t row = 0; row < column->length(); ++row) {
    // Nulls are left out because a null renders as empty text, which an empty string could share.
    if (column->IsNull(row)) continue;
    auto hash = hashing::cell_hash(hasher, *column, row);
    ASSERT_TRUE(hash.ok());
    auto text = renderer->render(row, "c");
    ASSERT_TRUE(text.ok());
    const auto [it, inserted] = seen.emplace(*text, std::make_pair(*hash, row));
    // A repeated text alone is fine, since equal cells hash alike and random columns hold many
    // repeats. Only a different hash behind the same text breaks the property.
    if (!inserted && it->second.first != *hash) {
      ADD_FAILURE() << column->type()->ToString() << ": rows " << it->second.second << " and "
                    << row << " hash apart but both render as \"" << *text << "\"";
      // Stops at the first collision, so a broken type reports one failure and not thousands.
      return;
    }
  }
}

TEST(SideRenderer, CellsThatHashApartRenderApart) {
  // All columns below draw from this one engine in turn, so adding or moving a type changes the
  // data of those that come after it.
  std::mt19937_64 rng(2024);
  using arrow::TimeUnit;
  const std::vector<std::shared_ptr<arrow::DataType>> fixed_types = {
      arrow::boolean(),  // (bit-packed: random bytes still give both values)
      arrow::int8(),
      arrow::int64(),
      arrow::uint64(),
      arrow::float32(),
      arrow::float64(),
      arrow::decimal32(9, 2),
      arrow::decimal64(18, -3),
      arrow::decimal128(38, 5),
      arrow::decimal256(76, 10),
      arrow::date32(),
      arrow::date64(),
      arrow::timestamp(TimeUnit::SECOND),
      arrow::timestamp(TimeUnit::MILLI),
      arrow::timestamp(TimeUnit::MICRO, "UTC"),
      arrow::timestamp(TimeUnit::NANO),
      arrow::time32(TimeUnit::SECOND),
      arrow::time32(TimeUnit::MILLI),
      arrow::time64(TimeUnit::MICRO),
      arrow::time64(TimeUnit::NANO),
      arrow::duration(TimeUnit::SECOND),
      arrow::duration(TimeUnit::NANO),
      arrow::month_interval(),
      arrow::day_time_interval(),
      arrow::month_day_nano_interval(),
      arrow::fixed_size_binary(3),
  };
  for (const auto& type : fixed_types) {
    // Boolean packs eight values into a byte, so random_fixed can't size a buffer for it. The
    // literal column repeats true, which also covers two equal cells sharing a text.
    if (type->id() == arrow::Type::BOOL) {
      expect_injective(arr(type, "[true, false, true]"));
      continue;
    }
    expect_injective(random_fixed(type, 4000, rng));
  }

  // Every half float.
  arrow::HalfFloatBuilder halves;
  // The counter is wider than the value it yields: a 16-bit counter would wrap from 65535 to 0 and
  // the loop would never end. The NaN patterns that share one text must also share one hash to
  // pass.
  for (std::uint32_t bits = 0; bits < 65536; ++bits) {
    ASSERT_TRUE(halves.Append(static_cast<std::uint16_t>(bits)).ok());
  }
  std::shared_ptr<arrow::Array> all_halves;
  ASSERT_TRUE(halves.Finish(&all_halves).ok());
  expect_injective(all_halves);

  // Date64 around midnight: whole days and the milliseconds next to them.
  arrow::Date64Builder dates;
  // Seven days with five offsets each give 35 values. On day 0 the offset 0 prints a date alone
  // and the offset 1 prints 00:00:00.001, so the two forms meet right at the border.
  for (std::int64_t day = -3; day <= 3; ++day) {
    for (std::int64_t ms = -2; ms <= 2; ++ms) ASSERT_TRUE(dates.Append(day * 86'400'000 + ms).ok());
  }
  std::shared_ptr<arrow::Array> date_column;
  ASSERT_TRUE(dates.Finish(&date_column).ok());
  expect_injective(date_column);

  // Strings and binaries of random bytes and lengths.
  arrow::StringBuilder strings;
  arrow::BinaryBuilder binaries;
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 6, ' ');
    // Three letters and at most five characters make repeated strings common, so equal and nearly
    // equal texts both turn up.
    for (char& c : s) c = static_cast<char>('a' + rng() % 3);
    ASSERT_TRUE(strings.Append(s).ok());
    // The same buffer is refilled for the binary column. Such bytes are often not valid UTF-8, so
    // they go to the binary builder and not to the string builder.
    for (char& c : s) c = static_cast<char>(rng());
    ASSERT_TRUE(binaries.Append(s).ok());
  }
  std::shared_ptr<arrow::Array> string_column, binary_column;
  ASSERT_TRUE(strings.Finish(&string_column).ok());
  ASSERT_TRUE(binaries.Finish(&binary_column).ok());
  expect_injective(string_column);
  expect_injective(binary_column);
}

// A column of `type` (fixed width: signed integer storage, or Float64) holding `values`,
// truncated to its width.
std::shared_ptr<arrow::Array> stored(const std::shared_ptr<arrow::DataType>& type,
                                     const std::vector<std::int64_t>& values) {
  const int width = type->byte_width();
  auto buffer = *arrow::AllocateBuffer(static_cast<std::int64_t>(values.size()) * width);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Doubles are tested before the width because they are eight bytes wide too: the number must
    // be converted, not its integer bits copied. Beyond 2^53 the conversion rounds, so
    // neighbouring integers can become one double.
    if (type->id() == arrow::Type::DOUBLE) {
      const auto v = static_cast<double>(values[i]);
      std::memcpy(buffer->mutable_data() + i * 8, &v, 8);
    } else if (width == 4) {
      // Keeps the low 32 bits: 2^31 becomes the minimum int32, 2^62 becomes 0 and the maximum
      // int64 becomes -1.
      const auto v = static_cast<std::int32_t>(values[i]);
      std::memcpy(buffer->mutable_data() + i * 4, &v, 4);
    } else {
      std::memcpy(buffer->mutable_data() + i * 8, &values[i], 8);
    }
  }
  return arrow::MakeArray(
      arrow::ArrayData::Make(type, static_cast<std::int64_t>(values.size()),
                             {nullptr, std::shared_ptr<arrow::Buffer>(std::move(buffer))}));
}

// Across the two sides of a compared column, rendered as the cell diff renders them (the column's
// rules, the prepared arrays and their suffixes): a text seen for two different cell hashes, on
// either side, would fail a real change with IdenticalRendering.
void expect_injective_across(const std::shared_ptr<arrow::Array>& left,
                             const std::shared_ptr<arrow::Array>& right) {
  const hashing::RowHasher hasher{1, 2};
  const ColumnRules rules = column_rules(*left->type(), *right->type());
  // The property is asked only of types compared by value. With a type change, equal texts are
  // allowed, as check_distinct_renderings shows below.
  ASSERT_FALSE(rules.type_changed);
  DisplayOptions options;
  // Without the unit, -5 s and -5 ms would both render as "<value out of range: -5>" although
  // their hashes differ.
  options.unit_out_of_range = rules.units_differ;
  // Declared outside the loop over the sides, so that a text from the right is also checked
  // against those from the left.
  std::map<std::string, std::pair<u128, std::string>> seen;
  for (const auto* side : {&left, &right}) {
    auto prepared = prepare_render(*side, rules.float_target);
    ASSERT_TRUE(prepared.ok());
    auto renderer = SideRenderer::make(prepared->array, options);
    ASSERT_TRUE(renderer.ok());
    for (std::int64_t row = 0; row < (*side)->length(); ++row) {
      if ((*side)->IsNull(row)) continue;
      // The hash comes from the side's own column, while the text comes from the prepared array,
      // so a distinction that preparing loses shows up as a collision.
      auto hash = hashing::cell_hash(hasher, **side, row);
      ASSERT_TRUE(hash.ok());
      auto text = renderer->render(row, "c");
      ASSERT_TRUE(text.ok());
      text->append(prepared->suffix);
      const std::string where = (*side)->type()->ToString() + " row " + std::to_string(row);
      const auto [it, inserted] = seen.emplace(*text, std::make_pair(*hash, where));
      if (!inserted && it->second.first != *hash) {
        ADD_FAILURE() << it->second.second << " and " << where
                      << " hash apart but both render as \"" << *text << "\"";
        return;
      }
    }
  }
}

TEST(SideRenderer, CellsThatHashApartRenderApartAcrossTypesComparedByValue) {
  using arrow::TimeUnit;
  std::mt19937_64 rng(7);
  // The same stored numbers on both sides, so that equal numbers of two units meet: small ones,
  // the edges of the day and of the calendar, and random ones of every size.
  std::vector<std::int64_t> values = {0,
                                      1,
                                      -1,
                                      -5,
                                      86'399,
                                      86'400,
                                      std::int64_t{1} << 31,
                                      -(std::int64_t{1} << 31),
                                      std::int64_t{1} << 62,
                                      -(std::int64_t{1} << 62),
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  for (int i = 0; i < 2000; ++i) {
    const int bits = static_cast<int>(rng() % 64);
    // The shift keeps bits + 1 bits: a draw of 0 leaves 0 or 1, and a draw of 63 leaves the whole
    // word. This spreads the magnitudes over every size, where plain 64-bit draws would nearly all
    // be huge.
    values.push_back(static_cast<std::int64_t>(rng() >> (63 - bits)) * (rng() % 2 ? 1 : -1));
  }
  // Types of one family must compare by value with each other. Timestamps with and without a zone
  // are kept apart because mixing them counts as a type change, which expect_injective_across
  // rejects.
  const std::vector<std::vector<std::shared_ptr<arrow::DataType>>> families = {
      {arrow::time32(TimeUnit::SECOND), arrow::time32(TimeUnit::MILLI),
       arrow::time64(TimeUnit::MICRO), arrow::time64(TimeUnit::NANO)},
      {arrow::timestamp(TimeUnit::SECOND), arrow::timestamp(TimeUnit::MILLI),
       arrow::timestamp(TimeUnit::MICRO), arrow::timestamp(TimeUnit::NANO)},
      {arrow::timestamp(TimeUnit::SECOND, "UTC"), arrow::timestamp(TimeUnit::MILLI, "+01:00"),
       arrow::timestamp(TimeUnit::MICRO, "UTC"), arrow::timestamp(TimeUnit::NANO, "UTC")},
      {arrow::date32(), arrow::date64()},
      {arrow::duration(TimeUnit::SECOND), arrow::duration(TimeUnit::MILLI),
       arrow::duration(TimeUnit::NANO)},
      {arrow::int32(), arrow::int64(), arrow::float64()},
  };
  for (const auto& family : families) {
    for (const auto& left : family) {
      // Runs every ordered pair, including a type against itself, so a family of four gives 16
      // comparisons and either unit can be the left one.
      for (const auto& right : family) {
        SCOPED_TRACE(left->ToString() + " against " + right->ToString());
        expect_injective_across(stored(left, values), stored(right, values));
      }
    }
  }
}

TEST(SideRenderer, OutOfRangeTimesNameTheirUnitWhereTheSidesUnitsDiffer) {
  const auto ms = stored(arrow::time32(arrow::TimeUnit::MILLI), {-5, 1000});
  EXPECT_EQ(render(ms, 0), "<value out of range: -5>");
  DisplayOptions named;
  named.unit_out_of_range = true;
  auto renderer = SideRenderer::make(ms, named);
  ASSERT_TRUE(renderer.ok());
  EXPECT_EQ(*renderer->render(0, "t"), "<value out of range: -5 ms>");
  // The option touches out-of-range values only: 1000 ms lies within the day and keeps its normal
  // form.
  EXPECT_EQ(*renderer->render(1, "t"), "00:00:01.000");
  // 2^62 microseconds is roughly 146,000 years, well past what the calendar form covers.
  auto stamps = SideRenderer::make(
      stored(arrow::timestamp(arrow::TimeUnit::MICRO), {std::int64_t{1} << 62}), named);
  ASSERT_TRUE(stamps.ok());
  EXPECT_EQ(*stamps->render(0, "t"), "<value out of range: 4611686018427387904 us>");
}

TEST(SideRenderer, ValuesPastTheCalendarStayDistinct) {
  // Arrow C++ writes such values with their stored number, so they never collide with a date.
  const auto dates = arr(arrow::date32(), "[2147483647, -2147483648]");
  EXPECT_EQ(render(dates, 0), "<value out of range: 2147483647>");
  expect_injective(dates);
}

TEST(CanonicalFloats, OneNanPositiveZeroNullsKept) {
  // The slice drops the leading 1.5, so NaN must come out as row 0. A lost offset would shift
  // every check below.
  const auto input = arr(arrow::float32(), "[1.5, NaN, -0.0, null, -2.5]")->Slice(1);
  auto out = canonical_floats(input);
  ASSERT_TRUE(out.ok());
  const auto& doubles = static_cast<const arrow::DoubleArray&>(**out);
  ASSERT_EQ(doubles.length(), 4);
  // Bits are compared because NaN never equals itself and -0.0 equals 0.0, so a comparison of
  // values could prove neither result.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(doubles.Value(0)), 0x7FF8000000000000ULL);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(doubles.Value(1)), 0u);
  EXPECT_TRUE(doubles.IsNull(2));
  EXPECT_EQ(doubles.Value(3), -2.5);
  EXPECT_TRUE((*out)->ValidateFull().ok());

  arrow::DoubleBuilder builder;
  // A negative NaN with a payload, already in float64. Input of the target type must still be
  // rewritten to the one NaN pattern, not passed through as it is.
  ASSERT_TRUE(builder.Append(std::bit_cast<double>(0xfff0000000000123ULL)).ok());
  std::shared_ptr<arrow::Array> payload;
  ASSERT_TRUE(builder.Finish(&payload).ok());
  auto canonical = canonical_floats(payload);
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(
      std::bit_cast<std::uint64_t>(static_cast<const arrow::DoubleArray&>(**canonical).Value(0)),
      0x7FF8000000000000ULL);
}

TEST(CheckDistinctRenderings, OnlyAnUnchangedLookingValueChangeFails) {
  EXPECT_EQ(check_distinct_renderings("value_changed", "1", "1", "v").error(),
            TableDiffError::identical_rendering("v"));
  // Two absent texts count as identical too: a reported value change with nothing to show on
  // either side is an error.
  EXPECT_EQ(check_distinct_renderings("value_changed", std::nullopt, std::nullopt, "v").error(),
            TableDiffError::identical_rendering("v"));
  // Texts are compared as strings, so "1" and "1.0" are distinct although the numbers are equal.
  EXPECT_TRUE(check_distinct_renderings("value_changed", "1", "1.0", "v").ok());
  EXPECT_TRUE(check_distinct_renderings("type_changed", "1", "1", "v").ok());
  EXPECT_TRUE(check_distinct_renderings("became_null", "1", std::nullopt, "v").ok());
}

}  // namespace
}  // namespace telva_arrow::cells
