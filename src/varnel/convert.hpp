// Conversion of Python object trees into values and of values back into Python objects.
//
// Both directions walk explicit stacks, so a tree nested up to MAX_DEPTH_CEILING levels converts
// on any thread without native recursion. Every function here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "telva_core/value.hpp"
#include "varnel/py_ref.hpp"

namespace varnel::convert {

// A Python exception taken out of the interpreter's error indicator, normalised, with its
// traceback attached, so it can be stored and raised again later.
class PyError {
 public:
  PyError() noexcept = default;
  // Takes the pending error; the caller guarantees that one is set.
  static PyError fetch() noexcept;
  // Hands the error back to the interpreter (the error indicator is set afterwards).
  void restore() const noexcept;
  // The exception instance (borrowed).
  PyObject* value() const noexcept { return value_.get(); }
  // Whether it is an Exception (as opposed to KeyboardInterrupt, SystemExit and other
  // BaseExceptions, which must never be swallowed).
  bool is_exception() const noexcept;

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// The conversion state of one Varnel construction, shared by both input conversions, by every
// conversion on demand and by the rendering of tokens. Identity texts are object addresses in
// lowercase hexadecimal without a prefix.
struct Held {
  explicit Held(std::size_t max_depth) noexcept : max_depth(max_depth) {}

  // Objects whose address texts occur in a value, a token or a map below; holding them keeps
  // the addresses from being reused while the texts are in use.
  std::vector<PyRef> keepalive;
  // Custom objects whose attributes are being converted on the current path, outermost first.
  std::vector<std::uintptr_t> ancestors;
  // Objects kept as tokens that can be converted on demand.
  std::unordered_map<std::string, PyRef> tokens;
  // Identities of objects met again through a cycle.
  std::unordered_set<std::string> cycle_addresses;
  // Results of on-demand conversions; null when that conversion failed.
  std::unordered_map<std::string, std::shared_ptr<const telva_core::value::Value>> resolved;
  // Error of a failed on-demand conversion (a later one replaces an earlier one).
  std::unordered_map<std::string, PyError> token_errors;
  // Error that turned an object into a failure token or a Failed object (the first one stays).
  std::unordered_map<std::string, PyError> failed;
  // Per enum class address, the summed attribute counts of its members.
  std::unordered_map<std::uintptr_t, std::size_t> enum_sizes;
  std::size_t max_depth;
  // An on-demand conversion met a string with a lone surrogate.
  bool saw_wtf8 = false;
  // The converted values hold tokens or Failed objects, so the report must be rendered.
  bool has_tokens = false;
  // An on-demand conversion produced a value deeper than 32 levels while the diff ran inline.
  bool needs_worker = false;
};

struct Converted {
  telva_core::value::Value value;
  // A str value or a string dict key / attribute name held a lone surrogate.
  bool saw_wtf8 = false;
};

// Converts one Python object tree. On failure returns nothing with the Python error set.
std::optional<Converted> to_value(PyObject* object, std::size_t max_depth, Held& held);

// A new Python object equal to the value (containers restored to their builtin kinds, objects as
// dicts). On failure returns null with the Python error set.
PyRef value_to_pyobject(const telva_core::value::Value& value);

// Lowercase hexadecimal digits of an address, without a prefix.
std::string identity_text(const void* address);

}  // namespace varnel::convert
