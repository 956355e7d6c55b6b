#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>

#include "telva_base/check.hpp"

namespace telva_arrow::common {

// Hashing and rendering both bring every time unit to nanoseconds, so that 1 s and 1000 ms are
// one value to the diff.
inline std::int64_t nanos_per_unit(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      return 1'000'000'000;
    case arrow::TimeUnit::MILLI:
      return 1'000'000;
    case arrow::TimeUnit::MICRO:
      return 1'000;
    case arrow::TimeUnit::NANO:
      return 1;
  }
  TELVA_UNREACHABLE("a time unit outside Arrow's four");
}

}  // namespace telva_arrow::common
