// Capture of a custom object's attributes into a private dict, by one of four strategies, with the
// three lengths that the ignore-order distances read from its class record.
//
// Attribute reads run arbitrary Python code (properties, __getattr__, __dir__), so every dict the
// capture walks is a private snapshot, and the dir() list is read by position within the length
// it had at the start.
#include <string>

#include "varnel/convert/capture.hpp"
#include "varnel/convert/py_objects.hpp"
#include "varnel/runtime/errors.hpp"

namespace varnel::convert {

using runtime::PyRef;
using runtime::PythonError;

using telva_core::SharedText;

namespace {

// ---------------------------------------------------------------------------------------------
// ClassAttribute

struct ClassAttributeObject {
  // Owned reference: wrap_class_attribute takes it and the dealloc below gives it back, while
  // class_attribute_value lends it out without a count of its own.
  PyObject_HEAD PyObject* value;
};

// An instance of a heap type holds a reference to its type. The type is therefore read before the
// memory is freed and released last, once the free slot has been called through it.
void class_attribute_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<ClassAttributeObject*>(self)->value);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyType_Slot class_attribute_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(class_attribute_dealloc)},
    {Py_tp_doc,
     const_cast<char*>(
         "Carries a class attribute's value as the instance-dict capture hands it to the "
         "classification; held as an opaque token until a report compares it, and then converted "
         "by the resolver.")},
    {0, nullptr},
};

// The module name keeps CPython from warning about a type without one (an error under -W error).
PyType_Spec class_attribute_spec = {
    "varnel.ClassAttribute",
    sizeof(ClassAttributeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    class_attribute_slots,
};

// The text of a str key, which must be valid UTF-8; nothing with the error set.
std::optional<std::string> name_text(PyObject* name) {
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "an attribute name must be a str, not '%s'",
                 type_name(Py_TYPE(name)).c_str());
    return std::nullopt;
  }
  // The length comes from CPython and not from a terminator, so a name with an embedded NUL keeps
  // its full text. The characters belong to the str object, hence the copy.
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(name, &size);
  if (chars == nullptr) return std::nullopt;
  return std::string(chars, static_cast<std::size_t>(size));
}

// Whether a dir() entry names an attribute worth reading: a str that encodes as UTF-8.
bool usable_name(PyObject* name) {
  if (!PyUnicode_Check(name)) return false;
  // A name with a lone surrogate cannot be encoded. It is passed over and the error cleared,
  // whereas name_text leaves that error set and fails its caller.
  if (PyUnicode_AsUTF8AndSize(name, nullptr) != nullptr) return true;
  PyErr_Clear();
  return false;
}

// Entries of a dict read from its storage (never through methods a subclass overrides), as
// alternating keys and values.
std::vector<PyRef> snapshot(PyObject* dict) {
  // PyDict_Next lends its references and must not see the dict change. Everything is collected
  // with references of its own before the caller runs Python code. Two entries give four items,
  // with keys at 0 and 2.
  std::vector<PyRef> items;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* val = nullptr;
  while (PyDict_Next(dict, &position, &key, &val)) {
    items.push_back(PyRef::borrow(key));
    items.push_back(PyRef::borrow(val));
  }
  return items;
}

// Deletes every dunder str key, so no strategy can leak one into the entries.
bool final_filter(PyObject* attributes) {
  // PyDict_Keys returns a separate list, so deleting entries cannot disturb the walk, and the list
  // keeps each key alive during its deletion.
  PyRef keys = PyRef::steal(PyDict_Keys(attributes));
  if (!keys) return false;
  Py_ssize_t n = PyList_Size(keys.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyList_GetItem(keys.get(), i);
    if (is_dunder(key) && PyDict_DelItem(attributes, key) < 0) return false;
  }
  return true;
}

// Walks the dir() list by position, up to the smaller of its first and its current length.
template <class Visit>
bool for_each_dir_entry(PyObject* dir_list, Visit visit) {
  // Entries appended during the walk are not visited, and a list that shrinks ends it early. A
  // visitor returns true to go on, also for an entry it skips, and false only with the Python
  // error set.
  Py_ssize_t first_length = PyList_Size(dir_list);
  if (first_length < 0) return false;
  for (Py_ssize_t i = 0; i < first_length && i < PyList_Size(dir_list); ++i) {
    // The visitor may run code that removes this entry from the list, so the walk holds its own
    // reference for the duration of the visit.
    PyRef entry = PyRef::borrow(PyList_GetItem(dir_list, i));
    if (!entry) return false;
    if (!visit(entry.get())) return false;
  }
  return true;
}

// An AttributeError while the instance-dict strategy reads the object becomes the TypeError that
// marks the object as unprocessed; other errors pass through.
void map_read_error(PyObject* object, const PathView& path) {
  // Must be called with an error pending. On return an error is still pending, either the original
  // or the TypeError.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
  PythonError error = PythonError::fetch();
  runtime::raise_message(PyExc_TypeError, "could not read the attributes of " +
                                              type_name(Py_TYPE(object)) + " at " + path.text() +
                                              ": " + error_display(error.value()) +
                                              "; Varnel reports such an object as unprocessed");
}

// Only name and value become entries. The member's __dict__ contributes nothing but counts, and
// the class as a whole supplies type_change_base.
std::optional<Capture> enum_dict(PyObject* member, Held& held) {
  Capture result;
  result.attributes = PyRef::steal(PyDict_New());
  if (!result.attributes) return std::nullopt;
  for (const char* name : {"name", "value"}) {
    PyRef read = PyRef::steal(PyObject_GetAttrString(member, name));
    if (!read) {
      // A failed read just leaves the entry out, but KeyboardInterrupt, SystemExit and other
      // non-Exceptions must reach the caller.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
      PyErr_Clear();
      continue;
    }
    if (PyCallable_Check(read.get())) continue;
    if (PyDict_SetItemString(result.attributes.get(), name, read.get()) < 0) return std::nullopt;
  }
  PyRef own = PyRef::steal(PyObject_GetAttrString(member, "__dict__"));
  if (!own) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
  } else {
    PyRef iterator = PyRef::steal(PyObject_GetIter(own.get()));
    if (!iterator) return std::nullopt;
    // PyIter_Next returns null both at the end and on failure. The PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyRef key = PyRef::steal(PyIter_Next(iterator.get()))) {
      std::optional<std::string> text = name_text(key.get());
      if (!text) return std::nullopt;
      ++result.item_length;
      // These two keys count towards item_length but not towards the rough length. With keys
      // _value_, _name_, __objclass__ and _sort_order_, item_length grows by 4 and
      // rough_length_base by 1 + 2 = 3.
      if (*text == "_value_" || *text == "_name_") continue;
      result.rough_length_base += text->size() >= 2 && text->starts_with("__") ? 1 : 2;
    }
    if (PyErr_Occurred()) return std::nullopt;
  }
  // The enum class total: summed once per class for the construction.
  PyObject* enum_class = reinterpret_cast<PyObject*>(Py_TYPE(member));
  if (std::optional<std::size_t> cached = held.enum_size(enum_class)) {
    result.type_change_base = *cached;
  } else {
    std::size_t total = 0;
    PyRef members = PyRef::steal(PyObject_GetIter(enum_class));
    if (!members) return std::nullopt;
    // Sums the __dict__ sizes of the members: three members with four attributes each give 12. The
    // total is remembered only after the loop ended without an error, so a partial sum is not
    // cached.
    while (PyRef each = PyRef::steal(PyIter_Next(members.get()))) {
      std::size_t length = 0;
      if (!dunder_dict_len(each.get(), length)) return std::nullopt;
      total += length;
    }
    if (PyErr_Occurred()) return std::nullopt;
    held.remember_enum_size(enum_class, total);
    result.type_change_base = total;
  }
  if (!final_filter(result.attributes.get())) return std::nullopt;
  return result;
}

// Works in two passes: first the instance's own dict, then the dir() names not yet present. The
// order matters because an instance's own value must win over a second read of the same name.
std::optional<Capture> detailed_dict(PyObject* object, PyObject* dir_list, const PathView& path) {
  Capture result;
  result.attributes = PyRef::steal(PyDict_New());
  if (!result.attributes) return std::nullopt;
  PyObject* attributes = result.attributes.get();
  std::string type_text = type_name(Py_TYPE(object));
  // For a type_text of Foo this is "_Foo__". The dir() pass skips names that start with it, but
  // such names found in the instance's own dict were already copied by the first pass.
  std::string private_prefix = "_" + type_text + "__";
  PyRef own = PyRef::steal(PyObject_GetAttrString(object, "__dict__"));
  PyRef copy;
  if (own) copy = PyRef::steal(PyObject_CallMethod(own.get(), "copy", nullptr));
  // Covers both a missing __dict__ and a failed copy() call; either way an error is pending for
  // map_read_error.
  if (!copy) {
    map_read_error(object, path);
    return std::nullopt;
  }
  if (!PyDict_Check(copy.get())) {
    set_unsupported_type_error(type_text, path);
    return std::nullopt;
  }
  std::vector<PyRef> items = snapshot(copy.get());
  // Counts every entry, dunder ones included. An own dict with x, y and __z gives an item_length
  // of 3, adds 1 to rough_length_base and stores two attributes.
  result.item_length = items.size() / 2;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (is_dunder(items[i].get())) {
      ++result.rough_length_base;
      continue;
    }
    if (PyDict_SetItem(attributes, items[i].get(), items[i + 1].get()) < 0) return std::nullopt;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  bool ok = for_each_dir_entry(dir_list, [&](PyObject* entry) {
    if (!usable_name(entry) || is_dunder(entry)) return true;
    // Sized: a name may hold a NUL, and a shortened name would drop another attribute's entry
    // from reported objects.
    Py_ssize_t size = 0;
    // Cannot be null here, since usable_name has already encoded this same str.
    const char* chars = PyUnicode_AsUTF8AndSize(entry, &size);
    std::string text(chars, static_cast<std::size_t>(size));
    if (text.starts_with(private_prefix)) return true;
    int present = PyDict_Contains(attributes, entry);
    // 1 means the instance's own entry stands, so go on; -1 means the lookup failed, and the false
    // stops the walk with its error set.
    if (present != 0) return present > 0;
    PyRef read = PyRef::steal(PyObject_GetAttr(object, entry));
    if (!read) {
      // A property that raises AttributeError fails the whole capture here, while
      // getmembers_noncallable skips such a name.
      map_read_error(object, path);
      return false;
    }
    if (PyCallable_Check(read.get())) return true;
    PyRef on_type = PyRef::steal(PyObject_GetAttr(type, entry));
    if (!on_type) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      // The name exists on the instance only, for example through __getattr__. on_type stays null,
      // so the value is stored as it was read.
      PyErr_Clear();
    }
    // Compares identity, not equality. A class-level limit = 5 that the instance does not override
    // yields the same object twice and is wrapped. A property yields the property object from the
    // type and its result from the instance, so the result is stored directly.
    if (on_type.get() == read.get()) {
      // A value the instance shares with its class: kept as a token, converted only when a
      // report has to compare it.
      PyRef wrapper = wrap_class_attribute(read.get());
      if (!wrapper) return false;
      result.class_attribute_names.push_back(SharedText(text));
      return PyDict_SetItem(attributes, entry, wrapper.get()) == 0;
    }
    return PyDict_SetItem(attributes, entry, read.get()) == 0;
  });
  if (!ok || !final_filter(attributes)) return std::nullopt;
  return result;
}

// Gathers the slot names of all classes in the MRO before it reads the first attribute, so a
// malformed name in a slot list fails before any slot value is read.
std::optional<Capture> slots_dict(PyObject* object) {
  Capture result;
  result.attributes = PyRef::steal(PyDict_New());
  if (!result.attributes) return std::nullopt;
  PyRef mro =
      PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__mro__"));
  if (!mro) return std::nullopt;
  PyRef classes = PyRef::steal(PyObject_GetIter(mro.get()));
  if (!classes) return std::nullopt;
  std::vector<PyRef> names;
  while (PyRef cls = PyRef::steal(PyIter_Next(classes.get()))) {
    // This lookup follows inheritance, so a class without its own __slots__ can return a base's.
    // Repeated names are harmless to the result, as a later store replaces the entry under the
    // same key.
    PyRef slots = PyRef::steal(PyObject_GetAttrString(cls.get(), "__slots__"));
    if (!slots) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
      PyErr_Clear();
      continue;
    }
    // A bare string declares one slot. Iterating it would turn "ab" into the slots "a" and "b".
    if (PyUnicode_Check(slots.get())) {
      names.push_back(std::move(slots));
      continue;
    }
    PyRef each = PyRef::steal(PyObject_GetIter(slots.get()));
    if (!each) return std::nullopt;
    while (PyRef name = PyRef::steal(PyIter_Next(each.get()))) {
      if (!name_text(name.get())) return std::nullopt;
      names.push_back(std::move(name));
    }
    if (PyErr_Occurred()) return std::nullopt;
  }
  if (PyErr_Occurred()) return std::nullopt;
  std::string type_text = type_name(Py_TYPE(object));
  for (const PyRef& name : names) {
    std::optional<std::string> text = name_text(name.get());
    if (!text) return std::nullopt;
    PyRef lookup = name;
    if (is_dunder(name.get()) && *text != "__weakref__") {
      // A private slot is stored under its mangled name, taken from the object's own class.
      std::string mangled = "_" + type_text + *text;
      lookup = PyRef::steal(
          PyUnicode_FromStringAndSize(mangled.data(), static_cast<Py_ssize_t>(mangled.size())));
      if (!lookup) return std::nullopt;
    }
    // The first read only finds out whether the slot is set: an AttributeError skips it. The
    // stored value comes from the second read, where any error, AttributeError included, fails the
    // capture.
    PyRef first = PyRef::steal(PyObject_GetAttr(object, lookup.get()));
    if (!first) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
      PyErr_Clear();
      continue;
    }
    PyRef second = PyRef::steal(PyObject_GetAttr(object, lookup.get()));
    if (!second) return std::nullopt;
    // The key is the declared name, not the mangled one, so a private slot's entry begins with two
    // underscores and final_filter removes it below.
    if (PyDict_SetItem(result.attributes.get(), name.get(), second.get()) < 0) return std::nullopt;
  }
  // Measures __dict__, not the slots, so an object without a __dict__ gets 0 however many slots
  // were captured.
  if (!dunder_dict_len(object, result.item_length)) return std::nullopt;
  if (!final_filter(result.attributes.get())) return std::nullopt;
  return result;
}

}  // namespace

// Looks only at the first two characters: "__x" counts as well as "__init__", "_x" does not. An
// object that is not a str is never dunder, so such dict keys survive the filters.
bool is_dunder(PyObject* name) noexcept {
  if (!PyUnicode_Check(name)) return false;
  Py_ssize_t length = PyUnicode_GetLength(name);
  if (length < 2) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_ReadChar(name, 0) == '_' && PyUnicode_ReadChar(name, 1) == '_';
}

PyTypeObject* class_attribute_type() noexcept {
  // Created under the interpreter lock, which serialises the first calls.
  static PyObject* type = nullptr;
  // On failure the pointer stays null with the error set, and the next call tries again. On
  // success the static keeps its reference, and callers get a borrowed one.
  if (type == nullptr) type = PyType_FromSpec(&class_attribute_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

PyRef wrap_class_attribute(PyObject* value) {
  PyTypeObject* type = class_attribute_type();
  if (type == nullptr) return PyRef();
  // Allocates directly because the type disallows instantiation through a call.
  PyRef wrapper = PyRef::steal(PyType_GenericAlloc(type, 0));
  if (!wrapper) return wrapper;
  Py_INCREF(value);
  reinterpret_cast<ClassAttributeObject*>(wrapper.get())->value = value;
  return wrapper;
}

// Borrowed, and valid while the wrapper holds it. The cast is unchecked, so the caller must pass
// an instance of class_attribute_type().
PyObject* class_attribute_value(PyObject* wrapper) noexcept {
  return reinterpret_cast<ClassAttributeObject*>(wrapper)->value;
}

void set_unsupported_type_error(const std::string& type_name, const PathView& where) {
  runtime::raise_message(PyExc_TypeError,
                         "unsupported type for diffing: " + type_name + " at " + where.text() +
                             "; a custom object is diffed by its attributes, but a value Varnel "
                             "routes to a handler telva lacks (bytes/bytearray/memoryview or "
                             "another iterable, a number such as complex/Decimal/Fraction, uuid, "
                             "ipaddress, a pydantic model, a class or module) is not");
}

// An object without __dict__ has length 0. Any other failure returns false with the error set and
// leaves out unchanged.
bool dunder_dict_len(PyObject* object, std::size_t& out) {
  PyRef own = PyRef::steal(PyObject_GetAttrString(object, "__dict__"));
  if (!own) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    out = 0;
    return true;
  }
  Py_ssize_t n = PyObject_Size(own.get());
  if (n < 0) return false;
  out = static_cast<std::size_t>(n);
  return true;
}

// Unlike detailed_dict it keeps dunder names and stores class-level values unwrapped.
PyRef getmembers_noncallable(PyObject* object, PyObject* dir_list) {
  PyRef members = PyRef::steal(PyDict_New());
  if (!members) return members;
  bool ok = for_each_dir_entry(dir_list, [&](PyObject* entry) {
    if (!usable_name(entry)) return true;
    PyRef read = PyRef::steal(PyObject_GetAttr(object, entry));
    if (!read) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      return true;
    }
    if (PyCallable_Check(read.get())) return true;
    return PyDict_SetItem(members.get(), entry, read.get()) == 0;
  });
  if (!ok) return PyRef();
  return members;
}

// The meaning of extra depends on the strategy: the dir() list for InstanceDict, the finished
// attribute dict for Members, and unused for the other two.
std::optional<Capture> object_attributes(PyObject* object, Strategy strategy, PyObject* extra,
                                         const PathView& path, Held& held) {
  switch (strategy) {
    case Strategy::EnumMember:
      return enum_dict(object, held);
    case Strategy::InstanceDict:
      return detailed_dict(object, extra, path);
    case Strategy::Slots:
      return slots_dict(object);
    case Strategy::Members:
      break;
  }
  Capture result;
  // The capture shares the caller's dict instead of copying it, so final_filter below deletes the
  // dunder keys from that same dict.
  result.attributes = PyRef::borrow(extra);
  if (!dunder_dict_len(object, result.item_length)) return std::nullopt;
  if (!final_filter(extra)) return std::nullopt;
  return result;
}

}  // namespace varnel::convert
