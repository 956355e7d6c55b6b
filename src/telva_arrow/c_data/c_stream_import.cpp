/*
 * Reads a producer's Arrow C stream through its raw callbacks. take moves the struct into a
 * reader, raw_schema fetches the schema without importing it, and next pulls arrays and imports
 * them against the schema the caller passes in. Both fetches check the stream and its callback
 * first and turn an error code into an Arrow status.
 */
#include "telva_arrow/c_data/c_stream_import.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "telva_arrow/c_data/c_array_import.hpp"

namespace telva_arrow::c_data {

arrow::Result<std::unique_ptr<CStreamReader>> CStreamReader::take(ArrowArrayStream* stream) {
  if (stream->release == nullptr) {
    return arrow::Status::Invalid("Cannot import released Arrow Stream");
  }
  std::unique_ptr<CStreamReader> reader(new CStreamReader());
  reader->stream_ = *stream;
  // A null release marks the source as moved from, which leaves the copy as the one that calls the
  // producer's release.
  stream->release = nullptr;
  return reader;
}

CStreamReader::~CStreamReader() {
  release();
}

void CStreamReader::release() noexcept {
  // The C interface has the producer's callback null `release`, so a later call, the destructor's
  // included, does nothing.
  if (stream_.release != nullptr) stream_.release(&stream_);
}

// The producer's error code names the kind of failure as an errno value, and get_last_error, when
// it answers, says what went wrong.
arrow::Status CStreamReader::producer_error(int code) {
  const char* message = stream_.release != nullptr && stream_.get_last_error != nullptr
                            ? stream_.get_last_error(&stream_)
                            : nullptr;
  // The message belongs to the producer and may not outlive the next call on the stream, so it is
  // copied.
  std::string text = message != nullptr
                         ? std::string(message)
                         : "the producer's stream failed with error " + std::to_string(code) +
                               " (" + std::system_category().message(code) + ")";
  // These kinds mirror error_code in c_stream_export.cpp, so such a failure keeps its kind across
  // a stream.
  switch (code) {
    case EINVAL:
      return arrow::Status::Invalid(std::move(text));
    case ENOMEM:
      return arrow::Status::OutOfMemory(std::move(text));
    case ENOSYS:
      return arrow::Status::NotImplemented(std::move(text));
    default:
      return arrow::Status::IOError(std::move(text));
  }
}

arrow::Result<OwnedSchema> CStreamReader::raw_schema() {
  if (stream_.release == nullptr) return arrow::Status::Invalid("the Arrow C stream is released");
  if (stream_.get_schema == nullptr) {
    return arrow::Status::Invalid("the Arrow C stream has no get_schema callback");
  }
  OwnedSchema schema;
  const int code = stream_.get_schema(&stream_, schema.get());
  if (code != 0) return producer_error(code);
  if (schema.released()) {
    return arrow::Status::Invalid("the Arrow C stream's get_schema returned a released schema");
  }
  return schema;
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> CStreamReader::next(
    const std::shared_ptr<arrow::Schema>& schema) {
  // Tested before the release check, so a reader released after its end still reports the end, not
  // an error.
  if (ended_) return nullptr;
  if (stream_.release == nullptr) return arrow::Status::Invalid("the Arrow C stream is released");
  if (stream_.get_next == nullptr) {
    return arrow::Status::Invalid("the Arrow C stream has no get_next callback");
  }
  OwnedArray array;
  const int code = stream_.get_next(&stream_, array.get());
  if (code != 0) return producer_error(code);
  if (array.released()) {
    // Remembered so that the producer is not asked again after its end.
    ended_ = true;
    return nullptr;
  }
  return import_record_batch(array.get(), schema);
}

}  // namespace telva_arrow::c_data
