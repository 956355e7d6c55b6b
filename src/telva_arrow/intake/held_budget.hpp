// The memory budget of a diff's intake: the memory that the two inputs' batches kept in place, in
// their producers' own buffers, and the engine's own structures for their rows may take together.
#pragma once

#include <cstdint>
#include <functional>

namespace telva_arrow::intake {

// What the process's memory looks like at one moment.
struct MemoryReading {
  // Anonymous resident bytes of the whole process.
  std::uint64_t resident = 0;
  // Bytes the process may still take.
  std::uint64_t available = 0;
};

enum class InputSide : std::uint8_t { kLeft, kRight };

// Shared by both inputs of one diff, used by one thread at a time. Every row taken in counts for
// the engine's structures, held or spooled; a batch is held when what the held batches pin with
// it fits beside those and the batches held so far, and the first one that does not sends the
// rest of its input to the spool file. Rows that come later still count, so what is held may
// outgrow the budget before the intake ends: the excess is then spooled after all
// (`SpooledInput::spool_held`).
//
// A batch's buffer sizes undercount what it pins: the producer's allocator rounds up and keeps
// pages that its own temporaries freed among the batches', its builders over-allocate, and a
// producer may keep memory of its own as it reads (batches read from parquet files pin about 1.5
// times their buffer sizes, and the reader keeps some 45 bytes a row more until its end). A budget
// with a meter therefore reads the process's memory as the batches come: the growth of its
// resident memory since the diff began, where larger than the buffer sizes held, is what the held
// batches are charged, in proportion to their sizes; and the budget shrinks to half of what the
// machine still has, beside that growth, when others took memory meanwhile.
class HeldBudget {
 public:
  // What the engine builds per row of each input, about: the key and row hashes of both key
  // passes, the key index of the partitioned pass, the per-worker buffers and the allocator's
  // caches. The single-threaded pass keeps 32 bytes of pairs a row of each side; the partitioned
  // one about 45 bytes a left row in its key index (44 to 52 measured from 10M to 100M rows a
  // side, its fixed part included) and only the right side's hashes as they stream. A figure per
  // side covers both passes without charging the right's rows the left's key index, which
  // would hold back room the engine never takes.
  static constexpr std::uint64_t kLeftEngineBytesPerRow = 48;
  static constexpr std::uint64_t kRightEngineBytesPerRow = 32;

  // The memory is read again after batches of this many bytes were taken in since the last
  // reading, so that small batches cost no system call each.
  static constexpr std::uint64_t kBytesBetweenReadings = std::uint64_t{32} << 20;

  using MemoryMeter = std::function<MemoryReading()>;

  // A fixed budget, held batches charged their buffer sizes.
  explicit HeldBudget(std::uint64_t bytes) noexcept : limit_(bytes) {}

  // `bytes`, and whatever the readings of `meter` show, read every `reading_every` bytes taken
  // in: see above.
  HeldBudget(std::uint64_t bytes, MemoryMeter meter,
             std::uint64_t reading_every = kBytesBetweenReadings);

  // Half the memory available to the process (its control group's headroom included), so that the
  // caller's other work and the estimate's error keep the rest; held batches are charged what the
  // process's resident memory shows them to pin.
  static HeldBudget for_diff();

  // Counts a batch of `rows` of the `side` input and `bytes` taken in, whether it is held or
  // spooled, and reads the memory when a reading is due. The batch is in memory until it is taken
  // or the next is counted.
  void count_batch(InputSide side, std::uint64_t rows, std::uint64_t bytes);

  // Takes a batch of `bytes` when what the held batches pin with it fits beside the rows counted
  // so far; false, with nothing taken, otherwise.
  bool take(std::uint64_t bytes) noexcept;

  // Reads the memory again, once every input is in, so that `excess` sees all the intake took.
  void read_memory();

  // How far what the held batches pin and the rows counted exceed the budget, in buffer sizes of
  // held batches: the held bytes that spooling must let go to end the excess; 0 within it.
  std::uint64_t excess() const noexcept;

  // Held bytes to spool while the inputs are still coming: the excess, when the memory was read
  // since the last call and shows one, made at least a sixteenth of the budget so that each input
  // is spooled in a few files; 0 otherwise, and always for a budget without a meter.
  std::uint64_t excess_read();

  // `bytes` held so far, by their buffer sizes, are spooled after all.
  void give_back(std::uint64_t bytes) noexcept;

 private:
  // Memory that batches of `held` bytes pin, by the last reading's measure.
  std::uint64_t pinned(std::uint64_t held) const noexcept;
  void read();

  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  std::uint64_t engine_ = 0;
  MemoryMeter meter_;
  // Anonymous resident bytes when the diff began.
  std::uint64_t base_ = 0;
  std::uint64_t reading_every_ = kBytesBetweenReadings;
  // Bytes taken in since the last reading; a first batch is read at once.
  std::uint64_t unread_ = kBytesBetweenReadings;
  // The last batch counted, while it is neither held nor let go: it is in memory too.
  std::uint64_t in_flight_ = 0;
  bool fresh_reading_ = false;
  // Memory pinned per byte held, in 1/1024ths; at least 1024.
  std::uint64_t pin_ratio_ = 1024;
};

}  // namespace telva_arrow::intake
