/*
 * Decides whether reading an object's attributes stays within the interpreter's own C code, by
 * inspecting types rather than trying the reads. A type is answered from `held` when known;
 * otherwise its metaclass and attribute lookup are tested first, then the classes along its
 * __mro__, entry by entry. Answers are 1 for "may run code", 0 for "quiet" and -1 with the Python
 * error set, and a shape the walk does not expect counts as 1. The UTC offset check stands apart
 * and looks only at the tzinfo.
 */
#include "varnel/convert/quiet_types.hpp"

#include <optional>

#include "varnel/convert/py_objects.hpp"
#include "varnel/runtime/py_ref.hpp"

namespace varnel::convert {

using runtime::PyRef;

namespace {

// The descriptor types whose binding is the interpreter's own C code. Looked up once per process
// and never released; the interpreter lock serialises the filling.
struct QuietDescriptors {
  PyObject* function = nullptr;
  PyObject* static_method = nullptr;
  PyObject* class_method = nullptr;
  PyObject* getset = nullptr;
  PyObject* member = nullptr;
};

PyObject* attribute_of(const char* module, const char* name) {
  PyRef imported = PyRef::steal(PyImport_ImportModule(module));
  if (!imported) return nullptr;
  return PyObject_GetAttrString(imported.get(), name);
}

const QuietDescriptors* quiet_descriptors() {
  static QuietDescriptors kinds;
  static bool filled = false;
  if (filled) return &kinds;
  QuietDescriptors found;
  found.function = attribute_of("types", "FunctionType");
  found.static_method = attribute_of("builtins", "staticmethod");
  found.class_method = attribute_of("builtins", "classmethod");
  found.getset = attribute_of("types", "GetSetDescriptorType");
  found.member = attribute_of("types", "MemberDescriptorType");
  if (found.function == nullptr || found.static_method == nullptr ||
      found.class_method == nullptr || found.getset == nullptr || found.member == nullptr) {
    // Releases what was found, so a later call can start over from nothing; the error stays set
    // for the caller.
    for (PyObject* o :
         {found.function, found.static_method, found.class_method, found.getset, found.member}) {
      Py_XDECREF(o);
    }
    return nullptr;
  }
  kinds = found;
  filled = true;
  return &kinds;
}

// Compares exact types, so a property or an instance of a staticmethod subclass is not quiet. A
// function is, since binding it only makes a bound method and does not call it.
bool is_quiet_descriptor(PyObject* value, const QuietDescriptors& kinds) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  if (PyType_GetSlot(Py_TYPE(value), Py_tp_descr_get) == nullptr) return true;  // plain data
  return type == kinds.function || type == kinds.static_method || type == kinds.class_method ||
         type == kinds.getset || type == kinds.member;
}

// Builtin classes whose attributes are read by C code alone.
bool is_quiet_builtin(PyTypeObject* type, const PyCache& cache) {
  auto* t = reinterpret_cast<PyObject*>(type);
  return type == &PyBaseObject_Type || t == cache.datetime_type || t == cache.date_type ||
         t == cache.time_type || t == cache.timedelta_type;
}

// Whether a Python class's own dict holds something that reading attributes may run: a
// descriptor bound by Python code (a property, say), or a __dir__ or __class__ of its own.
int class_dict_may_run_code(PyObject* cls, const QuietDescriptors& kinds) {
  // Holds only the entries of this class itself, which is why the caller walks the whole __mro__.
  PyRef dict = PyRef::steal(PyObject_GetAttrString(cls, "__dict__"));
  if (!dict) return -1;
  PyRef items = PyRef::steal(PyMapping_Items(dict.get()));
  if (!items) return -1;
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    if (item == nullptr || !PyTuple_Check(item) || PyTuple_Size(item) != 2) return 1;
    PyObject* name = PyTuple_GetItem(item, 0);
    PyObject* value = PyTuple_GetItem(item, 1);
    if (PyUnicode_Check(name)) {
      // Tested by name because a hook written as a plain function would pass the descriptor test
      // below.
      for (const char* hook : {"__dir__", "__class__", "__getattr__", "__getattribute__"}) {
        if (PyUnicode_CompareWithASCIIString(name, hook) == 0) return 1;
      }
    }
    if (!is_quiet_descriptor(value, kinds)) return 1;
  }
  return 0;
}

int type_may_run_code_uncached(PyTypeObject* type) {
  // Precedes any attribute read on the type, so that reading __mro__ below cannot run a
  // metaclass's Python code. A class made by ABCMeta answers 1 here.
  if (Py_TYPE(reinterpret_cast<PyObject*>(type)) != &PyType_Type) return 1;
  if (PyType_GetSlot(type, Py_tp_getattro) != reinterpret_cast<void*>(PyObject_GenericGetAttr)) {
    return 1;
  }
  const PyCache* cache = py_cache();
  if (cache == nullptr) return -1;
  const QuietDescriptors* kinds = quiet_descriptors();
  if (kinds == nullptr) return -1;
  PyRef mro = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__mro__"));
  if (!mro) return -1;
  if (!PyTuple_Check(mro.get())) return 1;
  const Py_ssize_t n = PyTuple_Size(mro.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cls = PyTuple_GetItem(mro.get(), i);
    if (cls == nullptr || !PyType_Check(cls)) return 1;
    auto* c = reinterpret_cast<PyTypeObject*>(cls);
    // Must come before the dict check: object's own dict has __dir__ and __class__, so without
    // this skip no class could answer 0.
    if (is_quiet_builtin(c, *cache)) continue;
    // A subclass of dict answers 1 here, as dict is not a heap type.
    if ((PyType_GetFlags(c) & Py_TPFLAGS_HEAPTYPE) == 0 || Py_TYPE(cls) != &PyType_Type) return 1;
    const int found = class_dict_may_run_code(cls, *kinds);
    if (found != 0) return found;
  }
  return 0;
}

}  // namespace

int type_may_run_code(PyTypeObject* type, Held& held) {
  if (std::optional<bool> known = held.type_runs_code(type)) return *known ? 1 : 0;
  const int runs = type_may_run_code_uncached(type);
  // A failed read is not remembered, so the next question about the type tries again.
  if (runs >= 0) held.remember_type_runs_code(type, runs == 1);
  return runs;
}

int utc_offset_may_run_code(PyObject* object) {
  const PyCache* cache = py_cache();
  if (cache == nullptr) return -1;
  PyRef tzinfo = PyRef::steal(PyObject_GetAttrString(object, "tzinfo"));
  if (!tzinfo) return -1;
  if (tzinfo.get() == Py_None) return 0;
  // timezone.utc gives 0, a zoneinfo.ZoneInfo gives 1.
  return reinterpret_cast<PyObject*>(Py_TYPE(tzinfo.get())) == cache->timezone_type ? 0 : 1;
}

}  // namespace varnel::convert
