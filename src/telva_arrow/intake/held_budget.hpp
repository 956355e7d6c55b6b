// The memory budget of a diff's intake: the memory that the two inputs' batches kept in place, in
// their producers' own buffers, and the engine's own structures for their rows may take together.
#pragma once

#include <cstdint>

namespace telva_arrow::intake {

// Shared by both inputs of one diff, used by one thread at a time. Every row taken in counts for
// the engine's structures, held or spooled; a batch is held when its bytes fit beside those and
// the batches held so far, and the first one that does not sends the rest of its input to the
// spool file. Rows that come later still count, so what is held may outgrow the budget by the end
// of the intake: the excess is then spooled after all (`SpooledInput::spool_held`).
class HeldBudget {
 public:
  // What the engine builds per row of either input, about: the key and row hashes of both key
  // passes, the key index of the partitioned pass, the per-worker buffers and the allocator's
  // caches. The single-threaded pass keeps 32 bytes of pairs a row of each side; the partitioned
  // one about 45 bytes a left row in its key index and the right side's hashes as they stream.
  static constexpr std::uint64_t kEngineBytesPerRow = 64;

  explicit HeldBudget(std::uint64_t bytes) noexcept : limit_(bytes) {}

  // Half the memory available to the process (its control group's headroom included), so that the
  // caller's other work, the producers' batches in flight and the estimate's error keep the rest.
  static HeldBudget for_diff();

  // Counts `rows` taken in, whether they are held or spooled.
  void count_rows(std::uint64_t rows) noexcept;

  // Takes `bytes` when they fit beside what is held and the rows counted so far; false, with
  // nothing taken, otherwise.
  bool take(std::uint64_t bytes) noexcept;

  // `bytes` held so far are spooled after all.
  void give_back(std::uint64_t bytes) noexcept;

  // How far what is held and the rows counted exceed the budget; 0 within it.
  std::uint64_t excess() const noexcept;

 private:
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  std::uint64_t engine_ = 0;
};

}  // namespace telva_arrow::intake
