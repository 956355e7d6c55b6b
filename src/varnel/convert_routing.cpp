// Routing of objects that are none of the builtin kinds.
#include "varnel/convert_internal.hpp"

namespace varnel::convert {

std::optional<ConvertStep> classify_other(PyObject* object, const PathView& path,
                                          std::size_t /*depth*/,
                                          telva_core::value::Interner& /*interner*/,
                                          Held& /*held*/) {
  set_unsupported_type_error(type_name(Py_TYPE(object)), path);
  return std::nullopt;
}

}  // namespace varnel::convert
