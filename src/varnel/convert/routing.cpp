// Routing of objects that are none of the builtin kinds: shared class attributes and cycles become
// tokens, values of types that are not diffed are refused, and everything else is captured by its
// attributes.
#include <algorithm>
#include <string>

#include "varnel/convert/capture.hpp"
#include "varnel/convert/py_objects.hpp"
#include "varnel/convert/quiet_types.hpp"
#include "varnel/convert/routing.hpp"
#include "varnel/runtime/errors.hpp"

namespace varnel::convert {

using runtime::PyRef;
using runtime::PythonError;

namespace value = telva_core::value;
using telva_core::SharedText;
using value::Value;

namespace {

// ---------------------------------------------------------------------------------------------
// Tests of refused types

// isinstance(object, module.name): 1, 0, or -1 with the error set.
int is_instance_of(PyObject* object, const char* module, const char* name) {
  PyRef imported = PyRef::steal(PyImport_ImportModule(module));
  if (!imported) return -1;
  PyRef type = PyRef::steal(PyObject_GetAttrString(imported.get(), name));
  if (!type) return -1;
  return PyObject_IsInstance(object, type.get());
}

int is_ipaddress(PyObject* object) {
  for (const char* name : {"IPv4Address", "IPv6Address", "IPv4Network", "IPv6Network",
                           "IPv4Interface", "IPv6Interface"}) {
    int found = is_instance_of(object, "ipaddress", name);
    if (found != 0) return found;
  }
  return 0;
}

// Whether the object is an instance of module.name, when that module is already loaded; nothing
// is imported, so numpy and pydantic cost nothing when they are not in use.
int is_loaded_instance(PyObject* object, const char* module, const char* name) {
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  PyRef modules = PyRef::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return -1;
  if (!PyDict_Check(modules.get())) {
    PyErr_SetString(PyExc_TypeError, "sys.modules is not a dict");
    return -1;
  }
  PyObject* loaded = PyDict_GetItemString(modules.get(), module);
  if (loaded == nullptr) return 0;
  PyRef held_module = PyRef::borrow(loaded);
  PyRef type = PyRef::steal(PyObject_GetAttrString(held_module.get(), name));
  if (!type) return -1;
  return PyObject_IsInstance(object, type.get());
}

// 1 when the object is of a type that is not diffed, 0 when it is not, -1 on error.
int is_refused(PyObject* object) {
  if (PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_TYPE_SUBCLASS) return 1;
  int found = is_instance_of(object, "types", "ModuleType");
  if (found != 0) return found;
  if (PyObject_TypeCheck(object, &PyComplex_Type)) return 1;
  if ((found = is_instance_of(object, "decimal", "Decimal")) != 0) return found;
  if ((found = is_instance_of(object, "fractions", "Fraction")) != 0) return found;
  if ((found = is_instance_of(object, "uuid", "UUID")) != 0) return found;
  if ((found = is_ipaddress(object)) != 0) return found;
  if ((found = is_loaded_instance(object, "numpy", "generic")) != 0) return found;
  if ((found = is_loaded_instance(object, "pydantic.main", "BaseModel")) != 0) return found;
  return is_instance_of(object, "collections.abc", "Iterable");
}

// Whether a members dict has a key that names a public attribute.
bool has_public_member(PyObject* members) {
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* val = nullptr;
  while (PyDict_Next(members, &position, &key, &val)) {
    if (!PyUnicode_Check(key)) continue;
    if (PyUnicode_AsUTF8AndSize(key, nullptr) == nullptr) {
      PyErr_Clear();
      continue;
    }
    if (!is_dunder(key)) return true;
  }
  return false;
}

Value opaque(PyObject* object, Held& held) {
  held.keep_alive(object);
  held.note_tokens();
  value::Builder builder;
  return builder.opaque(class_name(object), SharedText(identity_text(object)));
}

PyClass py_class(PyObject* object, std::size_t item_length, std::size_t rough_length_base,
                 std::size_t type_change_base, Held& held) {
  PyTypeObject* type = Py_TYPE(object);
  held.keep_alive(reinterpret_cast<PyObject*>(type));
  PyClass record;
  record.display_name = class_name(object);
  record.identity = SharedText(identity_text(type));
  record.item_length = item_length;
  record.rough_length_base = rough_length_base;
  record.type_change_base = type_change_base;
  record.address = reinterpret_cast<std::uintptr_t>(object);
  return record;
}

ConvertStep start_mapping(PyRef dict, PyClass record, MappingKind kind) {
  ConvertStep step;
  step.kind = ConvertStep::Kind::StartMapping;
  step.source = std::move(dict);
  step.py_class = std::move(record);
  step.mapping_kind = kind;
  return step;
}

// The raw instance dict of an object whose attributes could not be read, without dunder keys.
// Only errors that are not Exceptions are reported (null with the error set).
PyRef raw_instance_dict(PyObject* object) {
  PyRef raw = PyRef::steal(PyDict_New());
  if (!raw) return raw;
  PyRef dict = PyRef::steal(PyObject_GetAttrString(object, "__dict__"));
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return PyRef();
    PyErr_Clear();
    return raw;
  }
  if (!PyDict_Check(dict.get())) return raw;
  // Read from the dict's storage into a private snapshot: storing below may run Python code
  // (hashes of non-str keys) that changes the instance dict.
  std::vector<PyRef> items;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* val = nullptr;
  while (PyDict_Next(dict.get(), &position, &key, &val)) {
    items.push_back(PyRef::borrow(key));
    items.push_back(PyRef::borrow(val));
  }
  for (std::size_t i = 0; i < items.size(); i += 2) {
    // Only a name that reads as text is a dunder name; one holding a lone surrogate is kept.
    PyObject* name = items[i].get();
    if (is_dunder(name)) {
      if (PyUnicode_AsUTF8AndSize(name, nullptr) != nullptr) continue;
      PyErr_Clear();
    }
    if (PyDict_SetItem(raw.get(), name, items[i + 1].get()) < 0) return PyRef();
  }
  return raw;
}

std::optional<ConvertStep> capture(PyObject* object, Strategy strategy, PyObject* extra,
                                   const PathView& path, Held& held) {
  std::optional<Capture> captured = object_attributes(object, strategy, extra, path, held);
  auto address = reinterpret_cast<std::uintptr_t>(object);
  if (captured) {
    if (!captured->class_attribute_names.empty()) held.note_tokens();
    PyClass record = py_class(object, captured->item_length, captured->rough_length_base,
                              captured->type_change_base, held);
    record.class_attribute_names = std::move(captured->class_attribute_names);
    held.keep_alive(object);
    return start_mapping(std::move(captured->attributes), std::move(record), MappingKind::Custom);
  }
  PythonError error = PythonError::fetch();
  if (!error.is_exception()) {
    error.restore();
    return std::nullopt;
  }
  held.record_failure(identity_text(object), std::move(error));
  held.keep_alive(object);
  PyRef raw = raw_instance_dict(object);
  if (!raw) return std::nullopt;
  PyClass record = py_class(object, 0, 0, 1, held);
  record.address = address;
  return start_mapping(std::move(raw), std::move(record), MappingKind::Failed);
}

}  // namespace

std::optional<ConvertStep> classify_other(PyObject* object, const PathView& path, std::size_t depth,
                                          value::Interner& /*interner*/, Held& held) {
  PyTypeObject* wrapper_type = class_attribute_type();
  if (wrapper_type == nullptr) return std::nullopt;
  if (PyObject_TypeCheck(object, wrapper_type)) {
    PyObject* wrapped = class_attribute_value(object);
    held.add_token(wrapped);
    return ConvertStep::finished(opaque(wrapped, held));
  }
  if (held.is_ancestor(reinterpret_cast<std::uintptr_t>(object))) {
    held.add_cycle_token(object);
    value::Object token =
        std::move(value::Object())
            .into_class(value::ClassKind::Cycle, class_name(object),
                        SharedText(identity_text(object)), 0, 0, 1, {}, std::nullopt);
    return ConvertStep::finished(Value::object(std::move(token)));
  }
  // From here on the object's own type is read, and a class may run Python code for that.
  const int runs = type_may_run_code(Py_TYPE(object), held);
  if (runs != 0) {
    // What could not be read only makes the answer "it may".
    if (runs < 0) PyErr_Clear();
    held.note_code_ran();
  }
  int refused = is_refused(object);
  if (refused < 0) return std::nullopt;
  if (refused == 0) {
    int is_enum = is_instance_of(object, "enum", "Enum");
    if (is_enum < 0) return std::nullopt;
    if (is_enum) return capture(object, Strategy::EnumMember, nullptr, path, held);
    PyRef names = PyRef::steal(PyObject_Dir(object));
    if (!names) return std::nullopt;
    PyRef dict_name = PyRef::steal(PyUnicode_FromString("__dict__"));
    if (!dict_name) return std::nullopt;
    int found = PySequence_Contains(names.get(), dict_name.get());
    if (found < 0) return std::nullopt;
    if (found) return capture(object, Strategy::InstanceDict, names.get(), path, held);
    PyRef slots_name = PyRef::steal(PyUnicode_FromString("__slots__"));
    if (!slots_name) return std::nullopt;
    found = PySequence_Contains(names.get(), slots_name.get());
    if (found < 0) return std::nullopt;
    if (found) return capture(object, Strategy::Slots, nullptr, path, held);
    PyRef members = getmembers_noncallable(object, names.get());
    if (!members) return std::nullopt;
    if (has_public_member(members.get())) {
      return capture(object, Strategy::Members, members.get(), path, held);
    }
  }
  if (depth > 0) return ConvertStep::finished(opaque(object, held));
  set_unsupported_type_error(type_name(Py_TYPE(object)), path);
  return std::nullopt;
}

}  // namespace varnel::convert
