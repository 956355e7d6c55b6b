#include "telva_core/diff/set.hpp"

#include <cstdio>
#include <cstdlib>

namespace telva_core::diff::set {

// Stand-in until the set member digests exist: stopping is the only honest answer, since an
// empty report would claim that the sets are equal.
error::DiffResult<report::Report> set_diff(path::Path&, std::span<const value::Value>,
                                           std::span<const value::Value>, std::size_t,
                                           std::size_t, ignore_order::IgnoreOrderMemo&) {
  std::fputs("telva_core: set comparison is not available in this build\n", stderr);
  std::abort();
}

}  // namespace telva_core::diff::set
