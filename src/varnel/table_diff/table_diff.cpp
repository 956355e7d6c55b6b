/*
 * Exposes one finished diff to Python as an object whose counts, JSON text and tables are all read
 * from the DiffResult stored inside it. new_table_diff creates the type on first use, allocates an
 * instance and moves the result in; from then on the methods and getters only read it through
 * result_of, and table_diff_dealloc destroys it. A container that cannot be filled completely is
 * dropped, and the call returns null with the exception pending.
 */
#include "varnel/table_diff/table_diff.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/type_once.hpp"
#include "varnel/table_diff/arrow_table.hpp"
#include "varnel/table_diff/docstrings.hpp"
#include "varnel/table_diff/errors.hpp"

namespace varnel::table_diff {

using runtime::PyRef;
using runtime::type_once;

namespace {

// The object header comes first so that a PyObject pointer and a TableDiffObject pointer can be
// cast to each other. The interpreter runs no C++ constructors or destructors, so `result` is
// constructed in new_table_diff and destroyed in table_diff_dealloc.
struct TableDiffObject {
  PyObject_HEAD
      // Never changed after creation, so methods may run on several threads at once.
      DiffResult result;
};

const DiffResult& result_of(PyObject* self) {
  return reinterpret_cast<TableDiffObject*>(self)->result;
}

// Inserts `value` (a new reference, or null when making it failed) under `key`.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  // A null value stops here before the dict is touched. The dict takes a reference of its own, and
  // `value` drops the caller's on return.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The unsigned conversion keeps counts above 2^63 - 1 positive.
PyRef count(std::uint64_t value) {
  return PyRef::steal(PyLong_FromUnsignedLongLong(value));
}

// An absent text gives None while an empty one gives "". Bytes that are not valid UTF-8 become
// U+FFFD instead of raising, so one odd name does not fail the whole call.
PyRef optional_text(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace"));
}

// The first test asks whether the flag is present, not whether it is true: a present false gives
// False, an absent flag None.
PyRef optional_bool(const std::optional<bool>& flag) {
  if (!flag) return PyRef::borrow(Py_None);
  return PyRef::borrow(*flag ? Py_True : Py_False);
}

PyObject* summary(PyObject* self, PyObject*) {
  const auto& diff = result_of(self).diff;
  const auto columns = diff.schema_change_counts();
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Each count is converted only when the chain reaches it, so the first failure stops the rest
  // and no further Python call runs with an exception pending.
  const bool filled =
      set_item(dict.get(), "columns_added", count(columns.columns_added)) &&
      set_item(dict.get(), "columns_removed", count(columns.columns_removed)) &&
      set_item(dict.get(), "columns_type_changed", count(columns.columns_type_changed)) &&
      set_item(dict.get(), "rows_added", count(diff.rows_added)) &&
      set_item(dict.get(), "rows_removed", count(diff.rows_removed)) &&
      set_item(dict.get(), "rows_changed", count(diff.rows_changed)) &&
      set_item(dict.get(), "duplicate_keys", count(diff.duplicate_keys)) &&
      set_item(dict.get(), "null_keys", count(diff.null_keys)) &&
      set_item(dict.get(), "cells_changed", count(diff.cells_changed));
  return filled ? dict.release() : nullptr;
}

// The engine can fail to produce the document, which raises through map_table_error. The text is
// decoded strictly, so invalid UTF-8 raises here, unlike the column names in schema_changes.
PyObject* to_json(PyObject* self, PyObject*) {
  VARNEL_GUARD_BOUNDARY(
      {
        auto text = result_of(self).diff.to_json();
        if (!text.ok()) {
          map_table_error(text.error());
          return nullptr;
        }
        return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
      },
      return nullptr)
}

PyObject* schema_changes(PyObject* self, void*) {
  const auto& changes = result_of(self).diff.schema_changes;
  // The slots stay null until the loop fills them, so the list must not reach Python code before
  // the loop ends. Dropping it half filled on an early return is fine, as list deallocation skips
  // null slots.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(changes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& change = changes[i];
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::string_view kind = telva_arrow::schema::change_kind_text(change.change);
    const bool filled =
        set_item(
            dict.get(), "column",
            PyRef::steal(PyUnicode_DecodeUTF8(
                change.column.data(), static_cast<Py_ssize_t>(change.column.size()), "replace"))) &&
        set_item(dict.get(), "change",
                 PyRef::steal(PyUnicode_FromStringAndSize(kind.data(),
                                                          static_cast<Py_ssize_t>(kind.size())))) &&
        set_item(dict.get(), "left_type", optional_text(change.left_type)) &&
        set_item(dict.get(), "right_type", optional_text(change.right_type)) &&
        set_item(dict.get(), "left_nullable", optional_bool(change.left_nullable)) &&
        set_item(dict.get(), "right_nullable", optional_bool(change.right_nullable));
    if (!filled) return nullptr;
    // PyList_SetItem takes over the reference even when it fails, hence release() and not get():
    // the dict would otherwise be dropped twice.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release()) < 0) return nullptr;
  }
  return list.release();
}

// Uses the batch stored beside the diff instead of converting the change list again as
// schema_changes does.
PyObject* schema_arrow(PyObject* self, void*) {
  return new_arrow_table(result_of(self).schema_batch);
}

// Members of `row_diff` are the tables themselves; the counts of the same names that summary
// reports sit directly on `diff`. The three methods below follow the same split.
PyObject* rows_added(PyObject* self, PyObject*) {
  return new_arrow_table(result_of(self).diff.row_diff.rows_added);
}

PyObject* rows_removed(PyObject* self, PyObject*) {
  return new_arrow_table(result_of(self).diff.row_diff.rows_removed);
}

PyObject* cells_changed(PyObject* self, PyObject*) {
  return new_arrow_table(result_of(self).diff.row_diff.cells_changed);
}

PyObject* duplicate_keys(PyObject* self, PyObject*) {
  return new_arrow_table(result_of(self).diff.row_diff.duplicate_keys);
}

PyObject* table_diff_repr(PyObject* self) {
  const auto& diff = result_of(self).diff;
  const auto columns = diff.schema_change_counts();
  using ull = unsigned long long;
  // %llu reads an unsigned long long from the variable arguments, and std::uint64_t may be a
  // different type, hence the casts. Null keys and changed cells are left out here and appear only
  // in summary.
  return PyUnicode_FromFormat(
      "TableDiff(columns_added=%llu, columns_removed=%llu, columns_type_changed=%llu, "
      "rows_added=%llu, rows_removed=%llu, rows_changed=%llu, duplicate_keys=%llu)",
      static_cast<ull>(columns.columns_added), static_cast<ull>(columns.columns_removed),
      static_cast<ull>(columns.columns_type_changed), static_cast<ull>(diff.rows_added),
      static_cast<ull>(diff.rows_removed), static_cast<ull>(diff.rows_changed),
      static_cast<ull>(diff.duplicate_keys));
}

// The order matters: the type is read while `self` still exists, the C++ members are destroyed
// before their memory is freed, and the type's reference, which each instance of a heap type
// holds, is dropped last.
void table_diff_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<TableDiffObject*>(self)->result.~DiffResult();
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

// The null setters make both attributes read-only: assigning to one raises AttributeError.
PyGetSetDef properties[] = {
    {"schema", schema_changes, nullptr, docstrings::kSchema, nullptr},
    {"schema_arrow", schema_arrow, nullptr, docstrings::kSchemaArrow, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"summary", summary, METH_NOARGS, docstrings::kSummary},
    {"to_json", to_json, METH_NOARGS, docstrings::kToJson},
    {"rows_added", rows_added, METH_NOARGS, docstrings::kRowsAdded},
    {"rows_removed", rows_removed, METH_NOARGS, docstrings::kRowsRemoved},
    {"cells_changed", cells_changed, METH_NOARGS, docstrings::kCellsChanged},
    {"duplicate_keys", duplicate_keys, METH_NOARGS, docstrings::kDuplicateKeys},
    {nullptr, nullptr, 0, nullptr},
};

// No allocation or free slot is given, so the type inherits both, and those are what
// new_table_diff and table_diff_dealloc look up.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(docstrings::kTableDiff)},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_diff_dealloc)},
    {Py_tp_getset, properties},
    {Py_tp_methods, methods},
    {Py_tp_repr, reinterpret_cast<void*>(table_diff_repr)},
    {0, nullptr},
};

// Instances are made only by diff_tables; the class itself is frozen.
PyType_Spec spec = {
    "varnel.TableDiff", sizeof(TableDiffObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};

PyObject* type_cell = nullptr;

}  // namespace

PyObject* table_diff_type() noexcept {
  return type_once(type_cell, spec);
}

PyObject* new_table_diff(DiffResult result) noexcept {
  auto* type = reinterpret_cast<PyTypeObject*>(table_diff_type());
  if (type == nullptr) return nullptr;
  // The allocator also takes the reference to the type that table_diff_dealloc gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  // The allocated memory holds no live DiffResult yet, so it is constructed in place; assigning
  // would treat raw bytes as an object. Nothing returns between the allocation and this line, so
  // table_diff_dealloc does not meet an unconstructed result.
  new (&reinterpret_cast<TableDiffObject*>(self)->result) DiffResult(std::move(result));
  return self;
}

}  // namespace varnel::table_diff
