#include "varnel/convert/plain.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "varnel/convert/path_view.hpp"
#include "varnel/convert/scalars.hpp"

namespace varnel::convert {

namespace {

namespace value = telva_core::value;
using telva_core::SharedText;
using value::ObjectEntry;
using value::ObjectKey;
using value::Value;

class Converter {
 public:
  Converter(std::size_t depth, std::size_t max_depth, KeyTextCache& key_texts,
            telva_base::CancellationCheck& check)
      : depth_(depth), max_depth_(max_depth), key_texts_(key_texts), check_(check) {}

  std::optional<Plain> run(PyObject* root);

 private:
  struct Frame {
    // Owned: a look at the check may run Python code, which may change the caller's tree.
    runtime::PyRef source;
    bool is_dict = false;
    Py_ssize_t position = 0;
    Py_ssize_t length = 0;
    std::size_t base = 0;    // height of the shared item or entry stack at the start
    std::size_t height = 0;  // levels below this container reached so far
    SharedText key;          // key of the entry being converted
  };

  // The value of a plain leaf; false (no error set) for anything else.
  bool leaf(PyObject* object, Value& out);
  // Makes the next child of the top frame current: 1, or 0 at the end, or -1 to decline.
  int next_child(Frame& frame, PyObject*& current);
  Value close(Frame& frame);

  std::size_t depth_;
  std::size_t max_depth_;
  KeyTextCache& key_texts_;
  telva_base::CancellationCheck& check_;
  std::vector<Frame> frames_;
  std::vector<Value> items_;
  std::vector<ObjectEntry> entries_;
};

bool Converter::leaf(PyObject* object, Value& out) {
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyUnicode_Type) {
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(object, &size);
    if (chars == nullptr) {
      // A lone surrogate: the full conversion keeps it as WTF-8 and notes it for the JSON writer.
      PyErr_Clear();
      return false;
    }
    out = Value::str_utf8(std::string_view(chars, static_cast<std::size_t>(size)));
    return true;
  }
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      out = Value::from_i64(v);
      return true;
    }
    std::optional<Value> wide = int_to_value(object, RootPath());
    if (!wide) {
      PyErr_Clear();
      return false;
    }
    out = std::move(*wide);
    return true;
  }
  if (type == &PyFloat_Type) {
    out = Value::from_f64(PyFloat_AsDouble(object));
    return true;
  }
  if (object == Py_None) {
    out = Value::null();
    return true;
  }
  if (type == &PyBool_Type) {
    out = Value::boolean(object == Py_True);
    return true;
  }
  return false;
}

int Converter::next_child(Frame& frame, PyObject*& current) {
  if (!frame.is_dict) {
    if (frame.position >= frame.length) return 0;
    current = PyList_GetItem(frame.source.get(), frame.position++);
    if (current == nullptr) {
      PyErr_Clear();
      return -1;
    }
    return 1;
  }
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  if (!PyDict_Next(frame.source.get(), &frame.position, &key, &item)) return 0;
  if (Py_TYPE(key) != &PyUnicode_Type) return -1;
  const SharedText* text = key_texts_.interned(key);
  if (text == nullptr) return -1;
  frame.key = *text;
  current = item;
  return 1;
}

Value Converter::close(Frame& frame) {
  if (frame.is_dict) {
    auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(frame.base);
    std::vector<ObjectEntry> pairs(std::make_move_iterator(begin),
                                   std::make_move_iterator(entries_.end()));
    entries_.erase(begin, entries_.end());
    return Value::object(value::Object::from_pairs(std::move(pairs)));
  }
  auto begin = items_.begin() + static_cast<std::ptrdiff_t>(frame.base);
  std::vector<Value> items(std::make_move_iterator(begin), std::make_move_iterator(items_.end()));
  items_.erase(begin, items_.end());
  return Value::list(std::move(items));
}

std::optional<Plain> Converter::run(PyObject* root) {
  PyObject* current = root;
  for (;;) {
    // The full conversion refuses a node more than max_depth levels below the root.
    if (depth_ + frames_.size() > max_depth_) return std::nullopt;
    Value finished;
    std::size_t finished_height = 0;
    PyTypeObject* type = Py_TYPE(current);
    if (type == &PyDict_Type || type == &PyList_Type) {
      Frame frame;
      frame.source = runtime::PyRef::borrow(current);
      frame.is_dict = type == &PyDict_Type;
      frame.base = frame.is_dict ? entries_.size() : items_.size();
      if (!frame.is_dict) frame.length = PyList_Size(current);
      frames_.push_back(std::move(frame));
      const int got = next_child(frames_.back(), current);
      if (got < 0) return std::nullopt;
      if (got > 0) continue;
      finished = close(frames_.back());
      frames_.pop_back();
    } else if (!leaf(current, finished)) {
      return std::nullopt;
    }
    // Hand finished values upwards until some container has a next child.
    for (;;) {
      if (frames_.empty()) return Plain{std::move(finished), finished_height};
      Frame& frame = frames_.back();
      frame.height = std::max(frame.height, finished_height + 1);
      if (frame.is_dict) {
        entries_.push_back(
            ObjectEntry{ObjectKey::interned(std::move(frame.key)), std::move(finished)});
      } else {
        items_.push_back(std::move(finished));
      }
      // Nothing borrowed is held here: `current` is read anew below.
      if (check_.step()) return std::nullopt;
      const int got = next_child(frame, current);
      if (got < 0) return std::nullopt;
      if (got > 0) break;
      finished = close(frame);
      finished_height = frame.height;
      frames_.pop_back();
    }
  }
}

}  // namespace

std::optional<Plain> to_plain_value(PyObject* object, std::size_t depth, std::size_t max_depth,
                                    KeyTextCache& key_texts, telva_base::CancellationCheck& check) {
  Converter converter(depth, max_depth, key_texts, check);
  return converter.run(object);
}

}  // namespace varnel::convert
