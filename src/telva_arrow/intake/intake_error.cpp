/*
 * Turns a failed recheck into the intake's invalid-data error, with the check's own text first and
 * the changed memory named after it.
 */
#include "telva_arrow/intake/intake_error.hpp"

#include <string>
#include <utility>

namespace telva_arrow::intake {

IntakeError changed_data(TableDiffError check_error) {
  std::string text = check_error.text();
  text.append(
      "; it passed its checks when it was read, so its memory was changed while the diff ran "
      "(an input must not change until the diff returns)");
  return IntakeError::invalid_data(TableDiffError::read(std::move(text)));
}

}  // namespace telva_arrow::intake
