#include "varnel/table_diff/arrow_table.hpp"

#include <arrow/array.h>
#include <arrow/array/data.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/compute/cast.h>
#include <arrow/type.h>

#include <new>
#include <utility>
#include <vector>

#include "telva_arrow/telva_arrow.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/type_once.hpp"
#include "varnel/table_diff/docstrings.hpp"
#include "varnel/table_diff/errors.hpp"

namespace varnel::table_diff {

using runtime::PyRef;
using runtime::type_once;

namespace {

namespace c_data = telva_arrow::c_data;

constexpr const char* kInvalidRequest =
    "the requested_schema passed to __arrow_c_stream__ is not a valid Arrow C schema";

constexpr const char* kPyarrowMissing =
    "pyarrow is required for to_pyarrow(); install it with 'pip install varnel[arrow]'. Consuming "
    "this result with polars needs no pyarrow at all; pandas needs pyarrow too, for its own "
    "reasons.";

struct ArrowTableObject {
  PyObject_HEAD
      // Never changed after creation: the batch is shared, read-only, by every export.
      std::shared_ptr<arrow::RecordBatch>
          batch;
};

ArrowTableObject* as_table(PyObject* self) {
  return reinterpret_cast<ArrowTableObject*>(self);
}

// The field that describes an exported stream: a struct of the batch's fields, not nullable,
// unnamed, carrying the schema's metadata.
std::shared_ptr<arrow::Field> stream_field(const arrow::RecordBatch& batch) {
  return arrow::field("", arrow::struct_(batch.schema()->fields()), false,
                      batch.schema()->metadata());
}

// One struct array over the batch's columns, without nulls (also for a batch without columns,
// whose row count no child could carry).
std::shared_ptr<arrow::Array> struct_array(const arrow::RecordBatch& batch,
                                           const std::shared_ptr<arrow::DataType>& type) {
  std::vector<std::shared_ptr<arrow::ArrayData>> children;
  children.reserve(static_cast<std::size_t>(batch.num_columns()));
  for (const auto& column : batch.columns()) children.push_back(column->data());
  return arrow::MakeArray(
      arrow::ArrayData::Make(type, batch.num_rows(), {nullptr}, std::move(children), 0, 0));
}

void release_stream_capsule(PyObject* capsule) {
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  // A consumer that took the stream left it released; one dropped unread is released here.
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

void release_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema == nullptr) {
    PyErr_Clear();
    return;
  }
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

PyObject* stream_capsule(std::shared_ptr<arrow::Field> field, std::shared_ptr<arrow::Array> array) {
  auto stream = std::make_unique<ArrowArrayStream>();
  c_data::export_single_array_stream(std::move(field), std::move(array), stream.get());
  PyObject* capsule = PyCapsule_New(stream.get(), "arrow_array_stream", release_stream_capsule);
  if (capsule == nullptr) {
    stream->release(stream.get());
    return nullptr;
  }
  stream.release();
  return capsule;
}

// Replaces the stream's field and array by the requested ones when the table can be cast to the
// requested type; a request it cannot be cast to is ignored. False with a Python error set.
bool honour_request(const ArrowSchema& requested, std::shared_ptr<arrow::Field>& field,
                    std::shared_ptr<arrow::Array>& array) {
  // A malformed tree (null formats or children, shared nodes, cycles) would take Arrow's importer
  // into undefined behaviour; it is refused before anything imports it. A released struct is
  // left to the import, which reports it.
  if (requested.release != nullptr) {
    auto tree = c_data::inspect_schema(requested);
    if (!tree.ok()) {
      PyErr_SetString(PyExc_ValueError, kInvalidRequest);
      return false;
    }
    // The table's columns are at most 128 levels deep, and no cast nests a type much deeper: a
    // request beyond what can be imported cannot be a cast target.
    if (tree->height > c_data::kMaxImportHeight) return true;
  }
  auto imported = c_data::import_field(requested);
  if (!imported.ok()) {
    raise_status(PyExc_Exception, imported.status());
    return false;
  }
  // The request is only read: the capsule keeps it, and its metadata gives way to the table's.
  auto target = field->metadata() != nullptr ? (*imported)->WithMetadata(field->metadata())
                                             : (*imported)->RemoveMetadata();
  if (!arrow::compute::CanCast(*field->type(), *target->type())) return true;
  if (auto initialized = telva_arrow::common::ensure_compute_initialized(); !initialized.ok()) {
    raise_arrow_failure(PyExc_Exception, initialized.error());
    return false;
  }
  // Arrow C++'s CanCast looks at the type ids only (any struct "can" become any struct), so the
  // cast is tried on the data now; a cast that fails leaves the request unanswered, as a type the
  // table cannot be cast to does.
  auto cast = arrow::compute::Cast(*array, target->type(), arrow::compute::CastOptions::Safe(),
                                   telva_arrow::common::serial_exec_context());
  if (!cast.ok()) return true;
  field = std::move(target);
  array = std::move(*cast);
  return true;
}

PyObject* export_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"requested_schema", nullptr};
  PyObject* requested = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                   const_cast<char**>(keywords), &requested)) {
    return nullptr;
  }
  if (requested == Py_None) requested = nullptr;
  if (requested != nullptr && !PyCapsule_CheckExact(requested)) {
    raise_not_a_capsule(requested);
    runtime::note_argument("requested_schema");
    return nullptr;
  }
  const arrow::RecordBatch& batch = *as_table(self)->batch;
  std::shared_ptr<arrow::Field> field = stream_field(batch);
  std::shared_ptr<arrow::Array> array = struct_array(batch, field->type());
  try {
    if (requested != nullptr) {
      auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(requested, "arrow_schema"));
      if (schema == nullptr) return nullptr;
      if (!honour_request(*schema, field, array)) return nullptr;
    }
    return stream_capsule(std::move(field), std::move(array));
  } catch (...) {
    // Whatever broke while the request was handled, nothing half-built is handed out.
    PyErr_SetString(PyExc_ValueError, kInvalidRequest);
    return nullptr;
  }
}

PyObject* arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  VARNEL_GUARD_BOUNDARY({ return export_stream(self, args, kwargs); }, return nullptr)
}

PyObject* export_schema(PyObject* self) {
  auto schema = std::make_unique<ArrowSchema>();
  if (auto status = arrow::ExportSchema(*as_table(self)->batch->schema(), schema.get());
      !status.ok()) {
    raise_status(PyExc_Exception, status);
    return nullptr;
  }
  PyObject* capsule = PyCapsule_New(schema.get(), "arrow_schema", release_schema_capsule);
  if (capsule == nullptr) {
    schema->release(schema.get());
    return nullptr;
  }
  schema.release();
  return capsule;
}

PyObject* arrow_c_schema(PyObject* self, PyObject*) {
  VARNEL_GUARD_BOUNDARY({ return export_schema(self); }, return nullptr)
}

// pyarrow is a dependency of this build, but a process may still fail to import it; only a missing
// module becomes the ImportError that says what to do, chained to the original error.
PyObject* to_pyarrow(PyObject* self, PyObject*) {
  PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return nullptr;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    PyRef cause = PyRef::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyRef message = PyRef::steal(PyUnicode_FromString(kPyarrowMissing));
    if (!message) return nullptr;
    PyRef error =
        PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_ImportError, message.get(), nullptr));
    if (!error) return nullptr;
    if (cause) {
      PyException_SetContext(error.get(), PyRef(cause).release());
      PyException_SetCause(error.get(), cause.release());
    }
    PyErr_SetObject(PyExc_ImportError, error.get());
    return nullptr;
  }
  PyRef table = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "table"));
  if (!table) return nullptr;
  return PyObject_CallFunctionObjArgs(table.get(), self, nullptr);
}

Py_ssize_t table_length(PyObject* self) {
  return static_cast<Py_ssize_t>(as_table(self)->batch->num_rows());
}

PyObject* table_repr(PyObject* self) {
  const arrow::RecordBatch& batch = *as_table(self)->batch;
  return PyUnicode_FromFormat("ArrowTable(%lld rows x %d columns)",
                              static_cast<long long>(batch.num_rows()), batch.num_columns());
}

void table_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_table(self)->batch.~shared_ptr();
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

PyMethodDef methods[] = {
    {"__arrow_c_stream__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS, docstrings::kArrowCStream},
    {"__arrow_c_schema__", arrow_c_schema, METH_NOARGS, docstrings::kArrowCSchema},
    {"to_pyarrow", to_pyarrow, METH_NOARGS, docstrings::kToPyarrow},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(docstrings::kArrowTable)},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_methods, methods},
    {Py_mp_length, reinterpret_cast<void*>(table_length)},
    {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
    {0, nullptr},
};

// Instances are made only by the table diff's result; the class itself is frozen.
PyType_Spec spec = {
    "varnel.ArrowTable", sizeof(ArrowTableObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};

PyObject* type_cell = nullptr;

}  // namespace

PyObject* arrow_table_type() noexcept {
  return type_once(type_cell, spec);
}

PyObject* new_arrow_table(std::shared_ptr<arrow::RecordBatch> batch) noexcept {
  auto* type = reinterpret_cast<PyTypeObject*>(arrow_table_type());
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_table(self)->batch) std::shared_ptr<arrow::RecordBatch>(std::move(batch));
  return self;
}

}  // namespace varnel::table_diff
