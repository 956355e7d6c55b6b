// Member difference of two sets or two frozensets of one class.
#pragma once

#include <cstddef>
#include <span>

#include "telva_core/error.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value.hpp"

namespace telva_core::ignore_order {
class IgnoreOrderMemo;
}  // namespace telva_core::ignore_order

namespace telva_core::diff::set {

error::DiffResult<report::Report> set_diff(path::Path& path, std::span<const value::Value> items1,
                                           std::span<const value::Value> items2, std::size_t depth,
                                           std::size_t max_depth,
                                           ignore_order::IgnoreOrderMemo& memo);

}  // namespace telva_core::diff::set
