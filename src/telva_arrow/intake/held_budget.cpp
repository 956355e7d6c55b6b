#include "telva_arrow/intake/held_budget.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "telva_base/machine.hpp"

namespace telva_arrow::intake {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Ratios are kept in 1/1024ths.
constexpr std::uint64_t kOne = 1024;
// Past any real ratio, and far from overflowing the arithmetic on it.
constexpr std::uint64_t kMaxPinRatio = kOne << 20;

std::uint64_t saturated_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > kMax - a ? kMax : a + b;
}

std::uint64_t saturated_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > kMax / b ? kMax : a * b;
}

MemoryReading read_machine() {
  return {telva_base::machine::anonymous_resident_bytes(), telva_base::machine::memory_available()};
}

}  // namespace

HeldBudget::HeldBudget(std::uint64_t bytes, MemoryMeter meter, std::uint64_t reading_every)
    : limit_(bytes),
      meter_(std::move(meter)),
      reading_every_(reading_every),
      unread_(reading_every) {
  if (meter_) base_ = meter_().resident;
}

HeldBudget HeldBudget::for_diff() {
  return HeldBudget(telva_base::machine::memory_available() / 2, read_machine);
}

void HeldBudget::count_batch(InputSide side, std::uint64_t rows, std::uint64_t bytes) {
  const std::uint64_t per_row =
      side == InputSide::kLeft ? kLeftEngineBytesPerRow : kRightEngineBytesPerRow;
  engine_ = saturated_add(engine_, saturated_mul(rows, per_row));
  unread_ = saturated_add(unread_, bytes);
  in_flight_ = bytes;
  if (meter_ && unread_ >= reading_every_) read();
}

void HeldBudget::read() {
  const MemoryReading now = meter_();
  const std::uint64_t growth = now.resident > base_ ? now.resident - base_ : 0;
  // Everything the process took since the diff began counts against the batches in memory: what
  // their producer keeps beside them may go with its stream rather than with them, but a charge
  // too high only spools more. With nothing held yet there is nothing to measure it by.
  if (held_ > 0) {
    pin_ratio_ = std::clamp(saturated_mul(growth, kOne) / saturated_add(held_, in_flight_), kOne,
                            kMaxPinRatio);
  }
  limit_ = std::min(limit_, saturated_add(growth, now.available / 2));
  unread_ = 0;
  fresh_reading_ = true;
}

std::uint64_t HeldBudget::pinned(std::uint64_t held) const noexcept {
  return saturated_add(saturated_mul(held / kOne, pin_ratio_), (held % kOne) * pin_ratio_ / kOne);
}

bool HeldBudget::take(std::uint64_t bytes) noexcept {
  const std::uint64_t held = saturated_add(held_, bytes);
  if (saturated_add(pinned(held), engine_) > limit_) return false;
  held_ = held;
  in_flight_ = 0;
  return true;
}

void HeldBudget::read_memory() {
  in_flight_ = 0;
  if (meter_) read();
}

std::uint64_t HeldBudget::excess() const noexcept {
  const std::uint64_t used = saturated_add(pinned(held_), engine_);
  if (used <= limit_) return 0;
  // In buffer sizes, rounded up.
  const std::uint64_t over = used - limit_;
  return saturated_add(saturated_mul(over / pin_ratio_, kOne),
                       ((over % pin_ratio_) * kOne + pin_ratio_ - 1) / pin_ratio_);
}

std::uint64_t HeldBudget::excess_read() {
  if (!fresh_reading_) return 0;
  fresh_reading_ = false;
  const std::uint64_t bytes = excess();
  return bytes == 0 ? 0 : std::max(bytes, limit_ / 16);
}

void HeldBudget::give_back(std::uint64_t bytes) noexcept {
  held_ -= std::min(bytes, held_);
}

}  // namespace telva_arrow::intake
