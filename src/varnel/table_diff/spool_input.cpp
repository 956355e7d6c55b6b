#include "varnel/table_diff/spool_input.hpp"

#include <arrow/c/abi.h>
#include <arrow/type.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_arrow/telva_arrow.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/python_error.hpp"
#include "varnel/table_diff/errors.hpp"
#include "varnel/table_diff/release_guard.hpp"

namespace varnel::table_diff {

using runtime::PyRef;

namespace c_data = telva_arrow::c_data;
namespace intake = telva_arrow::intake;
using telva_arrow::TableDiffError;

namespace {

// An input after its import, before spooling: the schema and where its batches come from, a
// producer's stream or the one batch of the single-batch form.
struct ImportedInput {
  std::shared_ptr<arrow::Schema> schema;
  std::unique_ptr<c_data::CStreamReader> stream;
  std::shared_ptr<arrow::RecordBatch> single;
};

// A producer written in Python may come back from a callback with an exception pending. One that
// is not an Exception (KeyboardInterrupt, SystemExit) is left pending, and true tells the caller
// to stop and let it propagate; an Exception is dropped, since the producer reports failures
// through its return code and error text.
bool interrupt_pending() {
  if (!PyErr_Occurred()) return false;
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Raises the failure of an import as `cls`: ValueError for a stream, TypeError for a single batch
// whose C array or schema cannot be imported. Malformed input carries the message alone, which
// names the column; any other failure Arrow's text.
void raise_import_error(PyObject* cls, const arrow::Status& status) {
  if (c_data::is_malformed_input(status)) {
    runtime::raise_message(cls, status.message());
  } else {
    raise_status(cls, status);
  }
}

// Refuses a column nested deeper than the importers can build, from the raw C schema, before
// anything is built for it. Such a column is refused as too deep here, while reading the inputs;
// one within the importers' reach but past the diff's limit is imported and spooled, so that the
// engine refuses it in its own order of checks (an empty key list first, then the left side's
// columns, then the right side's). A root that is not a struct is no table; its import says so.
bool check_column_depths(const ArrowSchema& root, const c_data::SchemaTree& tree) {
  if (std::string_view(root.format) != "+s" || root.dictionary != nullptr) return true;
  for (std::size_t i = 0; i < tree.child_heights.size(); ++i) {
    if (tree.child_heights[i] > c_data::kMaxImportHeight) {
      const char* name = root.children[i]->name;
      map_table_error(TableDiffError::nesting_too_deep(name != nullptr ? name : "",
                                                       telva_arrow::schema::kMaxTypeDepth));
      return false;
    }
  }
  return true;
}

// A capsule of exactly the interpreter's capsule type holding a pointer under `name`; null with
// the interpreter's or the binding platform's exception otherwise.
void* capsule_pointer(PyObject* value, const char* name) {
  if (!PyCapsule_CheckExact(value)) {
    raise_not_a_capsule(value);
    return nullptr;
  }
  return PyCapsule_GetPointer(value, name);
}

bool import_stream(PyObject* method, ImportedInput& out) {
  PyRef capsule = PyRef::steal(PyObject_CallNoArgs(method));
  if (!capsule) return false;
  auto* stream =
      static_cast<ArrowArrayStream*>(capsule_pointer(capsule.get(), "arrow_array_stream"));
  if (stream == nullptr) return false;
  guard_release(stream);
  auto reader = c_data::CStreamReader::take(stream);
  if (!reader.ok()) {
    raise_status(PyExc_ValueError, reader.status());
    return false;
  }
  capsule.reset();
  auto raw = (*reader)->raw_schema();
  if (interrupt_pending()) return false;
  if (!raw.ok()) {
    raise_status(PyExc_ValueError, raw.status());
    return false;
  }
  auto tree = c_data::inspect_schema(**raw);
  if (!tree.ok()) {
    raise_status(PyExc_ValueError, tree.status());
    return false;
  }
  if (!check_column_depths(**raw, *tree)) return false;
  auto schema = c_data::import_schema(**raw);
  if (!schema.ok()) {
    raise_status(PyExc_ValueError, schema.status());
    return false;
  }
  if (auto names = c_data::check_field_names(**schema); !names.ok()) {
    raise_import_error(PyExc_ValueError, names);
    return false;
  }
  out.schema = std::move(*schema);
  out.stream = std::move(*reader);
  return true;
}

bool import_array_pair(PyObject* method, ImportedInput& out) {
  PyRef pair = PyRef::steal(PyObject_CallNoArgs(method));
  if (!pair) return false;
  if (!PyTuple_Check(pair.get())) {
    PyErr_SetString(PyExc_TypeError, "Expected __arrow_c_array__ to return a tuple.");
    return false;
  }
  PyObject* schema_capsule = PyTuple_GetItem(pair.get(), 0);
  if (schema_capsule == nullptr) return false;
  auto* c_schema = static_cast<ArrowSchema*>(capsule_pointer(schema_capsule, "arrow_schema"));
  if (c_schema == nullptr) return false;
  PyObject* array_capsule = PyTuple_GetItem(pair.get(), 1);
  if (array_capsule == nullptr) return false;
  auto* c_array = static_cast<ArrowArray*>(capsule_pointer(array_capsule, "arrow_array"));
  if (c_array == nullptr) return false;
  guard_release(c_schema);
  guard_release(c_array);

  // The schema is read in place and stays the capsule's to release.
  auto tree = c_data::inspect_schema(*c_schema);
  if (!tree.ok()) {
    raise_status(PyExc_TypeError, tree.status());
    return false;
  }
  if (!check_column_depths(*c_schema, *tree)) return false;
  auto field = c_data::import_field(*c_schema);
  if (!field.ok()) {
    raise_status(PyExc_TypeError, field.status());
    return false;
  }
  const auto& type = (*field)->type();
  if (type->id() != arrow::Type::STRUCT) {
    runtime::raise_message(PyExc_ValueError,
                           "Unexpected data type " + telva_arrow::common::type_display(*type));
    return false;
  }
  auto schema = arrow::schema(type->fields(), (*field)->metadata());
  if (auto names = c_data::check_field_names(*schema); !names.ok()) {
    raise_import_error(PyExc_TypeError, names);
    return false;
  }

  // The array is moved out of its capsule, which then holds a released struct.
  c_data::OwnedArray array;
  *array.get() = *c_array;
  c_array->release = nullptr;
  auto batch = c_data::import_record_batch(array.get(), schema);
  if (!batch.ok()) {
    if (batch.status().message() == c_data::kNullableStructMessage) {
      PyErr_SetString(PyExc_ValueError, c_data::kNullableStructMessage);
    } else {
      raise_import_error(PyExc_TypeError, batch.status());
    }
    return false;
  }
  out.schema = std::move(schema);
  out.single = std::move(*batch);
  return true;
}

// The next batch of the import, null at its end; false with a Python exception set.
bool next_batch(ImportedInput& input, std::shared_ptr<arrow::RecordBatch>& batch) {
  if (!input.stream) {
    batch = std::move(input.single);
    return true;
  }
  auto next = input.stream->next(input.schema);
  if (interrupt_pending()) return false;
  if (!next.ok()) {
    // The producer's own failure: its text, without the engine's read-error prefix.
    raise_import_error(PyExc_ValueError, next.status());
    return false;
  }
  batch = std::move(*next);
  return true;
}

// Feeds every batch of the import to the engine's intake (`telva_arrow/intake/input_intake.hpp`),
// which holds, validates and spools them; the producer's failures and interrupts are the
// interpreter's and are sorted out here. On failure the intake is dropped before the producer's
// stream, so nothing of the input remains.
std::unique_ptr<SpooledInput> spool_batches(ImportedInput input, const IntakeOptions& options) {
  auto intake =
      intake::InputIntake::open(input.schema, options.threads, options.budget, options.earlier);
  if (!intake.ok()) {
    map_table_error(intake.error());
    return nullptr;
  }
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (!next_batch(input, batch)) {
      // A failed write before the producer's failure was met first; an interrupt of the producer
      // stays the error.
      if (PyErr_ExceptionMatches(PyExc_Exception)) {
        const runtime::PythonError producer = runtime::PythonError::fetch();
        if (auto earlier = intake->before_producer_failure(); !earlier.ok()) {
          raise_intake_error(earlier.error());
          return nullptr;
        }
        producer.restore();
      }
      return nullptr;
    }
    if (batch == nullptr) break;
    if (auto added = intake->add(std::move(batch)); !added.ok()) {
      raise_intake_error(added.error());
      return nullptr;
    }
  }
  if (auto ended = intake->end_of_batches(); !ended.ok()) {
    raise_intake_error(ended.error());
    return nullptr;
  }
  // The producer's stream is released before the spool file is finished.
  if (input.stream) input.stream->release();
  input.stream.reset();
  if (interrupt_pending()) return nullptr;
  auto spooled = std::move(*intake).finish();
  if (!spooled.ok()) {
    map_table_error(spooled.error());
    return nullptr;
  }
  return std::move(*spooled);
}

void raise_no_interface(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) return;
  PyErr_Format(PyExc_TypeError,
               "diff_tables input of type '%U' does not implement the Arrow PyCapsule interface; "
               "it must provide __arrow_c_stream__ (a pyarrow Table or RecordBatchReader, a "
               "polars DataFrame, a DuckDB relation) or __arrow_c_array__ (a pyarrow RecordBatch "
               "or StructArray)",
               name.get());
}

}  // namespace

void raise_intake_error(const intake::IntakeError& error) {
  if (error.invalid) {
    runtime::raise_message(PyExc_ValueError, error.error.text());
  } else {
    map_table_error(error.error);
  }
}

std::unique_ptr<SpooledInput> spool_input(PyObject* object, const IntakeOptions& options) {
  ImportedInput imported;
  PyRef method = PyRef::steal(PyObject_GetAttrString(object, "__arrow_c_stream__"));
  if (method) {
    if (!import_stream(method.get(), imported)) return nullptr;
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    method = PyRef::steal(PyObject_GetAttrString(object, "__arrow_c_array__"));
    if (!method) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      raise_no_interface(object);
      return nullptr;
    }
    if (!import_array_pair(method.get(), imported)) return nullptr;
  }
  method.reset();
  return spool_batches(std::move(imported), options);
}

}  // namespace varnel::table_diff
