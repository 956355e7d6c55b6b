// Re-rendering of reported values for the output when the inputs held values compared only by
// identity: class-attribute entries are dropped and every identity-only value is listed, so that
// the binding can refuse to show it.
#pragma once

#include <string>
#include <vector>

#include "telva_core/path.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::value {

// One identity-only value that the output would have to show but cannot.
struct Unrendered {
  path::Path path;  // below the value passed to rendered_at
  std::string display_name;
  std::string identity;
};

// A rebuilt copy of `value` without the class-attribute entries of its objects; appends to
// `unrendered` every Opaque object met, in walk order. `working_path` is extended and restored
// while descending; callers pass it empty so that the listed paths are relative to `value`.
// Recurses once per container level: deep values need a large stack.
Value rendered_at(const Value& value, path::Path& working_path,
                  std::vector<Unrendered>& unrendered);

}  // namespace telva_core::value
