#include "varnel/convert/key_text_cache.hpp"

#include <string_view>

namespace varnel::convert {

const telva_core::SharedText* KeyTextCache::lookup(PyObject* key) {
  Slot& slot = slots_[slot_of(key)];
  if (slot.key.get() == key) return &slot.text;
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(key, &size);
  if (chars == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  slot.text = interner_.intern(std::string_view(chars, static_cast<std::size_t>(size)));
  slot.key = runtime::PyRef::borrow(key);
  return &slot.text;
}

}  // namespace varnel::convert
