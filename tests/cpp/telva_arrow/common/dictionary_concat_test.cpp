// Concatenating chunks whose dictionaries hold null entries: the rows read as the chunks read them,
// the type stays, a shared dictionary stays shared, and no valid index becomes a null one.
#include "telva_arrow/common/dictionary_concat.hpp"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/extension/opaque.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "telva_arrow/common/compute_init.hpp"

namespace {

using telva_arrow::common::concatenate;

// The index type comes from `type`, so the width under test is picked by the caller. A null in
// `indices` is a null row; a null in `values` is a null dictionary entry that a valid index may
// point at. The tests depend on the two staying distinct.
std::shared_ptr<arrow::Array> dict(const std::shared_ptr<arrow::DataType>& type,
                                   const std::string& indices, const std::string& values) {
  auto result = arrow::json::DictArrayFromJSONString(type, indices, values);
  EXPECT_TRUE(result.ok()) << result.status().ToString();
  // EXPECT only records a failure, so a failed parse still reaches this dereference, which ends
  // the process with the Result's status.
  return *result;
}

// `array` with every dictionary decoded to its values (what its rows read as), for a type the
// cast takes; an extension array through its storage.
std::shared_ptr<arrow::Array> decoded(std::shared_ptr<arrow::Array> array,
                                      const std::shared_ptr<arrow::DataType>& plain) {
  // Only the outermost extension is unwrapped, and only once; an extension nested inside a struct
  // or list would reach the cast as it is.
  if (array->type_id() == arrow::Type::EXTENSION) {
    array = static_cast<const arrow::ExtensionArray&>(*array).storage();
  }
  // Done here so that tests which only go through this helper need no compute set-up of their own.
  EXPECT_TRUE(telva_arrow::common::ensure_compute_initialized().ok());
  auto result = arrow::compute::Cast(*array, plain);
  EXPECT_TRUE(result.ok()) << result.status().ToString();
  return *result;
}

// The chunks concatenated by `concatenate`, checked against the chunks decoded one by one and
// concatenated.
std::shared_ptr<arrow::Array> expect_rows_kept(const arrow::ArrayVector& chunks,
                                               const std::shared_ptr<arrow::DataType>& plain) {
  // `chunks` must not be empty: the type check below reads its first element.
  auto joined = concatenate(chunks);
  EXPECT_TRUE(joined.ok()) << joined.error().message();
  // ASSERT macros need a function returning void, so failure is passed on as a null pointer.
  // Callers that inspect the result test for null before dereferencing it.
  if (!joined.ok()) return nullptr;
  const auto& out = *joined;
  EXPECT_TRUE(out->type()->Equals(*chunks.front()->type()));
  // Full validation also checks that every dictionary index lies within the dictionary, which a
  // comparison of decoded rows might report less clearly.
  EXPECT_TRUE(out->ValidateFull().ok()) << out->ValidateFull().ToString();
  arrow::ArrayVector plain_chunks;
  for (const auto& chunk : chunks) plain_chunks.push_back(decoded(chunk, plain));
  // Decoding first takes the dictionaries out of the picture, so Arrow's concatenation can serve
  // as the reference even for chunks it would refuse in dictionary form.
  const auto expected = *arrow::Concatenate(plain_chunks);
  const auto got = decoded(out, plain);
  // NaN differs from itself by default, so rows reading NaN would fail without this option. The
  // comparison tells neither NaN payloads nor 0.0 and -0.0 apart; the float tests further down
  // compare bits for that reason.
  EXPECT_TRUE(got->Equals(*expected, arrow::EqualOptions::Defaults().nans_equal(true)))
      << got->ToString() << "\nexpected\n"
      << expected->ToString();
  return out;
}

TEST(DictionaryConcat, ChunksSharingADictionaryWithNanAndNullKeepItAndTheirIndices) {
  // Arrow's own concatenation unifies this dictionary with itself (NaN is not equal to NaN) and
  // refuses its null entry.
  const auto type = arrow::dictionary(arrow::int8(), arrow::float64());
  const auto whole = dict(type, "[0, 1, 2, null, 1, 0]", "[NaN, null, 1.5]");
  // Slices of 2, 1 and 3 rows over one dictionary object. The last two start at a nonzero offset,
  // so the join has to respect offsets when it copies indices.
  const arrow::ArrayVector chunks = {whole->Slice(0, 2), whole->Slice(2, 1), whole->Slice(3)};
  // Pins the premise: if Arrow took these chunks, the test would no longer cover a case that needs
  // separate handling.
  ASSERT_FALSE(arrow::Concatenate(chunks).ok());
  const auto out = expect_rows_kept(chunks, arrow::float64());
  ASSERT_NE(out, nullptr);
  const auto& joined = static_cast<const arrow::DictionaryArray&>(*out);
  // Compares addresses, not contents, since an equal copy of the dictionary would not count as
  // shared.
  EXPECT_EQ(joined.data()->dictionary.get(), whole->data()->dictionary.get());
  // The indices must come back as [0, 1, 2, null, 1, 0]: the two rows at index 1 still point at
  // the null entry, and only the row that was null is null.
  EXPECT_TRUE(
      joined.indices()->Equals(*static_cast<const arrow::DictionaryArray&>(*whole).indices()));
}

TEST(DictionaryConcat, DifferentDictionariesGetOneNullEntryAndKeepValidIndicesValid) {
  // The chunks read a, null, null, b, null, null, then a, null, c, then b. The first dictionary
  // holds four null entries and the second one, and "a" and "b" each occur in two dictionaries, so
  // both nulls and values have to be folded together and every index remapped.
  const auto type = arrow::dictionary(arrow::int8(), arrow::utf8());
  const arrow::ArrayVector chunks = {
      dict(type, "[1, 0, null, 4, 3, 5]", R"([null, "a", null, null, "b", null])"),
      dict(type, "[2, 0, 1]", R"([null, "c", "a"])"), dict(type, "[0]", R"(["b"])")};
  const auto out = expect_rows_kept(chunks, arrow::utf8());
  ASSERT_NE(out, nullptr);
  const auto& joined = static_cast<const arrow::DictionaryArray&>(*out);
  // Only the index that was null is null; the rows pointing at a null entry still point.
  EXPECT_EQ(joined.null_count(), 1);
  const auto& values = *joined.dictionary();
  EXPECT_EQ(values.null_count(), 1);
  // The null entry goes last although it comes first in the first chunk's dictionary, so the
  // positions of the valid values do not depend on where a null stood.
  EXPECT_TRUE(values.IsNull(values.length() - 1));
  EXPECT_EQ(values.length(), 4);  // "a", "b", "c" once each, then the null entry
}

TEST(DictionaryConcat, DictionariesUnderExtensionsAndNestedTypesAreJoinedToo) {
  const auto strings = arrow::dictionary(arrow::int32(), arrow::utf8());
  // `a` reads x, null, x and `b` reads y, null, null. The last two rows of `b` are null for
  // different reasons: one points at a null entry, the other has a null index.
  const auto a = dict(strings, "[0, 1, 0]", R"(["x", null])");
  const auto b = dict(strings, "[1, 0, null]", R"([null, "y"])");

  const auto opaque = std::make_shared<arrow::extension::OpaqueType>(strings, "t", "v");
  const arrow::ArrayVector extension_chunks = {arrow::ExtensionType::WrapArray(opaque, a),
                                               arrow::ExtensionType::WrapArray(opaque, b)};
  // The result is not needed: the helper has already recorded a failure if the join or the
  // comparison went wrong.
  expect_rows_kept(extension_chunks, arrow::utf8());

  const auto in_struct = [](const std::shared_ptr<arrow::Array>& values) {
    return *arrow::StructArray::Make({values}, std::vector<std::string>{"s"});
  };
  // The plain type repeats the field name "s" so that the cast changes only the field's type.
  expect_rows_kept({in_struct(a), in_struct(b)},
                   arrow::struct_({arrow::field("s", arrow::utf8())}));

  const auto in_list = [](const std::shared_ptr<arrow::Array>& values) {
    // Two lists per chunk, rows 0 to 1 and row 2: `a` becomes [x, null], [x] and `b` becomes [y,
    // null], [null].
    const auto offsets = arrow::json::ArrayFromJSONString(arrow::int32(), "[0, 2, 3]");
    return *arrow::ListArray::FromArrays(**offsets, *values);
  };
  expect_rows_kept({in_list(a), in_list(b)}, arrow::list(arrow::utf8()));
}

TEST(DictionaryConcat, WithoutNullEntriesItIsArrowsConcatenation) {
  const auto type = arrow::dictionary(arrow::int16(), arrow::utf8());
  // The second chunk has a null index but no null entry, which must not be enough to leave Arrow's
  // path. The rows read a, b, a, null.
  const arrow::ArrayVector chunks = {dict(type, "[0, 1]", R"(["a", "b"])"),
                                     dict(type, "[1, null]", R"(["c", "a"])")};
  auto ours = concatenate(chunks);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  // Equality of dictionary arrays covers the dictionaries as well as the indices, so the order of
  // the unified entries has to match Arrow's too.
  EXPECT_TRUE((*ours)->Equals(**arrow::Concatenate(chunks)));
}

TEST(DictionaryConcat, ANullEntryPastTheIndexTypeIsRefused) {
  // 127 distinct values are as many as Arrow unifies under Int8 indices; with their null entry
  // they are one too many.
  const auto type = arrow::dictionary(arrow::int8(), arrow::int32());
  arrow::ArrayVector chunks;
  // The ranges are half open and disjoint: 0 to 63 gives 64 values and 64 to 126 gives 63, so each
  // dictionary fits Int8 indices alone and only their union is too large.
  for (const auto& [first, end] : {std::pair{0, 64}, std::pair{64, 127}}) {
    std::string values = "[null";
    for (int v = first; v < end; ++v) values += ", " + std::to_string(v);
    // Each chunk has two rows, one on the null entry and one on the first value. The refusal
    // therefore depends on the number of dictionary entries, not on how many of them the rows use.
    chunks.push_back(dict(type, "[0, 1]", values + "]"));
  }
  auto out = concatenate(chunks);
  ASSERT_FALSE(out.ok());
  // Matching the text keeps an unrelated failure from passing as this refusal.
  EXPECT_NE(out.error().message().find("requires a larger index type"), std::string::npos)
      << out.error().message();
}

// --- Floats, bit for bit
// ----------------------------------------------------------------------------

// A float array of `type` holding exactly `bits` (nullopt: a null), through the unsigned integer
// array of its width.
std::shared_ptr<arrow::Array> float_bits(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& bits) {
  const auto width = static_cast<const arrow::FixedWidthType&>(*type).bit_width();
  // Anything that is not 16 or 32 bits wide is taken as 64, so `type` has to be a half, single or
  // double float.
  const auto unsigned_type = width == 16   ? arrow::uint16()
                             : width == 32 ? arrow::uint32()
                                           : arrow::uint64();
  auto integers = arrow::json::ArrayFromJSONString(unsigned_type, bits);
  EXPECT_TRUE(integers.ok()) << integers.status().ToString();
  // A view reinterprets the same buffers without converting numbers, so each pattern arrives
  // unchanged: under Float16 the integer 32768, the sign bit alone, becomes -0.0. Nulls stay null.
  return *(*integers)->View(type);
}

// Unlike `dict`, this fixes Int32 indices and takes the dictionary as bit patterns, because JSON
// floats cannot spell a NaN payload.
std::shared_ptr<arrow::Array> float_dict(const std::shared_ptr<arrow::DataType>& value_type,
                                         const std::string& indices, const std::string& bits) {
  auto index_array = arrow::json::ArrayFromJSONString(arrow::int32(), indices);
  EXPECT_TRUE(index_array.ok()) << index_array.status().ToString();
  auto out = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), value_type),
                                                *index_array, float_bits(value_type, bits));
  EXPECT_TRUE(out.ok()) << out.status().ToString();
  return *out;
}

// What each row of a float dictionary array reads, as the bits of its value.
std::shared_ptr<arrow::Array> read_bits(const std::shared_ptr<arrow::Array>& array) {
  // The array must be a dictionary of fixed-width floats; both casts are unchecked.
  const auto& value_type = static_cast<const arrow::DictionaryType&>(*array->type()).value_type();
  const auto width = static_cast<const arrow::FixedWidthType&>(*value_type).bit_width();
  const auto unsigned_type = width == 16   ? arrow::uint16()
                             : width == 32 ? arrow::uint32()
                                           : arrow::uint64();
  const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*array);
  const auto values = *dictionary.dictionary()->View(unsigned_type);
  // Taking from the integer view gives null for a null index and for an index at a null entry, so
  // the two are not told apart here. The kernel needs compute initialized, which the tests calling
  // this helper do first.
  auto out = arrow::compute::Take(values, dictionary.indices());
  EXPECT_TRUE(out.ok()) << out.status().ToString();
  return out->make_array();
}

TEST(DictionaryConcat, FloatDictionariesReadEveryBitOfTheirChunks) {
  ASSERT_TRUE(telva_arrow::common::ensure_compute_initialized().ok());
  // Decimal strings, because they are pasted into JSON lists that are parsed as UInt64.
  constexpr auto kNegativeZero = "9223372036854775808";  // 0x8000000000000000
  constexpr auto kNan = "9221120237041090560";           // 0x7FF8000000000000
  constexpr auto kNanPayload = "9221120237041090851";    // 0x7FF8000000000123
  constexpr auto kNegativeNan = "18444492273895866368";  // 0xFFF8000000000000
  const auto d = arrow::float64();
  // In "unified" the first chunk reads NaN, 0.0, null and the second -0.0, 0.0 and the NaN with a
  // payload. Merging entries by float value would turn -0.0 into 0.0 or drop the payload, so the
  // joined dictionary must tell these entries apart.
  const std::vector<std::pair<std::string, arrow::ArrayVector>> cases = {
      // Equal by value, so Arrow keeps the first dictionary for every chunk.
      {"-0.0 after 0.0",
       {float_dict(d, "[0, 0]", "[0]"),
        float_dict(d, "[0]", std::string("[") + kNegativeZero + "]")}},
      {"NaNs of other payloads and signs",
       {float_dict(d, "[0]", std::string("[") + kNan + "]"),
        float_dict(d, "[0, 0]", std::string("[") + kNanPayload + "]"),
        float_dict(d, "[0]", std::string("[") + kNegativeNan + "]")}},
      // Different, so they are unified.
      {"unified",
       {float_dict(d, "[1, 0, null]", std::string("[0, ") + kNan + "]"),
        float_dict(d, "[0, 1, 2]",
                   std::string("[") + kNegativeZero + ", 0, " + kNanPayload + "]")}},
      {"unified with null entries",
       {float_dict(d, "[1, 0, 2]", std::string("[0, null, ") + kNan + "]"),
        float_dict(d, "[2, 1, 0]",
                   std::string("[null, ") + kNanPayload + ", " + kNegativeZero + "]")}},
      {"float32",
       {float_dict(arrow::float32(), "[0, 1]", "[0, 2143289344]"),
        float_dict(arrow::float32(), "[1, 0]", "[2147483648, 2143289635]")}},
      {"float16",
       {float_dict(arrow::float16(), "[0, 1]", "[0, 32256]"),
        float_dict(arrow::float16(), "[1, 0]", "[32768, 32257]")}},
  };
  for (const auto& [name, chunks] : cases) {
    SCOPED_TRACE(name);
    auto joined = concatenate(chunks);
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    ASSERT_TRUE((*joined)->type()->Equals(*chunks.front()->type()));
    ASSERT_TRUE((*joined)->ValidateFull().ok()) << (*joined)->ValidateFull().ToString();
    arrow::ArrayVector expected_chunks;
    for (const auto& chunk : chunks) expected_chunks.push_back(read_bits(chunk));
    const auto expected = *arrow::Concatenate(expected_chunks);
    const auto got = read_bits(*joined);
    // Both sides are unsigned integers here, so plain equality is bitwise: NaNs need no special
    // option, and 0.0 and -0.0 differ.
    EXPECT_TRUE(got->Equals(*expected)) << got->ToString() << "\nexpected\n"
                                        << expected->ToString();
  }
}

TEST(DictionaryConcat, FloatDictionariesEqualBitForBitAreKeptWithTheirIndices) {
  // Two batches that each encoded the same values: one dictionary, indices only joined.
  const auto d = arrow::float64();
  const arrow::ArrayVector chunks = {float_dict(d, "[0, 1, null]", "[0, 9221120237041090851]"),
                                     float_dict(d, "[1, 1]", "[0, 9221120237041090851]")};
  // Makes sure the dictionaries are separate objects, so that keeping one of them has to come from
  // comparing contents rather than pointers.
  ASSERT_NE(chunks[0]->data()->dictionary, chunks[1]->data()->dictionary);
  auto joined = concatenate(chunks);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  const auto& out = static_cast<const arrow::DictionaryArray&>(**joined);
  EXPECT_EQ(out.data()->dictionary.get(), chunks[0]->data()->dictionary.get());
  // [0, 1, null] followed by [1, 1], with no index remapped.
  EXPECT_TRUE(out.indices()->Equals(
      *arrow::json::ArrayFromJSONString(arrow::int32(), "[0, 1, null, 1, 1]").ValueOrDie()));
}

TEST(DictionaryConcat, FloatDictionariesUnderRunsStructsAndExtensionsAreJoinedBitForBit) {
  ASSERT_TRUE(telva_arrow::common::ensure_compute_initialized().ok());
  // Arrow concatenates run-end encoded arrays through builders, which it has none of for a
  // dictionary of half floats.
  const auto h = arrow::float16();
  const auto zero_nan = float_dict(h, "[0, 1]", "[0, 32256]");
  // Reads 32257 and then 32768, as its indices run backwards; the order of entries and the order
  // of rows differ.
  const auto negative_zero_nan = float_dict(h, "[1, 0]", "[32768, 32257]");
  const auto in_runs = [](const std::shared_ptr<arrow::Array>& values) {
    // Run ends 1 and 2 make two runs of one row each.
    const auto ends = arrow::json::ArrayFromJSONString(arrow::int32(), "[1, 2]").ValueOrDie();
    const auto runs = *arrow::RunEndEncodedArray::Make(2, ends, values);
    // The struct puts the run-end encoded array one level down, so the join has to look for it
    // among the children.
    return *arrow::StructArray::Make({runs}, std::vector<std::string>{"r"});
  };
  auto joined = concatenate({in_runs(zero_nan), in_runs(negative_zero_nan)});
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  ASSERT_TRUE((*joined)->ValidateFull().ok()) << (*joined)->ValidateFull().ToString();
  const auto& runs = static_cast<const arrow::RunEndEncodedArray&>(
      *static_cast<const arrow::StructArray&>(**joined).field(0));
  // Each row its own run, in order: the run values read as the chunks' rows.
  ASSERT_EQ(runs.values()->length(), 4);
  // The run values are themselves a dictionary array, so their bits can be read directly.
  EXPECT_TRUE(read_bits(runs.values())
                  ->Equals(*arrow::Concatenate({read_bits(zero_nan), read_bits(negative_zero_nan)})
                                .ValueOrDie()));

  // Equal by value under an extension type: Arrow would keep the first dictionary.
  const auto d = arrow::float64();
  const auto zero = float_dict(d, "[0]", "[0]");
  const auto negative_zero = float_dict(d, "[0]", "[9223372036854775808]");
  const auto opaque = std::make_shared<arrow::extension::OpaqueType>(zero->type(), "t", "v");
  joined = concatenate({arrow::ExtensionType::WrapArray(opaque, zero),
                        arrow::ExtensionType::WrapArray(opaque, negative_zero)});
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  ASSERT_TRUE((*joined)->type()->Equals(*opaque));
  // Keeping the first dictionary for both chunks would read 0 and 0 here instead of 0 and
  // 9223372036854775808.
  EXPECT_TRUE(
      read_bits(static_cast<const arrow::ExtensionArray&>(**joined).storage())
          ->Equals(*arrow::Concatenate({read_bits(zero), read_bits(negative_zero)}).ValueOrDie()));
}

}  // namespace
