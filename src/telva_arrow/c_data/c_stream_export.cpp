/*
 * Serves one array through the callbacks of an Arrow C stream. The state lives on the heap behind
 * private_data, where the callbacks find it, and the release callback frees it. A failed export
 * leaves its text in last_error for get_last_error to hand out, while the failing callback itself
 * returns an errno value.
 */
#include "telva_arrow/c_data/c_stream_export.hpp"

#include <arrow/array.h>
#include <arrow/c/bridge.h>
#include <arrow/type.h>

#include <cerrno>
#include <string>
#include <utility>

namespace telva_arrow::c_data {

namespace {

struct SingleArrayStream {
  std::shared_ptr<arrow::Field> field;
  std::shared_ptr<arrow::Array> array;
  bool delivered = false;
  std::string last_error;
};

SingleArrayStream& state(ArrowArrayStream* stream) {
  return *static_cast<SingleArrayStream*>(stream->private_data);
}

// The errno value a consumer reads for each kind of Arrow failure.
int error_code(const arrow::Status& status) {
  if (status.IsInvalid()) return EINVAL;
  if (status.IsOutOfMemory()) return ENOMEM;
  if (status.IsNotImplemented()) return ENOSYS;
  return EIO;
}

int fail(SingleArrayStream& stream, const arrow::Status& status) {
  // Building the text can itself throw, and no exception may cross the C callback boundary; the
  // emptied text then makes get_last_error answer null.
  try {
    stream.last_error = status.ToString();
  } catch (...) {
    stream.last_error.clear();
  }
  return error_code(status);
}

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  SingleArrayStream& self = state(stream);
  const arrow::Status status = arrow::ExportField(*self.field, out);
  return status.ok() ? 0 : fail(self, status);
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
  SingleArrayStream& self = state(stream);
  if (self.delivered) {
    // A null release with code 0 is how the C stream interface marks the end.
    out->release = nullptr;
    return 0;
  }
  const arrow::Status status = arrow::ExportArray(*self.array, out);
  if (!status.ok()) return fail(self, status);
  // Set only after a successful export, so a failed call does not count as delivery and the next
  // one tries the array again.
  self.delivered = true;
  return 0;
}

const char* get_last_error(ArrowArrayStream* stream) {
  const std::string& error = state(stream).last_error;
  return error.empty() ? nullptr : error.c_str();
}

void release(ArrowArrayStream* stream) {
  delete static_cast<SingleArrayStream*>(stream->private_data);
  stream->private_data = nullptr;
  stream->release = nullptr;
}

}  // namespace

void export_single_array_stream(std::shared_ptr<arrow::Field> field,
                                std::shared_ptr<arrow::Array> array, ArrowArrayStream* out) {
  // Allocated before `out` is touched, so a throwing allocation leaves it unchanged.
  auto* self = new SingleArrayStream{std::move(field), std::move(array), false, {}};
  out->get_schema = &get_schema;
  out->get_next = &get_next;
  out->get_last_error = &get_last_error;
  out->release = &release;
  out->private_data = self;
}

}  // namespace telva_arrow::c_data
