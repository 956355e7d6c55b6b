// Concatenating chunks whose dictionaries hold null entries: the rows read as the chunks read them,
// the type stays, a shared dictionary stays shared, and no valid index becomes a null one.
#include "telva_arrow/common/dictionary_concat.hpp"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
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

std::shared_ptr<arrow::Array> dict(const std::shared_ptr<arrow::DataType>& type,
                                   const std::string& indices, const std::string& values) {
  auto result = arrow::json::DictArrayFromJSONString(type, indices, values);
  EXPECT_TRUE(result.ok()) << result.status().ToString();
  return *result;
}

// `array` with every dictionary decoded to its values (what its rows read as), for a type the
// cast takes; an extension array through its storage.
std::shared_ptr<arrow::Array> decoded(std::shared_ptr<arrow::Array> array,
                                      const std::shared_ptr<arrow::DataType>& plain) {
  if (array->type_id() == arrow::Type::EXTENSION) {
    array = static_cast<const arrow::ExtensionArray&>(*array).storage();
  }
  EXPECT_TRUE(telva_arrow::common::ensure_compute_initialized().ok());
  auto result = arrow::compute::Cast(*array, plain);
  EXPECT_TRUE(result.ok()) << result.status().ToString();
  return *result;
}

// The chunks concatenated by `concatenate`, checked against the chunks decoded one by one and
// concatenated.
std::shared_ptr<arrow::Array> expect_rows_kept(const arrow::ArrayVector& chunks,
                                               const std::shared_ptr<arrow::DataType>& plain) {
  auto joined = concatenate(chunks);
  EXPECT_TRUE(joined.ok()) << joined.error().message();
  if (!joined.ok()) return nullptr;
  const auto& out = *joined;
  EXPECT_TRUE(out->type()->Equals(*chunks.front()->type()));
  EXPECT_TRUE(out->ValidateFull().ok()) << out->ValidateFull().ToString();
  arrow::ArrayVector plain_chunks;
  for (const auto& chunk : chunks) plain_chunks.push_back(decoded(chunk, plain));
  const auto expected = *arrow::Concatenate(plain_chunks);
  const auto got = decoded(out, plain);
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
  const arrow::ArrayVector chunks = {whole->Slice(0, 2), whole->Slice(2, 1), whole->Slice(3)};
  ASSERT_FALSE(arrow::Concatenate(chunks).ok());
  const auto out = expect_rows_kept(chunks, arrow::float64());
  ASSERT_NE(out, nullptr);
  const auto& joined = static_cast<const arrow::DictionaryArray&>(*out);
  EXPECT_EQ(joined.data()->dictionary.get(), whole->data()->dictionary.get());
  EXPECT_TRUE(
      joined.indices()->Equals(*static_cast<const arrow::DictionaryArray&>(*whole).indices()));
}

TEST(DictionaryConcat, DifferentDictionariesGetOneNullEntryAndKeepValidIndicesValid) {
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
  EXPECT_TRUE(values.IsNull(values.length() - 1));
  EXPECT_EQ(values.length(), 4);  // "a", "b", "c" once each, then the null entry
}

TEST(DictionaryConcat, DictionariesUnderExtensionsAndNestedTypesAreJoinedToo) {
  const auto strings = arrow::dictionary(arrow::int32(), arrow::utf8());
  const auto a = dict(strings, "[0, 1, 0]", R"(["x", null])");
  const auto b = dict(strings, "[1, 0, null]", R"([null, "y"])");

  const auto opaque = std::make_shared<arrow::extension::OpaqueType>(strings, "t", "v");
  const arrow::ArrayVector extension_chunks = {arrow::ExtensionType::WrapArray(opaque, a),
                                               arrow::ExtensionType::WrapArray(opaque, b)};
  expect_rows_kept(extension_chunks, arrow::utf8());

  const auto in_struct = [](const std::shared_ptr<arrow::Array>& values) {
    return *arrow::StructArray::Make({values}, std::vector<std::string>{"s"});
  };
  expect_rows_kept({in_struct(a), in_struct(b)},
                   arrow::struct_({arrow::field("s", arrow::utf8())}));

  const auto in_list = [](const std::shared_ptr<arrow::Array>& values) {
    const auto offsets = arrow::json::ArrayFromJSONString(arrow::int32(), "[0, 2, 3]");
    return *arrow::ListArray::FromArrays(**offsets, *values);
  };
  expect_rows_kept({in_list(a), in_list(b)}, arrow::list(arrow::utf8()));
}

TEST(DictionaryConcat, WithoutNullEntriesItIsArrowsConcatenation) {
  const auto type = arrow::dictionary(arrow::int16(), arrow::utf8());
  const arrow::ArrayVector chunks = {dict(type, "[0, 1]", R"(["a", "b"])"),
                                     dict(type, "[1, null]", R"(["c", "a"])")};
  auto ours = concatenate(chunks);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  EXPECT_TRUE((*ours)->Equals(**arrow::Concatenate(chunks)));
}

TEST(DictionaryConcat, ANullEntryPastTheIndexTypeIsRefused) {
  // 127 distinct values are as many as Arrow unifies under Int8 indices; with their null entry
  // they are one too many.
  const auto type = arrow::dictionary(arrow::int8(), arrow::int32());
  arrow::ArrayVector chunks;
  for (const auto& [first, end] : {std::pair{0, 64}, std::pair{64, 127}}) {
    std::string values = "[null";
    for (int v = first; v < end; ++v) values += ", " + std::to_string(v);
    chunks.push_back(dict(type, "[0, 1]", values + "]"));
  }
  auto out = concatenate(chunks);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("requires a larger index type"), std::string::npos)
      << out.error().message();
}

}  // namespace
