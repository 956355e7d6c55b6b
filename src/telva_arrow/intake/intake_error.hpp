// How the intake of an input fails: data the engine cannot read safely, or the engine itself.
#pragma once

#include <utility>

#include "telva_arrow/common/error.hpp"
#include "telva_base/result.hpp"

namespace telva_arrow::intake {

// Why the intake of an input stopped: the input holds data the engine cannot read safely, which
// the caller reports with the check's own text (it names the column), or the engine failed (a
// spool file, a pool thread), which the caller reports as any engine error.
struct IntakeError {
  // An engine failure.
  IntakeError(TableDiffError engine_error)  // NOLINT(google-explicit-constructor)
      : error(std::move(engine_error)) {}

  // The failed check's error, whose text is the whole message.
  static IntakeError invalid_data(TableDiffError check_error) {
    IntakeError e(std::move(check_error));
    e.invalid = true;
    return e;
  }

  TableDiffError error;
  bool invalid = false;
};

using IntakeStatus = telva_base::Status<IntakeError>;

// The check's failure of data that passed its checks when it was read and was written to since:
// its text, and what happened.
IntakeError changed_data(TableDiffError check_error);

}  // namespace telva_arrow::intake
