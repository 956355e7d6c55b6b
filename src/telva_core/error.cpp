/*
 * Builds the errors that name a place and reads that place back from them.
 */
#include "telva_core/error.hpp"

#include "telva_base/utf8.hpp"
#include "telva_core/path.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::error {

const std::string& Error::path() const noexcept {
  // The result is a reference, so the empty text must outlive the call.
  static const std::string kNoPlace;
  if (const auto* e = as_max_depth()) return e->path;
  if (const auto* e = as_utc_out_of_range()) return e->path;
  return kNoPlace;
}

Error max_depth_at(std::span<const path::PathSegment> path, std::uint64_t max_depth) {
  // The error owns its text, so it stays valid when the walk changes its path.
  return MaxDepth{telva_base::utf8::decode_lossy(path::render_path(path).bytes()), max_depth};
}

Error utc_out_of_range_at(std::span<const path::PathSegment> path) {
  return UtcOutOfRange{telva_base::utf8::decode_lossy(path::render_path(path).bytes())};
}

}  // namespace telva_core::error
