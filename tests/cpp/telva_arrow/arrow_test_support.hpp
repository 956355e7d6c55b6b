// Helpers for the table-engine tests: arrays and batches from JSON text.
#pragma once

#include <arrow/api.h>
#include <arrow/extension_type.h>
#include <arrow/json/from_string.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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

// An extension type over any storage, under the name a test gives it. A test that needs the C data
// interface or a spool file to keep it registers one (over any storage) while it runs; an
// unregistered one is what an imported schema may name without Arrow knowing it.
class NamedExtensionType final : public arrow::ExtensionType {
 public:
  NamedExtensionType(std::string name, std::shared_ptr<arrow::DataType> storage)
      : arrow::ExtensionType(std::move(storage)), name_(std::move(name)) {}
  std::string extension_name() const override { return name_; }
  bool ExtensionEquals(const arrow::ExtensionType& other) const override {
    return other.extension_name() == name_ && other.storage_type()->Equals(*storage_type());
  }
  std::shared_ptr<arrow::Array> MakeArray(std::shared_ptr<arrow::ArrayData> data) const override {
    return std::make_shared<arrow::ExtensionArray>(std::move(data));
  }
  arrow::Result<std::shared_ptr<arrow::DataType>> Deserialize(
      std::shared_ptr<arrow::DataType> storage, const std::string&) const override {
    return std::make_shared<NamedExtensionType>(name_, std::move(storage));
  }
  std::string Serialize() const override { return ""; }

 private:
  std::string name_;
};

// `storage` wrapped in the extension type of that name.
inline std::shared_ptr<arrow::Array> wrap_in_extension(
    const std::string& name, const std::shared_ptr<arrow::Array>& storage) {
  return arrow::ExtensionType::WrapArray(
      std::make_shared<NamedExtensionType>(name, storage->type()), storage);
}

}  // namespace varnel_test
