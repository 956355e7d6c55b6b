#include "telva_arrow/intake/held_budget.hpp"

#include <limits>

#include "telva_base/machine.hpp"

namespace telva_arrow::intake {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturated_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > kMax - a ? kMax : a + b;
}

}  // namespace

HeldBudget HeldBudget::for_diff() {
  return HeldBudget(telva_base::machine::memory_available() / 2);
}

void HeldBudget::count_rows(std::uint64_t rows) noexcept {
  const std::uint64_t bytes = rows > kMax / kEngineBytesPerRow ? kMax : rows * kEngineBytesPerRow;
  engine_ = saturated_add(engine_, bytes);
}

bool HeldBudget::take(std::uint64_t bytes) noexcept {
  if (saturated_add(saturated_add(held_, engine_), bytes) > limit_) return false;
  held_ += bytes;
  return true;
}

void HeldBudget::give_back(std::uint64_t bytes) noexcept {
  held_ -= bytes < held_ ? bytes : held_;
}

std::uint64_t HeldBudget::excess() const noexcept {
  const std::uint64_t used = saturated_add(held_, engine_);
  return used > limit_ ? used - limit_ : 0;
}

}  // namespace telva_arrow::intake
