// The memory budget of a diff's intake: how many bytes of imported batches the two inputs may keep
// in place, in their producers' own buffers, instead of writing them to their spool files.
#pragma once

#include <cstdint>

namespace telva_arrow::intake {

// Shared by both inputs of one diff and taken by whole imported batches in input order: a batch
// that fits is held, and the first one that does not sends the rest of its input to the spool
// file. Used by one thread at a time.
class HeldBudget {
 public:
  explicit HeldBudget(std::uint64_t bytes) noexcept : remaining_(bytes) {}

  // Half the memory available to the process (its control group's headroom included), so that the
  // engine's own structures and the caller's other work keep the other half.
  static HeldBudget for_diff();

  // Takes `bytes` when they fit in what remains; false, with nothing taken, otherwise.
  bool take(std::uint64_t bytes) noexcept {
    if (bytes > remaining_) return false;
    remaining_ -= bytes;
    return true;
  }

  std::uint64_t remaining() const noexcept { return remaining_; }

 private:
  std::uint64_t remaining_;
};

}  // namespace telva_arrow::intake
