// Pieces both conversion directions share: the process-wide cache of interpreter objects, type
// names and the bytes of a str.
#include "varnel/convert/py_objects.hpp"

#include <cstdio>
#include <string>

#include "varnel/convert/held.hpp"
#include "varnel/runtime/py_ref.hpp"

namespace varnel::convert {

using runtime::PyRef;

namespace value = telva_core::value;

// The address in lowercase hex without prefix or padding, so 0x7f10 gives "7f10". Such a text
// stands for one object only while that object lives, because a freed address can be reused.
std::string identity_text(const void* address) {
  // Two hex digits per byte plus the terminating NUL: 17 chars for an 8-byte pointer, so no
  // address is cut short.
  char buffer[2 * sizeof(void*) + 1];
  int n = std::snprintf(buffer, sizeof buffer, "%jx",
                        static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(address)));
  return std::string(buffer, static_cast<std::size_t>(n));
}

namespace {

// Stops at the first lookup that fails and returns false with the Python error set; fields filled
// before that keep their references.
bool fill_cache(PyCache& c) {
  PyRef datetime = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!datetime) return false;
  auto attr = [](PyObject* owner, const char* name, PyObject*& out) {
    out = PyObject_GetAttrString(owner, name);
    return out != nullptr;
  };
  auto intern = [](const char* text, PyObject*& out) {
    out = PyUnicode_InternFromString(text);
    return out != nullptr;
  };
  PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
  // timezone must be read before utc, which is an attribute of it; || evaluates left to right, so
  // c.timezone_type is set by then.
  if (!attr(datetime.get(), "datetime", c.datetime_type) ||
      !attr(datetime.get(), "date", c.date_type) || !attr(datetime.get(), "time", c.time_type) ||
      !attr(datetime.get(), "timedelta", c.timedelta_type) ||
      !attr(datetime.get(), "timezone", c.timezone_type) || !attr(c.timezone_type, "utc", c.utc) ||
      !attr(int_type, "bit_length", c.int_bit_length) ||
      !attr(int_type, "to_bytes", c.int_to_bytes) ||
      !attr(int_type, "from_bytes", c.int_from_bytes) || !intern("little", c.str_little) ||
      !intern("year", c.str_year) || !intern("month", c.str_month) || !intern("day", c.str_day) ||
      !intern("hour", c.str_hour) || !intern("minute", c.str_minute) ||
      !intern("second", c.str_second) || !intern("microsecond", c.str_microsecond) ||
      !intern("days", c.str_days) || !intern("seconds", c.str_seconds) ||
      !intern("microseconds", c.str_microseconds) || !intern("utcoffset", c.str_utcoffset) ||
      !intern("__name__", c.str_name)) {
    return false;
  }
  c.signed_kwargs = PyDict_New();
  return c.signed_kwargs != nullptr &&
         PyDict_SetItemString(c.signed_kwargs, "signed", Py_True) == 0;
}

}  // namespace

const PyCache* py_cache() noexcept {
  // Filled under the interpreter lock; a failed filling leaks what it got and is retried by the
  // next caller, which is harmless (at most a handful of objects, once).
  static PyCache cache;
  static bool ready = false;
  if (ready) return &cache;
  // Filled aside and copied only when complete, so a failed filling never leaves a partly filled
  // cache to be returned.
  PyCache fresh;
  if (!fill_cache(fresh)) return nullptr;
  cache = fresh;
  ready = true;
  return &cache;
}

// Takes the exception as an object and clears the error indicator on the way, so a caller with an
// error pending must fetch it first. ValueError("bad") gives "ValueError: bad".
std::string error_display(PyObject* exception) {
  std::string text;
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exception)));
  if (qualname) {
    const char* name = PyUnicode_AsUTF8AndSize(qualname.get(), nullptr);
    if (name != nullptr) text = name;
  }
  // Drops a failure to read the name, since str() below may run Python code and must not start
  // with an error set.
  PyErr_Clear();
  text += ": ";
  PyRef shown = PyRef::steal(PyObject_Str(exception));
  const char* chars = shown ? PyUnicode_AsUTF8AndSize(shown.get(), nullptr) : nullptr;
  if (chars != nullptr) {
    text += chars;
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

// Leaves no error set on the fallback paths, even when the cache could not be filled, so it can be
// used while building another message.
std::string type_name(PyTypeObject* type) {
  const PyCache* cache = py_cache();
  PyRef name;
  if (cache != nullptr) {
    name = PyRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), cache->str_name));
  }
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (chars != nullptr) return std::string(chars, static_cast<std::size_t>(size));
    // A name holding lone surrogates: keep what can be shown.
    PyErr_Clear();
    std::optional<value::Str> bytes = pystring_to_cstr(name.get());
    if (bytes) return bytes->display();
  }
  PyErr_Clear();
  return "<unknown type>";
}

// Names the object's real type through Py_TYPE, not what its __class__ attribute claims.
telva_core::SharedText class_name(PyObject* object) {
  return telva_core::SharedText(type_name(Py_TYPE(object)));
}

std::optional<value::Str> pystring_to_cstr(PyObject* text) {
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(text, &size);
  if (chars != nullptr) {
    return value::Str::utf8(std::string_view(chars, static_cast<std::size_t>(size)));
  }
  // The usual cause is a lone surrogate, which strict UTF-8 refuses; surrogatepass below writes
  // U+D800 as the bytes ED A0 80. If that encoding fails too, its own error is the one the caller
  // sees.
  PyErr_Clear();
  // Encoded from the str's own storage, never through an encode() that a subclass overrides, so
  // the bytes are always well-formed WTF-8.
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) return std::nullopt;
  return value::Str::from_bytes(std::string_view(data, static_cast<std::size_t>(n)));
}

}  // namespace varnel::convert
