/*
 * Gives Arrow's cast a tree of array nodes in which a null view slot has size zero.
 * `cast_from_views` starts `emptied` at the root; it descends through containers and, at a view
 * node, lets `null_slot_holds_something` decide whether `emptied_view_node` has to copy. An
 * unchanged node comes back as the same pointer, and each level compares pointers to learn whether
 * it must be rebuilt. The input's nodes and buffers are not written to.
 */
#include "telva_arrow/common/null_views.hpp"

#include <arrow/array.h>
#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/compute/cast.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/compute_init.hpp"

namespace telva_arrow::common {
namespace {

using arrow::Type;
using Data = std::shared_ptr<arrow::ArrayData>;
using View = arrow::BinaryViewType::c_type;
static_assert(sizeof(View) == 16, "a view is 16 bytes, and the empty view is all zeros");

bool null_slot_holds_something(const arrow::ArrayData& data) {
  // Without a validity bitmap no slot is null, so there is nothing to empty.
  if (data.length == 0 || data.buffers.size() < 2 || data.buffers[0] == nullptr ||
      data.buffers[1] == nullptr) {
    return false;
  }
  const std::uint8_t* valid = data.buffers[0]->data();
  const View* views = data.GetValues<View>(1);
  for (std::int64_t i = 0; i < data.length; ++i) {
    // `GetValues` has already added the offset but `GetBit` has not: at offset 3, row 0 is
    // `views[0]` and bit 3.
    if (!arrow::bit_util::GetBit(valid, data.offset + i) && views[i].size() != 0) return true;
  }
  return false;
}

// The view node at offset 0 over a copy of its window's views, its null slots emptied.
arrow::Result<Data> emptied_view_node(const arrow::ArrayData& data) {
  const std::int64_t rows = data.length;
  TELVA_ARROW_ASSIGN_OR_RETURN(
      std::shared_ptr<arrow::Buffer> views,
      arrow::AllocateBuffer(rows * static_cast<std::int64_t>(sizeof(View))));
  auto* out = reinterpret_cast<View*>(views->mutable_data());
  std::memcpy(out, data.GetValues<View>(1), static_cast<std::size_t>(rows) * sizeof(View));
  const std::uint8_t* valid = data.buffers[0]->data();
  for (std::int64_t i = 0; i < rows; ++i) {
    if (!arrow::bit_util::GetBit(valid, data.offset + i)) std::memset(&out[i], 0, sizeof(View));
  }
  std::shared_ptr<arrow::Buffer> validity;
  // The new node starts at offset 0, so row 0 must be bit 0 of its bitmap. Offset 16 can share the
  // buffer from byte 2; offset 3 needs its bits shifted into a copy.
  if (data.offset % 8 == 0) {
    validity =
        arrow::SliceBuffer(data.buffers[0], data.offset / 8, arrow::bit_util::BytesForBits(rows));
  } else {
    TELVA_ARROW_ASSIGN_OR_RETURN(validity, arrow::internal::CopyBitmap(arrow::default_memory_pool(),
                                                                       valid, data.offset, rows));
  }
  // The data buffers after the first two stay shared and in order, since the copied views refer to
  // them by index.
  auto buffers = data.buffers;
  buffers[0] = std::move(validity);
  buffers[1] = std::move(views);
  return arrow::ArrayData::Make(data.type, rows, std::move(buffers), data.null_count.load(), 0);
}

// Recursion follows the type's levels, which the depth check has bounded.
arrow::Result<Data> emptied(const Data& data) {
  switch (data->type->id()) {
    case Type::STRING_VIEW:
    case Type::BINARY_VIEW:
      if (!null_slot_holds_something(*data)) return data;
      return emptied_view_node(*data);
    case Type::STRUCT:
    case Type::LIST:
    case Type::LARGE_LIST:
    case Type::FIXED_SIZE_LIST:
    case Type::MAP: {
      Data out;
      for (std::size_t i = 0; i < data->child_data.size(); ++i) {
        if (data->child_data[i] == nullptr) continue;
        TELVA_ARROW_ASSIGN_OR_RETURN(Data child, emptied(data->child_data[i]));
        if (child == data->child_data[i]) continue;
        // Copied once, at the first changed child, so unchanged siblings stay shared. The parent's
        // offsets remain right because a replaced child keeps its length and its row order.
        if (out == nullptr) out = data->Copy();
        out->child_data[i] = std::move(child);
      }
      return out != nullptr ? out : data;
    }
    default:
      return data;
  }
}

}  // namespace

arrow::Result<std::shared_ptr<arrow::Array>> cast_from_views(
    const std::shared_ptr<arrow::Array>& array, const std::shared_ptr<arrow::DataType>& to) {
  TELVA_ARROW_ASSIGN_OR_RETURN(Data data, emptied(array->data()));
  const std::shared_ptr<arrow::Array> emptied_array =
      data == array->data() ? array : arrow::MakeArray(std::move(data));
  return arrow::compute::Cast(*emptied_array, to, arrow::compute::CastOptions::Safe(),
                              serial_exec_context());
}

}  // namespace telva_arrow::common
