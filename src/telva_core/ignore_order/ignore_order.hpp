// Lists and tuples compared without regard to the order or repetition of their items.
#pragma once

#include <cstddef>
#include <span>

#include "telva_core/diff/options.hpp"
#include "telva_core/error.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value.hpp"

namespace telva_core::ignore_order {

class IgnoreOrderMemo;

error::DiffResult<report::Report> ignore_order_array_diff(path::Path& path,
                                                          std::span<const value::Value> t1,
                                                          std::span<const value::Value> t2,
                                                          std::size_t depth,
                                                          const diff::options::DiffOptions& options,
                                                          IgnoreOrderMemo& memo);

}  // namespace telva_core::ignore_order
