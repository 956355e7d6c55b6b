// The text of a check's refusal, streamed from its parts: the C data checks name columns, counts,
// offsets and sizes of several integer types in one message.
#pragma once

#include <sstream>
#include <string>
#include <utility>

namespace telva_arrow::c_data {

// The streamed texts of `args`, one after another.
template <typename... Args>
std::string text_of(Args&&... args) {
  std::ostringstream out;
  (out << ... << std::forward<Args>(args));
  return std::move(out).str();
}

}  // namespace telva_arrow::c_data
