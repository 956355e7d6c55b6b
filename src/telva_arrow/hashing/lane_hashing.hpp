// Lane-parallel hashing: the SipHash-1-3-128 states of many rows kept side by side, one word array
// per state word, and advanced several rows at a time in the vector registers of the CPU.
//
// The batch hashing (batch_hashing.hpp) is column-major: every column feeds its cells into the
// states of a chunk of rows. That layout lets one vector instruction advance the states of 4 (AVX2)
// or 8 (AVX-512) rows at once: each lane keeps its own partial block and length, so rows whose
// byte streams fall differently on the 8-byte block boundaries (after a null, or a string) still
// get exactly the stream of the canonical encoding; a lane that completes no block in a step keeps
// its state. The hash values are those of the scalar `SipHash13` fed the same bytes, which a test
// checks for every kernel the CPU offers.
//
// The kernels are chosen once, at run time, from the CPU's features; a CPU without AVX2 hashes
// with the scalar `SipHash13` states. Column types without a lane encoder (decimals, Float16,
// Date64, views, fixed-size binary, intervals) are fed through the scalar encoder on a copy of the
// states and copied back, so every type hashes on every kernel.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>

namespace telva_arrow::hashing::lanes {

// Rows whose states are advanced together: a multiple of every kernel's lane count, and small
// enough that the states of a chunk stay in the core's cache while the columns pass over them.
inline constexpr std::int64_t kChunkRows = 512;

// The SipHash states of up to kChunkRows rows, word by word.
struct alignas(64) LaneStates {
  std::uint64_t v0[kChunkRows];
  std::uint64_t v1[kChunkRows];
  std::uint64_t v2[kChunkRows];
  std::uint64_t v3[kChunkRows];
  std::uint64_t tail[kChunkRows];    // bytes of the unfinished block, first byte lowest
  std::uint64_t length[kChunkRows];  // bytes written so far
};

// How a column's cells are encoded, for the types the lane kernels encode themselves.
enum class CellKind : std::uint8_t {
  Null,      // a Null-typed column: every cell is the null tag
  Boolean,   // bit-packed values, encoded as the integers 0 and 1
  Signed,    // Int8 .. Int64 (`width` bytes)
  Unsigned,  // UInt8 .. UInt64 (`width` bytes)
  Float32,   // widened to binary64 first
  Float64,   //
  Scaled32,  // Time32: the 32-bit value times `factor`, as i128 after `tag`
  Scaled64,  // Timestamp, Time64, Duration: the 64-bit value times `factor`, as i128
  Date32,    // tag, byte 0, i64 days
  Binary32,  // Utf8 / Binary (32-bit offsets): `tag`, u64 length, bytes
  Binary64,  // LargeUtf8 / LargeBinary (64-bit offsets)
};

// One column as the lane kernels read it: plain pointers into its Arrow buffers.
struct LaneColumn {
  CellKind kind = CellKind::Null;
  std::uint8_t width = 0;      // Signed / Unsigned: bytes per value
  std::uint8_t tag = 0;        // Scaled32 / Scaled64 / Binary32 / Binary64
  std::int8_t zone_byte = -1;  // Scaled64 of a timestamp: 0 or 1 after the tag; else -1
  std::int64_t factor = 1;     // Scaled32 / Scaled64: to nanoseconds (at most 10^9)
  std::int64_t offset = 0;     // the array's offset, in rows
  // The validity bitmap (bit `offset` is row 0); null when the column holds no null.
  const std::uint8_t* validity = nullptr;
  // Fixed-width values (row 0 at `values` + offset), the value bitmap of booleans (bit `offset`
  // is row 0), or the offsets of the binary kinds (row 0's at `values` + offset).
  const void* values = nullptr;
  // The binary kinds' data buffer.
  const std::uint8_t* data = nullptr;
  std::int64_t data_bytes = 0;
};

// A decoded column (no dictionary) as the lane kernels read it; nothing when its type has no
// lane encoder and goes through the scalar one.
std::optional<LaneColumn> lane_column(const arrow::Array& column);

// The implementations of the batch hashing, slowest first.
enum class HashKernel : std::uint8_t { Scalar, Avx2, Avx512 };

// Whether this CPU (and its operating system) can run a kernel. Scalar always can.
bool kernel_supported(HashKernel kernel) noexcept;

// The fastest kernel this CPU runs, chosen once per process.
HashKernel best_kernel() noexcept;

// One vector kernel (never Scalar).
struct KernelOps {
  // States 0..rows-1 keyed with (k0, k1), each having consumed the one byte `domain`.
  void (*start)(LaneStates& states, std::int64_t rows, std::uint64_t k0, std::uint64_t k1,
                std::uint8_t domain) noexcept;
  // Feeds rows begin..begin+rows-1 of `column` into states 0..rows-1.
  void (*feed)(const LaneColumn& column, std::int64_t begin, std::int64_t rows,
               LaneStates& states) noexcept;
  // The hashes of states 0..rows-1: low and high words.
  void (*finish)(const LaneStates& states, std::int64_t rows, std::uint64_t* low,
                 std::uint64_t* high) noexcept;
};

// The operations of a supported vector kernel.
const KernelOps& kernel_ops(HashKernel kernel);

// Entry points of the kernel files, each built for its instruction set.
const KernelOps& avx2_ops() noexcept;
const KernelOps& avx512_ops() noexcept;

}  // namespace telva_arrow::hashing::lanes
