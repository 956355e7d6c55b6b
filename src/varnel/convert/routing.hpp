// Routing of objects that are none of the builtin kinds.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "telva_core/value/shared_text.hpp"
#include "telva_core/value/value.hpp"
#include "varnel/convert/held.hpp"
#include "varnel/convert/path_view.hpp"
#include "varnel/runtime/py_ref.hpp"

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

}  // namespace varnel::convert
