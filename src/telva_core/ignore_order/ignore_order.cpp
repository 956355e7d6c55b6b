#include "telva_core/ignore_order/ignore_order.hpp"

#include <cstdio>
#include <cstdlib>

namespace telva_core::ignore_order {

// Stand-in until the ignore-order matching exists: stopping is the only honest answer, since an
// empty report would claim that the lists are equal.
error::DiffResult<report::Report> ignore_order_array_diff(path::Path&,
                                                          std::span<const value::Value>,
                                                          std::span<const value::Value>,
                                                          std::size_t,
                                                          const diff::options::DiffOptions&,
                                                          IgnoreOrderMemo&) {
  std::fputs("telva_core: ignore_order list comparison is not available in this build\n", stderr);
  std::abort();
}

}  // namespace telva_core::ignore_order
