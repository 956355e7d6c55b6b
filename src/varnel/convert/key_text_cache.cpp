/*
 * Points a cache slot at a new key once its UTF-8 bytes have been read.
 */
#include "varnel/convert/key_text_cache.hpp"

namespace varnel::convert {

bool KeyTextCache::fill(Slot& slot, PyObject* key) {
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(key, &size);
  if (chars == nullptr) {
    PyErr_Clear();
    return false;
  }
  slot.key = runtime::PyRef::borrow(key);
  slot.utf8 = std::string_view(chars, static_cast<std::size_t>(size));
  // Drops the previous key's text, so interned() has to intern anew.
  slot.text = telva_core::SharedText();
  slot.interned = false;
  return true;
}

}  // namespace varnel::convert
