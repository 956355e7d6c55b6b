// The test seam of ScopedThreads; not part of its interface.
#pragma once

#include <cstddef>

namespace telva_base::internal {

// The next `count` spawns succeed and the one after fails with `ThreadStartError`, once.
// Process-wide; tests only.
void fail_spawn_after_for_test(std::size_t count);

}  // namespace telva_base::internal
