// Helpers shared by the conversion files: cached interpreter objects, the lazily rendered path
// of the object being converted, and the scalar leaves.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telva_core/value/shared_text.hpp"
#include "telva_core/value/value.hpp"
#include "varnel/convert/convert.hpp"
#include "varnel/runtime/py_ref.hpp"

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

// The place of the object being converted, rendered only when a message needs it.
class PathView {
 public:
  // The display text of the rendered path ("root['a'][0]"), lossy for lone surrogates.
  virtual std::string text() const = 0;

 protected:
  ~PathView() = default;
};

// The path of a conversion root.
class RootPath final : public PathView {
 public:
  std::string text() const override { return "root"; }
};

// Text of an exception as messages quote it: qualified type name, ": ", str().
std::string error_display(PyObject* exception);

// The type's __name__ when it reads as a str, else "<unknown type>".
std::string type_name(PyTypeObject* type);
telva_core::SharedText class_name(PyObject* object);

// The bytes of a str as a Str (Utf8, or Wtf8 for lone surrogates). Nothing with the error set.
std::optional<telva_core::value::Str> pystring_to_cstr(PyObject* text);

// Scalar leaves. Each returns nothing with the Python error set on failure.
std::optional<telva_core::value::Value> int_to_value(PyObject* object, const PathView& path);
std::optional<telva_core::datetime::Date> date_fields(PyObject* object, const PathView& path);
std::optional<telva_core::value::Value> datetime_to_value(
    PyObject* object, const PathView& path, std::optional<telva_core::SharedText> subclass_name);
std::optional<telva_core::value::Value> time_to_value(
    PyObject* object, const PathView& path, std::optional<telva_core::SharedText> subclass_name);
std::optional<telva_core::value::Value> timedelta_to_value(
    PyObject* object, const PathView& path, std::optional<telva_core::SharedText> subclass_name);

// Sets the ValueError of a value outside the model's ranges.
void set_out_of_range_error(std::string_view kind, const PathView& path);

}  // namespace varnel::convert

namespace varnel::convert {

enum class SeqKind : std::uint8_t { List, Tuple, Set, FrozenSet };

// How string keys of a mapping are named in paths and how the finished object is classed.
enum class MappingKind : std::uint8_t { Dict, Custom, Failed };

// The class record of an object under construction; becomes its ObjectClass when finished.
struct PyClass {
  // id() of the object itself, for custom and failed objects only.
  std::optional<std::uintptr_t> address;
  std::vector<telva_core::SharedText> class_attribute_names;
  telva_core::SharedText display_name;
  telva_core::SharedText identity;  // address of the object's type
  std::size_t item_length = 0;
  std::size_t rough_length_base = 0;
  std::size_t type_change_base = 1;
};

// What classifying one object yields: a finished value, a container whose items the driver reads
// one by one, or a mapping whose entries it reads from a private snapshot.
struct ConvertStep {
  enum class Kind : std::uint8_t { Finished, StartSequence, StartMapping };
  Kind kind = Kind::Finished;
  telva_core::value::Value value;  // Finished
  SeqKind seq_kind = SeqKind::List;
  // StartSequence: the list, tuple, set or frozenset. StartMapping: a dict whose entries are read
  // from its storage (never through methods a subclass overrides).
  runtime::PyRef source;
  std::optional<telva_core::SharedText> subclass_name;  // StartSequence
  std::optional<PyClass> py_class;                      // StartMapping
  MappingKind mapping_kind = MappingKind::Dict;         // StartMapping

  static ConvertStep finished(telva_core::value::Value v) {
    ConvertStep step;
    step.value = std::move(v);
    return step;
  }
};

// Routes an object that is none of the builtin kinds (never called inside a set). `depth` is the
// number of path segments (0 at the root of a conversion). Nothing with the error set on failure.
std::optional<ConvertStep> classify_other(PyObject* object, const PathView& path, std::size_t depth,
                                          telva_core::value::Interner& interner, Held& held);

// Sets the TypeError for an object of a type that is not diffed.
void set_unsupported_type_error(const std::string& type_name, const PathView& path);

// The Opaque failure token of an object whose conversion failed with `error`, which is recorded
// in held.failed unless an error is already stored for that object.
telva_core::value::Value object_failure(runtime::PythonError error,
                                        const telva_core::SharedText& display_name,
                                        std::uintptr_t address, Held& held);

}  // namespace varnel::convert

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

// A str of two or more characters beginning with "__".
bool is_dunder(PyObject* name) noexcept;

// The ClassAttribute type (borrowed), created on first use; null with the error set.
PyTypeObject* class_attribute_type() noexcept;
// A new ClassAttribute wrapping the value; null with the error set.
runtime::PyRef wrap_class_attribute(PyObject* value);
// The value a ClassAttribute wraps (borrowed).
PyObject* class_attribute_value(PyObject* wrapper) noexcept;

}  // namespace varnel::convert
