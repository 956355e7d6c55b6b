#include "telva_arrow/intake/held_budget.hpp"

#include "telva_base/machine.hpp"

namespace telva_arrow::intake {

HeldBudget HeldBudget::for_diff() {
  return HeldBudget(telva_base::machine::memory_available() / 2);
}

}  // namespace telva_arrow::intake
