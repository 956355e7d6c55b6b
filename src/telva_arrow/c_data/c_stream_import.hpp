// A reader over an Arrow C stream (struct ArrowArrayStream) handed over by another library.
//
// Arrow C++'s stream importer imports the stream's schema and arrays with its own importers and
// so refuses anything nested more than 63 levels deep; this reader uses the importers of
// c_schema_import.hpp and c_array_import.hpp instead. The schema is handed to the caller raw
// first, so that it can be measured before it is imported.
#pragma once

#include <arrow/c/abi.h>
#include <arrow/record_batch.h>
#include <arrow/result.h>
#include <arrow/status.h>

#include <memory>

#include "telva_arrow/c_data/c_schema_import.hpp"

namespace telva_arrow::c_data {

class CStreamReader {
 public:
  // Takes the stream over (the source struct is left released); a released stream fails with
  // Invalid "Cannot import released Arrow Stream".
  static arrow::Result<std::unique_ptr<CStreamReader>> take(ArrowArrayStream* stream);

  CStreamReader(const CStreamReader&) = delete;
  CStreamReader& operator=(const CStreamReader&) = delete;
  ~CStreamReader();

  // The stream's schema as the producer gives it (get_schema). A stream without that callback
  // fails with Invalid; so does next() without get_next.
  arrow::Result<OwnedSchema> raw_schema();

  // The next batch, imported against `schema` (which the caller imported from raw_schema), or
  // null at the end, after which the end is reported again. A failure the producer reports is an
  // error whose text is the producer's message.
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> next(
      const std::shared_ptr<arrow::Schema>& schema);

  // Releases the producer's stream now rather than at destruction.
  void release() noexcept;

 private:
  CStreamReader() = default;
  arrow::Status producer_error(int code);

  ArrowArrayStream stream_{};
  bool ended_ = false;
};

}  // namespace telva_arrow::c_data
