// The bytes a checked array's rows reach: Arrow's own measure where it reads only the window, and
// the same answer where it would read outside it.
#include "telva_arrow/intake/referenced_bytes.hpp"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <arrow/util/byte_size.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using telva_arrow::intake::referenced_bytes;

std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type,
                                        const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return *array;
}

// Windows of arrays whose every byte Arrow's measure and this walk agree on: whole and sliced.
TEST(ReferencedBytes, AgreesWithArrowInsideTheWindow) {
  const std::vector<std::shared_ptr<arrow::Array>> arrays = {
      from_json(arrow::int64(), "[1, 2, null, 4, 5, 6, 7, 8, 9, 10]"),
      from_json(arrow::int32(), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"),
      from_json(arrow::utf8(), R"(["a", "bb", null, "dddd", "", "ffffff", "g", "hh", "i", "j"])"),
      from_json(arrow::large_binary(),
                R"(["a", "bb", "ccc", "dddd", "", "f", "g", "h", "i", "j"])"),
      from_json(arrow::list(arrow::int64()),
                "[[1], [2, 3], null, [], [4, 5, 6], [7], [8], [9, 10], [11], [12]]"),
      from_json(
          arrow::fixed_size_list(arrow::int16(), 2),
          "[[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [1, 2], [3, 4], [5, 6], [7, 8], [9, 0]]"),
      from_json(
          arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
          R"([{"a": 1, "b": "x"}, {"a": 2, "b": "yy"}, {"a": 3, "b": "zzz"}, {"a": 4, "b": ""},
                    {"a": 5, "b": "v"}, {"a": 6, "b": "w"}, {"a": 7, "b": "u"}, {"a": 8, "b": "t"},
                    {"a": 9, "b": "s"}, {"a": 10, "b": "r"}])"),
  };
  for (const auto& array : arrays) {
    for (const auto& [offset, length] :
         {std::pair<std::int64_t, std::int64_t>{0, 10}, {8, 2}, {3, 4}, {5, 0}}) {
      const auto window = array->Slice(offset, length);
      SCOPED_TRACE(window->type()->ToString() + " at " + std::to_string(offset));
      EXPECT_EQ(referenced_bytes(*window->data()),
                static_cast<std::uint64_t>(*arrow::util::ReferencedBufferSize(*window)));
    }
  }
}

// A dense union whose type ids before its offset name no child: the walk gives what the same
// window gives without them, reading none of them.
TEST(ReferencedBytes, ReadsNoUnionTypeIdBeforeTheWindow) {
  const auto type =
      arrow::dense_union({arrow::field("i", arrow::int64()), arrow::field("s", arrow::utf8())});
  const auto make = [&](std::int8_t before) {
    std::vector<std::int8_t> codes = {before, before, before, 0, 1, 0, 1};
    std::vector<std::int32_t> offsets = {0, 0, 0, 0, 0, 1, 1};
    auto codes_buffer = arrow::Buffer::FromVector(codes);
    auto offsets_buffer = arrow::Buffer::FromVector(offsets);
    auto union_array = arrow::DenseUnionArray::Make(
        *std::make_shared<arrow::Int8Array>(7, codes_buffer),
        *std::make_shared<arrow::Int32Array>(7, offsets_buffer),
        {from_json(arrow::int64(), "[1, 2]"), from_json(arrow::utf8(), R"(["x", "yy"])")});
    EXPECT_TRUE(union_array.ok());
    return (*union_array)->Slice(3);
  };
  EXPECT_EQ(referenced_bytes(*make(77)->data()), referenced_bytes(*make(0)->data()));
  EXPECT_EQ(referenced_bytes(*make(77)->data()),
            static_cast<std::uint64_t>(*arrow::util::ReferencedBufferSize(*make(0))));
}

}  // namespace
