// The key pass's result in its two forms. The single-threaded key pass gives the classified keys
// alone; the partitioned one also hands over the right rows it captured, and that form is what
// selects the partitioned member path.
#pragma once

#include <variant>

#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/key_pass/right_capture.hpp"

namespace telva_arrow::key_pass {

struct PartitionedKeys {
  ClassifiedKeys keys;
  // The right rows the member path needs, so that it never reads the right input again.
  RightCapture capture;
};

using KeyPassResult = std::variant<ClassifiedKeys, PartitionedKeys>;

}  // namespace telva_arrow::key_pass
