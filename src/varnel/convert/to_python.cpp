// Values back into Python objects, for to_dict(). Walks an explicit stack so that an output
// nested MAX_DEPTH_CEILING levels converts on the calling thread. The data is kept exactly
// (integers of any size, lone surrogates, NaN payloads, offsets); the types are not: sequences
// come back as their builtin kind and every object as a dict.
#include <unordered_map>
#include <vector>

#include "varnel/convert/convert.hpp"
#include "varnel/convert/py_objects.hpp"

namespace varnel::convert {

using runtime::PyRef;

namespace value = telva_core::value;
namespace dt = telva_core::datetime;
using value::Value;
using value::ValueKind;

namespace {

PyObject* str_from_bytes(std::string_view bytes, bool utf8) {
  // "surrogatepass" turns the three-byte encodings of lone surrogates back into code points.
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                              utf8 ? nullptr : "surrogatepass");
}

PyRef big_to_pyobject(const telva_core::bigint::BigInt& big, const PyCache& cache) {
  std::vector<std::uint8_t> bytes = big.to_signed_le_bytes();
  PyRef data = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<Py_ssize_t>(bytes.size())));
  if (!data) return data;
  PyRef args = PyRef::steal(PyTuple_Pack(2, data.get(), cache.str_little));
  if (!args) return args;
  return PyRef::steal(PyObject_Call(cache.int_from_bytes, args.get(), cache.signed_kwargs));
}

PyRef tzinfo(const std::optional<std::int32_t>& offset, const PyCache& cache) {
  if (!offset) return PyRef::borrow(Py_None);
  if (*offset == 0) return PyRef::borrow(cache.utc);
  PyRef delta = PyRef::steal(PyObject_CallFunction(cache.timedelta_type, "iii", 0, *offset, 0));
  if (!delta) return delta;
  return PyRef::steal(PyObject_CallFunctionObjArgs(cache.timezone_type, delta.get(), nullptr));
}

PyRef number_to_pyobject(const value::Number& n, const PyCache& cache) {
  switch (n.kind()) {
    case value::NumberKind::PosInt:
      return PyRef::steal(PyLong_FromUnsignedLongLong(n.pos_int_value()));
    case value::NumberKind::NegInt:
      return PyRef::steal(PyLong_FromLongLong(n.neg_int_value()));
    case value::NumberKind::Float:
      return PyRef::steal(PyFloat_FromDouble(n.float_value()));
    case value::NumberKind::Big:
      break;
  }
  return big_to_pyobject(n.big_value(), cache);
}

// A value that is neither a sequence nor an object.
PyRef leaf_to_pyobject(const Value& v, const PyCache& cache) {
  switch (v.kind()) {
    case ValueKind::Null:
      return PyRef::borrow(Py_None);
    case ValueKind::Bool:
      return PyRef::borrow(v.as_bool() ? Py_True : Py_False);
    case ValueKind::Number:
      return number_to_pyobject(v.as_number(), cache);
    case ValueKind::Str:
      return PyRef::steal(str_from_bytes(v.as_str().bytes(), v.as_str().is_utf8()));
    case ValueKind::DateTime: {
      dt::DateTime d = v.as_datetime();
      PyRef tz = tzinfo(d.utc_offset, cache);
      if (!tz) return tz;
      return PyRef::steal(PyObject_CallFunction(
          cache.datetime_type, "iiiiiiiO", static_cast<int>(d.date.year),
          static_cast<int>(d.date.month), static_cast<int>(d.date.day), static_cast<int>(d.hour),
          static_cast<int>(d.minute), static_cast<int>(d.second), static_cast<int>(d.microsecond),
          tz.get()));
    }
    case ValueKind::Date: {
      dt::Date d = v.as_date();
      return PyRef::steal(PyObject_CallFunction(cache.date_type, "iii", static_cast<int>(d.year),
                                                static_cast<int>(d.month),
                                                static_cast<int>(d.day)));
    }
    case ValueKind::Time: {
      dt::Time t = v.as_time();
      PyRef tz = tzinfo(t.utc_offset, cache);
      if (!tz) return tz;
      return PyRef::steal(PyObject_CallFunction(
          cache.time_type, "iiiiO", static_cast<int>(t.hour), static_cast<int>(t.minute),
          static_cast<int>(t.second), static_cast<int>(t.microsecond), tz.get()));
    }
    case ValueKind::TimeDelta: {
      dt::TimeDelta t = v.as_timedelta();
      // Floor division keeps the seconds in 0..86399, as timedelta normalises them.
      long long days = t.total_seconds / 86400;
      long long seconds = t.total_seconds % 86400;
      if (seconds < 0) {
        seconds += 86400;
        days -= 1;
      }
      return PyRef::steal(PyObject_CallFunction(cache.timedelta_type, "LLI", days, seconds,
                                                static_cast<unsigned int>(t.microseconds)));
    }
    default:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "varnel: container handed to the leaf conversion");
  return PyRef();
}

// A container under construction. A dict is filled entry by entry; the items of a sequence are
// kept on the driver's item stack and the container is made from them once all are converted
// (SeqKind::build), so that no half-filled list, tuple or frozenset exists while other Python code
// may run (a look at Ctrl-C runs signal handlers and lends the lock to other threads).
struct RenderFrame {
  const Value* container;
  PyRef dict;                  // the dict being filled; empty for sequences
  std::size_t next = 0;        // the child being converted
  std::size_t items_base = 0;  // height of the item stack when the frame started
};

class BackDriver {
 public:
  BackDriver(const PyCache& cache, runtime::SignalStop* stop)
      : cache_(cache), check_(stop != nullptr ? stop->on_calling_thread() : nullptr), stop_(stop) {}

  PyRef run(const Value& root) {
    const Value* next = &root;
    for (;;) {
      // Between two values the driver holds only its own references and the report, which its
      // owner keeps alive and nobody changes.
      if (check_.step()) {
        stop_->restore();
        return PyRef();
      }
      PyRef done;
      if (next->is_container()) {
        const std::size_t size = size_of(*next);
        if (size == 0) {
          done = empty_container(*next);
          if (!done) return done;
        } else {
          RenderFrame frame{next, PyRef(), 0, items_.size()};
          if (next->is_object()) {
            frame.dict = PyRef::steal(PyDict_New());
            if (!frame.dict) return PyRef();
          } else {
            items_.reserve(items_.size() + size);
          }
          frames_.push_back(std::move(frame));
          next = child(frames_.back());
          continue;
        }
      } else {
        done = leaf_to_pyobject(*next, cache_);
        if (!done) return done;
      }
      // Hand finished objects to their frames until one asks for another child.
      for (;;) {
        if (frames_.empty()) return done;
        RenderFrame& frame = frames_.back();
        if (!store(frame, std::move(done))) return PyRef();
        ++frame.next;
        if (frame.next < size_of(*frame.container)) {
          next = child(frame);
          break;
        }
        done = finish(frame);
        frames_.pop_back();
        if (!done) return done;
      }
    }
  }

 private:
  static std::size_t size_of(const Value& container) {
    return container.is_object() ? container.as_object().size() : container.items().size();
  }

  static const Value* child(const RenderFrame& frame) {
    if (frame.container->is_object()) {
      return &frame.container->as_object().entries()[frame.next].value;
    }
    return &frame.container->items()[frame.next];
  }

  static PyRef empty_container(const Value& v) {
    switch (v.kind()) {
      case ValueKind::List:
        return PyRef::steal(PyList_New(0));
      case ValueKind::Tuple:
        return PyRef::steal(PyTuple_New(0));
      case ValueKind::Set:
        return PyRef::steal(PySet_New(nullptr));
      case ValueKind::FrozenSet:
        return PyRef::steal(PyFrozenSet_New(nullptr));
      default:
        return PyRef::steal(PyDict_New());
    }
  }

  // The container of a finished frame: its dict, or the sequence made from its items, filled
  // without a look in between.
  PyRef finish(RenderFrame& frame) {
    if (frame.container->is_object()) return std::move(frame.dict);
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.items_base);
    const auto n = static_cast<Py_ssize_t>(items_.end() - first);
    PyRef out;
    switch (frame.container->kind()) {
      case ValueKind::List:
        out = PyRef::steal(PyList_New(n));
        for (Py_ssize_t i = 0; out && i < n; ++i) PyList_SetItem(out.get(), i, first[i].release());
        break;
      case ValueKind::Tuple:
        out = PyRef::steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; out && i < n; ++i) {
          PyTuple_SetItem(out.get(), i, first[i].release());
        }
        break;
      default: {
        // A frozenset still private to this function may be filled like a set.
        const bool frozen = frame.container->kind() == ValueKind::FrozenSet;
        out = PyRef::steal(frozen ? PyFrozenSet_New(nullptr) : PySet_New(nullptr));
        for (Py_ssize_t i = 0; out && i < n; ++i) {
          if (PySet_Add(out.get(), first[i].get()) != 0) out.reset();
        }
        break;
      }
    }
    items_.erase(first, items_.end());
    return out;
  }

  bool store(RenderFrame& frame, PyRef item) {
    if (!frame.container->is_object()) {
      items_.push_back(std::move(item));
      return true;
    }
    const value::ObjectKey& key = frame.container->as_object().entries()[frame.next].key;
    PyRef py_key = key_to_pyobject(key);
    if (!py_key) return false;
    return PyDict_SetItem(frame.dict.get(), py_key.get(), item.get()) == 0;
  }

  PyRef key_to_pyobject(const value::ObjectKey& key) {
    switch (key.kind()) {
      case value::KeyKind::Interned: {
        // Report keys repeat the same few texts many times; each interned text is decoded once.
        std::string_view text = key.string_bytes();
        auto found = key_cache_.find(text.data());
        if (found != key_cache_.end()) return found->second;
        PyRef decoded = PyRef::steal(str_from_bytes(text, true));
        if (decoded) key_cache_.emplace(text.data(), decoded);
        return decoded;
      }
      case value::KeyKind::Wtf8:
        return PyRef::steal(str_from_bytes(key.string_bytes(), false));
      case value::KeyKind::Value:
        break;
    }
    // Key values are scalars or tuples of scalars, so this nests at most two levels.
    return value_to_pyobject(key.as_value());
  }

  const PyCache& cache_;
  telva_base::CancellationCheck check_;
  runtime::SignalStop* stop_;
  std::vector<RenderFrame> frames_;
  std::vector<PyRef> items_;
  std::unordered_map<const char*, PyRef> key_cache_;
};

}  // namespace

PyRef value_to_pyobject(const Value& v, runtime::SignalStop* stop) {
  const PyCache* cache = py_cache();
  if (cache == nullptr) return PyRef();
  BackDriver driver(*cache, stop);
  return driver.run(v);
}

}  // namespace varnel::convert
