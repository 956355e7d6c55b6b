/*
 * Turns an Arrow array into the plain-pointer description that the vector kernels read, and picks
 * which kernel runs. `lane_column` checks the buffers, lets `described` map the type through the
 * `fixed`, `scaled` and `binary` helpers, then attaches the validity bitmap; an empty result sends
 * the column to the scalar encoder. The description borrows the array's buffers, so the array must
 * outlive it. The CPU is probed once, and the other kernel functions compare against that cached
 * answer.
 */
#include "telva_arrow/hashing/lane_hashing.hpp"

#include <arrow/array.h>
#include <arrow/type.h>

#include "telva_arrow/common/time_unit.hpp"
#include "telva_arrow/hashing/cell_tags.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::hashing::lanes {
namespace {

using arrow::Type;

// `values` is already advanced to row 0, while `offset` is kept for the bitmap, which is addressed
// in bits. An Int32 array with offset 3 gets `values` 12 bytes in, and its row 0 is validity bit
// 3.
LaneColumn fixed(const arrow::Array& column, CellKind kind, int width) {
  LaneColumn c;
  c.kind = kind;
  c.width = static_cast<std::uint8_t>(width);
  c.offset = column.offset();
  c.values = column.data()->buffers[1]->data() + column.offset() * width;
  return c;
}

LaneColumn scaled(const arrow::Array& column, CellKind kind, int width, std::uint8_t tag,
                  arrow::TimeUnit::type unit, int zone_byte) {
  LaneColumn c = fixed(column, kind, width);
  c.tag = tag;
  c.factor = common::nanos_per_unit(unit);
  c.zone_byte = static_cast<std::int8_t>(zone_byte);
  return c;
}

// The fixed-width values here are the offsets, so `width` only serves to step to row 0's offset.
// The offsets count from the start of the data buffer, so `data` is not advanced by the array's
// offset.
template <class Offset>
LaneColumn binary(const arrow::Array& column, CellKind kind, std::uint8_t tag) {
  LaneColumn c = fixed(column, kind, sizeof(Offset));
  c.tag = tag;
  const auto& data = column.data()->buffers[2];
  // An array of empty strings may come without a data buffer: no lane reads it then.
  c.data = data != nullptr ? data->data() : nullptr;
  // The kernels use this size to decide whether an 8-byte load near the buffer's end stays inside
  // it.
  c.data_bytes = data != nullptr ? data->size() : 0;
  return c;
}

std::optional<LaneColumn> described(const arrow::Array& column) {
  switch (column.type_id()) {
    case Type::NA: {
      LaneColumn c;
      c.kind = CellKind::Null;
      return c;
    }
    case Type::BOOL: {
      LaneColumn c;
      c.kind = CellKind::Boolean;
      c.offset = column.offset();
      // Not advanced: an offset of 3 bits has no byte address, so the kernel adds `offset` to the
      // bit index itself.
      c.values = column.data()->buffers[1]->data();
      return c;
    }
    case Type::INT8:
      return fixed(column, CellKind::Signed, 1);
    case Type::INT16:
      return fixed(column, CellKind::Signed, 2);
    case Type::INT32:
      return fixed(column, CellKind::Signed, 4);
    case Type::INT64:
      return fixed(column, CellKind::Signed, 8);
    case Type::UINT8:
      return fixed(column, CellKind::Unsigned, 1);
    case Type::UINT16:
      return fixed(column, CellKind::Unsigned, 2);
    case Type::UINT32:
      return fixed(column, CellKind::Unsigned, 4);
    case Type::UINT64:
      return fixed(column, CellKind::Unsigned, 8);
    case Type::FLOAT:
      return fixed(column, CellKind::Float32, 4);
    case Type::DOUBLE:
      return fixed(column, CellKind::Float64, 8);
    case Type::DATE32:
      return fixed(column, CellKind::Date32, 4);
    case Type::TIMESTAMP: {
      const auto& type = static_cast<const arrow::TimestampType&>(*column.type());
      // Only the presence of a zone is encoded, so equal instants in two different zones hash
      // alike.
      return scaled(column, CellKind::Scaled64, 8, kTagTimestamp, type.unit(),
                    type.timezone().empty() ? 0 : 1);
    }
    case Type::TIME32: {
      const auto unit = static_cast<const arrow::Time32Type&>(*column.type()).unit();
      // Other units are refused before any row is read; the scalar encoder says so if one comes.
      if (unit != arrow::TimeUnit::SECOND && unit != arrow::TimeUnit::MILLI) return std::nullopt;
      return scaled(column, CellKind::Scaled32, 4, kTagTime, unit, -1);
    }
    case Type::TIME64: {
      const auto unit = static_cast<const arrow::Time64Type&>(*column.type()).unit();
      if (unit != arrow::TimeUnit::MICRO && unit != arrow::TimeUnit::NANO) return std::nullopt;
      return scaled(column, CellKind::Scaled64, 8, kTagTime, unit, -1);
    }
    case Type::DURATION:
      return scaled(column, CellKind::Scaled64, 8, kTagDuration,
                    static_cast<const arrow::DurationType&>(*column.type()).unit(), -1);
    case Type::STRING:
      return binary<std::int32_t>(column, CellKind::Binary32, kTagUtf8);
    case Type::BINARY:
      return binary<std::int32_t>(column, CellKind::Binary32, kTagBinary);
    case Type::LARGE_STRING:
      return binary<std::int64_t>(column, CellKind::Binary64, kTagUtf8);
    case Type::LARGE_BINARY:
      return binary<std::int64_t>(column, CellKind::Binary64, kTagBinary);
    default:
      return std::nullopt;
  }
}

// AVX-512 needs both features, since the kernels multiply 64-bit lanes and convert them to and
// from doubles, which DQ adds. A CPU with only the F part falls through to the AVX2 test.
HashKernel detect() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
    return HashKernel::Avx512;
  }
  if (__builtin_cpu_supports("avx2")) return HashKernel::Avx2;
  return HashKernel::Scalar;
}

}  // namespace

std::optional<LaneColumn> lane_column(const arrow::Array& column) {
  // A Null-typed column has no buffers at all; every other kind reads its value buffer.
  if (column.type_id() != Type::NA &&
      (column.data()->buffers.size() < 2 || column.data()->buffers[1] == nullptr)) {
    return std::nullopt;
  }
  std::optional<LaneColumn> c = described(column);
  // Without nulls `validity` stays null, which puts the kernels on their all-valid path.
  if (c && c->kind != CellKind::Null && column.null_count() > 0) {
    c->validity = column.null_bitmap_data();
  }
  return c;
}

HashKernel best_kernel() noexcept {
  static const HashKernel best = detect();
  return best;
}

// Relies on the enumerators being ordered slowest first: when the best is Avx2 (1), Scalar (0)
// passes and Avx512 (2) does not.
bool kernel_supported(HashKernel kernel) noexcept {
  return static_cast<int>(kernel) <= static_cast<int>(best_kernel());
}

// Scalar has to be ruled out first, because the choice below maps everything but Avx512 to the
// AVX2 operations.
const KernelOps& kernel_ops(HashKernel kernel) {
  TELVA_CHECK(kernel != HashKernel::Scalar && kernel_supported(kernel),
              "a vector kernel this CPU runs");
  return kernel == HashKernel::Avx512 ? avx512_ops() : avx2_ops();
}

}  // namespace telva_arrow::hashing::lanes
