// The early returns of the code at Arrow's edge: functions that return arrow::Status or
// arrow::Result because Arrow calls them (the stream and file interfaces the spool implements, type
// visitors, cell formatters) or because their caller hands Arrow's own text on (the C data
// interface). They pass an Arrow failure on unchanged, as TELVA_RETURN_NOT_OK and
// TELVA_ASSIGN_OR_RETURN pass on the engine's; the engine converts it where it calls such a
// function (`from_arrow`, error.hpp). A failure of one vocabulary does not convert into the other's
// return type, so a function that mixes the two pairs does not compile.
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>

#include <utility>

#include "telva_base/result.hpp"

namespace telva_arrow::common {

// The failure carried by an Arrow status or result (called on the failure path only).
inline arrow::Status arrow_status(arrow::Status status) {
  return status;
}
template <class T>
arrow::Status arrow_status(const arrow::Result<T>& result) {
  return result.status();
}

}  // namespace telva_arrow::common

// Returns the failure of an arrow::Status or arrow::Result expression from the enclosing function.
#define TELVA_ARROW_RETURN_NOT_OK(expr)                                \
  do {                                                                 \
    const auto& telva_arrow_status_ = (expr);                          \
    if (!telva_arrow_status_.ok()) [[unlikely]] {                      \
      return ::telva_arrow::common::arrow_status(telva_arrow_status_); \
    }                                                                  \
  } while (false)

#define TELVA_ARROW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto&& tmp = (expr);                                    \
  if (!tmp.ok()) [[unlikely]] {                           \
    return tmp.status();                                  \
  }                                                       \
  lhs = std::move(tmp).MoveValueUnsafe()

// `TELVA_ARROW_ASSIGN_OR_RETURN(auto x, arrow_call());` binds the value of an arrow::Result or
// returns its failure.
#define TELVA_ARROW_ASSIGN_OR_RETURN(lhs, expr) \
  TELVA_ARROW_ASSIGN_OR_RETURN_IMPL(TELVA_CONCAT(telva_arrow_result_, __LINE__), lhs, expr)
