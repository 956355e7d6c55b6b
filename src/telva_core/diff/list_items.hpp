// A run over two root lists compared without regard to order, of which the caller hands over only
// the items it could not settle.
//
// A caller that has found, without building values, items that have their identity on both sides
// and nowhere else in either list hands over the other items alone, with their positions and the
// number of identities it settled. The report is that of a whole run over the two lists under
// ignore_order (ignore_order::ignore_order_items_diff).
#pragma once

#include <cstddef>

#include "telva_base/cancellation.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/error.hpp"
#include "telva_core/ignore_order/ignore_order.hpp"
#include "telva_core/report.hpp"

namespace telva_core::diff::list_items {

// One run (one memo, no resolver) with `options.ignore_order` set; the list items of the findings
// are joined at the end as after a whole run. A `cancellation` (which may be null) that says stop
// ends it with error::Cancelled.
error::DiffResult<report::Report> diff_list_items(ignore_order::ListItems t1,
                                                  ignore_order::ListItems t2, std::size_t common,
                                                  const options::DiffOptions& options,
                                                  telva_base::Cancellation* cancellation = nullptr);

}  // namespace telva_core::diff::list_items
