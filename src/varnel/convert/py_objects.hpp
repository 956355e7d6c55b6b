// The interpreter objects the conversion looks up once, and the texts it reads from objects: type
// and class names, an exception's display, the bytes of a str.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "telva_core/value/shared_text.hpp"
#include "telva_core/value/value.hpp"

namespace varnel::convert {

// Interpreter objects looked up once per process and never released. Filled on first use with
// the interpreter lock held; the lock serialises the filling.
struct PyCache {
  PyObject* datetime_type = nullptr;
  PyObject* date_type = nullptr;
  PyObject* time_type = nullptr;
  PyObject* timedelta_type = nullptr;
  PyObject* timezone_type = nullptr;
  PyObject* utc = nullptr;
  PyObject* int_bit_length = nullptr;  // int.bit_length, unbound
  PyObject* int_to_bytes = nullptr;    // int.to_bytes, unbound
  PyObject* int_from_bytes = nullptr;  // int.from_bytes, bound to int
  PyObject* signed_kwargs = nullptr;   // {"signed": True}
  PyObject* str_little = nullptr;
  PyObject* str_year = nullptr;
  PyObject* str_month = nullptr;
  PyObject* str_day = nullptr;
  PyObject* str_hour = nullptr;
  PyObject* str_minute = nullptr;
  PyObject* str_second = nullptr;
  PyObject* str_microsecond = nullptr;
  PyObject* str_days = nullptr;
  PyObject* str_seconds = nullptr;
  PyObject* str_microseconds = nullptr;
  PyObject* str_utcoffset = nullptr;
  PyObject* str_name = nullptr;  // "__name__"
};

// The cache, filled if needed; null with the Python error set when the filling failed.
const PyCache* py_cache() noexcept;

// Text of an exception as messages quote it: qualified type name, ": ", str().
std::string error_display(PyObject* exception);

// The type's __name__ when it reads as a str, else "<unknown type>".
std::string type_name(PyTypeObject* type);
telva_core::SharedText class_name(PyObject* object);

// The bytes of a str as a Str (Utf8, or Wtf8 for lone surrogates). Nothing with the error set.
std::optional<telva_core::value::Str> pystring_to_cstr(PyObject* text);

}  // namespace varnel::convert
