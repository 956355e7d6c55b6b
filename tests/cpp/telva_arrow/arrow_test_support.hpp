// Helpers for the table-engine tests: arrays and batches from JSON text.
#pragma once

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnel_test {

// An array of `type` from its JSON text; a bad literal fails the test through an exception.
inline std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& json) {
  auto result = arrow::json::ArrayFromJSONString(type, json);
  if (!result.ok()) throw std::runtime_error(result.status().ToString());
  return *result;
}

// A dictionary array from its indices and dictionary values.
inline std::shared_ptr<arrow::Array> dict_arr(const std::shared_ptr<arrow::DataType>& type,
                                              const std::string& indices,
                                              const std::string& dictionary) {
  auto result = arrow::json::DictArrayFromJSONString(type, indices, dictionary);
  if (!result.ok()) throw std::runtime_error(result.status().ToString());
  return *result;
}

// A batch whose columns are named c0, c1, ...
inline std::shared_ptr<arrow::RecordBatch> batch_of(
    const std::vector<std::shared_ptr<arrow::Array>>& columns) {
  arrow::FieldVector fields;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    fields.push_back(arrow::field("c" + std::to_string(i), columns[i]->type()));
  }
  const std::int64_t rows = columns.empty() ? 0 : columns[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
}

}  // namespace varnel_test
