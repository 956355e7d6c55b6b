// The switch that turns the fast paths off (the walk that settles equal parts of plain trees, and
// the ignore-order pairing's search that skips pairs it proves too far apart), so that tests can
// run the same inputs through both paths and compare. It is an internal test aid, not part of the
// module's interface: the module carries it as the private function `_force_full_path`.
#pragma once

#include <Python.h>

namespace varnel::value_diff {

// Whether every call must take the full path (convert both inputs whole, then diff, measuring
// every ignore-order pair).
bool full_path_forced() noexcept;

// Method description of `_force_full_path(on)`, which sets the switch and returns its previous
// setting.
PyMethodDef* full_path_switch_def() noexcept;

}  // namespace varnel::value_diff
