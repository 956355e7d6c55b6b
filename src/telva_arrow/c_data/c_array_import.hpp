// Zero-copy import of Arrow C data interface arrays (struct ArrowArray) of any depth the diff
// accepts.
//
// Arrow C++'s array importer refuses trees more than 63 levels deep, like its schema importer
// (c_schema_import.hpp). Here subtrees whose type is at most `kArrowImportHeight` levels high go
// to Arrow's importer whole, and the nested nodes above them are built as ArrayData over the
// producer's buffers. Either way no data is copied: every buffer keeps the producer's root struct
// alive, and the root's release callback runs exactly once, when the last buffer is gone (Arrow's
// importer is handed copies of child structs whose release only drops that shared ownership).
//
// The C data interface carries no buffer sizes; they follow from the type, the length and the
// offset, as in Arrow's importer. What the buffers hold is not checked here: an imported batch must
// be validated in full before anything reads its values (batch_validation.hpp).
#pragma once

#include <arrow/c/abi.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "telva_arrow/c_data/c_schema_import.hpp"

namespace telva_arrow::c_data {

// The message of the refusal of a struct array with null rows as a record batch: a record batch
// has no row validity, so those rows would silently come back as values.
inline constexpr const char* kNullableStructMessage =
    "Cannot convert nullable StructArray to RecordBatch";

// Imports `array`, a struct array whose children are the schema's columns, as a record batch.
// The struct's offset and length slice the columns. A struct array with null rows fails with
// Invalid kNullableStructMessage. The struct is taken over (left released) on success and on
// failure. Buffers that are not aligned for their type are copied into aligned memory.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> import_record_batch(
    ArrowArray* array, const std::shared_ptr<arrow::Schema>& schema);

// Owns a C array that was handed to us and releases it exactly once unless it was moved on.
class OwnedArray {
 public:
  OwnedArray() noexcept;
  OwnedArray(OwnedArray&& other) noexcept;
  OwnedArray& operator=(OwnedArray&&) = delete;
  OwnedArray(const OwnedArray&) = delete;
  ~OwnedArray();

  ArrowArray* get() noexcept { return &array_; }
  bool released() const noexcept { return array_.release == nullptr; }

 private:
  ArrowArray array_;
};

}  // namespace telva_arrow::c_data
