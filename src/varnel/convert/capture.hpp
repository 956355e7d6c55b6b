// Capture of a custom object's attributes into a private dict, and the ClassAttribute wrapper of
// the shared class attributes it captures.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telva_core/value/shared_text.hpp"
#include "varnel/convert/held.hpp"
#include "varnel/convert/path_view.hpp"
#include "varnel/runtime/py_ref.hpp"

namespace varnel::convert {

// How the attributes of a custom object are read.
enum class Strategy : std::uint8_t { EnumMember, InstanceDict, Slots, Members };

// The attributes of a custom object in a private dict, with the lengths the ignore-order
// distances read from its class record.
struct Capture {
  runtime::PyRef attributes;
  std::size_t item_length = 0;
  std::size_t rough_length_base = 0;
  std::size_t type_change_base = 1;
  std::vector<telva_core::SharedText> class_attribute_names;
};

// Runs one strategy; `extra` is the dir() list (InstanceDict) or the members dict (Members).
// Nothing with the error set on failure.
std::optional<Capture> object_attributes(PyObject* object, Strategy strategy, PyObject* extra,
                                         const PathView& path, Held& held);

// The object's non-callable attributes named by the dir() list; null with the error set.
runtime::PyRef getmembers_noncallable(PyObject* object, PyObject* dir_list);

// The length of the object's __dict__ (0 without one); false with the error set.
bool dunder_dict_len(PyObject* object, std::size_t& out);

// Sets the TypeError for an object of a type that is not diffed.
void set_unsupported_type_error(const std::string& type_name, const PathView& path);

// A str of two or more characters beginning with "__".
bool is_dunder(PyObject* name) noexcept;

// The ClassAttribute type (borrowed), created on first use; null with the error set.
PyTypeObject* class_attribute_type() noexcept;
// A new ClassAttribute wrapping the value; null with the error set.
runtime::PyRef wrap_class_attribute(PyObject* value);
// The value a ClassAttribute wraps (borrowed).
PyObject* class_attribute_value(PyObject* wrapper) noexcept;

}  // namespace varnel::convert
