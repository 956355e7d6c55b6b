/*
 * Cuts an array whose type holds a union down to the rows its offset and length expose, so that
 * the children of the rebuilt nodes span only the values those rows reach. `window_of` picks a
 * routine by storage type; that routine works out the range each child needs, and `child_window`
 * checks the range, slices the child and calls `window_of` on it again. Rebuilt nodes start at
 * offset 0 and get rebased offsets where their layout has any. A range that does not fit its child
 * or buffer ends the walk with an Invalid status.
 */
#include "telva_arrow/common/union_window.hpp"

#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/storage_type.hpp"

namespace telva_arrow::common {
namespace {

using arrow::Type;
using Data = std::shared_ptr<arrow::ArrayData>;
using BufferPtr = std::shared_ptr<arrow::Buffer>;

arrow::Status outside_buffers() {
  return arrow::Status::Invalid("an array's window reaches past its buffers");
}

// `count` values of buffer `index` from the node's offset; null when `count` is 0.
template <class T>
arrow::Result<const T*> values_of(const arrow::ArrayData& data, std::size_t index,
                                  std::int64_t count) {
  // Nothing is read for a count of 0, so a missing buffer is accepted then. Otherwise the buffer
  // must also cover the rows before the offset: 4 values of 4 bytes at offset 3 need 28 bytes.
  if (count == 0) return nullptr;
  if (index >= data.buffers.size() || data.buffers[index] == nullptr ||
      data.buffers[index]->size() < (data.offset + count) * static_cast<std::int64_t>(sizeof(T))) {
    return outside_buffers();
  }
  return data.buffers[index]->data_as<T>() + data.offset;
}

// Buffer `index` from the node's offset, `width` bytes a row, shared; null when the node has none.
arrow::Result<BufferPtr> window_bytes(const arrow::ArrayData& data, std::size_t index,
                                      std::int64_t width) {
  if (index >= data.buffers.size() || data.buffers[index] == nullptr) return BufferPtr();
  // `SliceBufferSafe` reports a range outside the buffer as an error, so no separate size check is
  // needed here.
  return arrow::SliceBufferSafe(data.buffers[index], data.offset * width, data.length * width);
}

// The window's validity bitmap from bit 0: shared at a byte boundary, copied otherwise.
arrow::Result<BufferPtr> validity_window(const arrow::ArrayData& data) {
  if (data.buffers.empty() || data.buffers[0] == nullptr) return BufferPtr();
  const BufferPtr& bitmap = data.buffers[0];
  // Checked first because neither `SliceBuffer` nor `CopyBitmap` tests the range against the
  // buffer.
  if (bitmap->size() < arrow::bit_util::BytesForBits(data.offset + data.length)) {
    return outside_buffers();
  }
  // A buffer can only start on a whole byte. Offset 16 with 10 rows shares 2 bytes from byte 2,
  // while offset 5 needs its bits shifted into a new bitmap.
  if (data.offset % 8 == 0) {
    return arrow::SliceBuffer(bitmap, data.offset / 8, arrow::bit_util::BytesForBits(data.length));
  }
  return arrow::internal::CopyBitmap(arrow::default_memory_pool(), bitmap->data(), data.offset,
                                     data.length);
}

template <class T>
arrow::Result<std::pair<BufferPtr, T*>> allocate(std::int64_t count) {
  // The memory comes uninitialised, so callers must write each of the `count` values. The raw
  // pointer stays good when the buffer handle is moved, since only the handle changes place.
  TELVA_ARROW_ASSIGN_OR_RETURN(BufferPtr buffer,
                               arrow::AllocateBuffer(count * static_cast<std::int64_t>(sizeof(T))));
  T* values = reinterpret_cast<T*>(buffer->mutable_data());
  return std::make_pair(std::move(buffer), values);
}

// The same rows at offset 0 over the new buffers and children.
Data rebuilt(const arrow::ArrayData& data, std::vector<BufferPtr> buffers,
             std::vector<Data> children) {
  // The rows are the same, so the null count carries over, including the value Arrow uses for a
  // count not yet computed.
  auto out = arrow::ArrayData::Make(data.type, data.length, std::move(buffers), std::move(children),
                                    data.null_count.load(), 0);
  out->dictionary = data.dictionary;
  return out;
}

// Declared ahead because `child_window` and `window_of` call each other.
arrow::Result<Data> window_of(const Data& data);

arrow::Result<Data> child_window(const arrow::ArrayData& data, std::size_t index,
                                 std::int64_t begin, std::int64_t length) {
  if (index >= data.child_data.size() || data.child_data[index] == nullptr || begin < 0 ||
      length < 0 || begin + length > data.child_data[index]->length) {
    return outside_buffers();
  }
  // `begin` counts from the child's own offset, to which `Slice` adds it: a child at offset 2 cut
  // from 3 stands at offset 5.
  return window_of(data.child_data[index]->Slice(begin, length));
}

// A struct's, a sparse union's or a fixed-size list's children, read through the node's offset.
arrow::Result<std::vector<Data>> children_window(const arrow::ArrayData& data,
                                                 std::int64_t per_row) {
  std::vector<Data> children(data.child_data.size());
  // Slicing a parent leaves its children uncut, so the parent's offset is applied here. With 3
  // values a row, offset 2 and length 4 select the 12 child rows from 6 on.
  for (std::size_t i = 0; i < children.size(); ++i) {
    TELVA_ARROW_ASSIGN_OR_RETURN(
        children[i], child_window(data, i, data.offset * per_row, data.length * per_row));
  }
  return children;
}

// A first pass finds the lowest and highest offset used in each member, a second makes the offsets
// relative to the lowest. If the rows name members 0, 1, 0 at offsets 10, 4, 12, member 0 keeps
// rows 10 to 12, member 1 keeps row 4, and the new offsets are 0, 0, 2.
arrow::Result<Data> dense_union_window(const arrow::ArrayData& data, const arrow::UnionType& type) {
  const std::int64_t rows = data.length;
  TELVA_ARROW_ASSIGN_OR_RETURN(const std::int8_t* codes, values_of<std::int8_t>(data, 1, rows));
  TELVA_ARROW_ASSIGN_OR_RETURN(const std::int32_t* offsets, values_of<std::int32_t>(data, 2, rows));
  const std::vector<int>& child_ids = type.child_ids();
  const std::size_t members = data.child_data.size();
  std::vector<std::int64_t> first(members, std::numeric_limits<std::int64_t>::max());
  std::vector<std::int64_t> last(members, -1);
  const auto member_of = [&](std::int64_t row) -> int {
    const std::int8_t code = codes[row];
    if (code < 0 || static_cast<std::size_t>(code) >= child_ids.size()) return -1;
    const int child = child_ids[static_cast<std::size_t>(code)];
    // Arrow marks an unused code with a negative child id, which becomes a huge unsigned number
    // here and so fails the comparison.
    return static_cast<std::size_t>(child) < members ? child : -1;
  };
  for (std::int64_t row = 0; row < rows; ++row) {
    const int child = member_of(row);
    if (child < 0) return arrow::Status::Invalid("a dense union row names no member");
    const auto c = static_cast<std::size_t>(child);
    const std::int64_t offset = offsets[row];
    if (offset < 0 || data.child_data[c] == nullptr || offset >= data.child_data[c]->length) {
      return outside_buffers();
    }
    first[c] = std::min(first[c], offset);
    last[c] = std::max(last[c], offset);
  }
  TELVA_ARROW_ASSIGN_OR_RETURN(auto rebased, allocate<std::int32_t>(rows));
  for (std::int64_t row = 0; row < rows; ++row) {
    // The first pass has returned early on a row without a member, so the lookup cannot give -1
    // here, and no offset lies below its member's `first`.
    rebased.second[row] =
        static_cast<std::int32_t>(offsets[row] - first[static_cast<std::size_t>(member_of(row))]);
  }
  std::vector<Data> children(members);
  for (std::size_t c = 0; c < members; ++c) {
    // `last` is still -1 for a member that no row names; it gets an empty window, and its `first`,
    // still the largest integer, is not used.
    const bool reached = last[c] >= 0;
    TELVA_ARROW_ASSIGN_OR_RETURN(children[c], child_window(data, c, reached ? first[c] : 0,
                                                           reached ? last[c] - first[c] + 1 : 0));
  }
  TELVA_ARROW_ASSIGN_OR_RETURN(BufferPtr ids, window_bytes(data, 1, 1));
  // The first buffer is null because unions have no validity bitmap.
  return rebuilt(data, {nullptr, std::move(ids), std::move(rebased.first)}, std::move(children));
}

template <class Offset>
arrow::Result<Data> list_window(const arrow::ArrayData& data) {
  const std::int64_t rows = data.length;
  // A list without rows reaches no values, and may come without offsets (no buffer, or one of no
  // bytes), which then are not read.
  static constexpr Offset kNoValues[] = {0};
  const Offset* offsets = kNoValues;
  if (rows > 0) {
    TELVA_ARROW_ASSIGN_OR_RETURN(offsets, values_of<Offset>(data, 1, rows + 1));
  }
  // Offsets 4, 6, 9 become 0, 2, 5 over the 5 values from row 4 on. Without rows both ends are the
  // single 0 of `kNoValues`, and the result still gets a one-entry offsets buffer.
  const std::int64_t first = offsets[0];
  const std::int64_t last = offsets[rows];
  if (first < 0 || last < first) return outside_buffers();
  TELVA_ARROW_ASSIGN_OR_RETURN(auto rebased, allocate<Offset>(rows + 1));
  for (std::int64_t row = 0; row <= rows; ++row) {
    rebased.second[row] = static_cast<Offset>(offsets[row] - first);
  }
  TELVA_ARROW_ASSIGN_OR_RETURN(BufferPtr validity, validity_window(data));
  TELVA_ARROW_ASSIGN_OR_RETURN(Data values, child_window(data, 0, first, last - first));
  return rebuilt(data, {std::move(validity), std::move(rebased.first)}, {std::move(values)});
}

// A list view's slots may point anywhere in its values, in any order; the window keeps the values
// from the first any valid, non-empty slot reaches to the last.
template <class Offset>
arrow::Result<Data> list_view_window(const arrow::ArrayData& data) {
  const std::int64_t rows = data.length;
  TELVA_ARROW_ASSIGN_OR_RETURN(const Offset* offsets, values_of<Offset>(data, 1, rows));
  TELVA_ARROW_ASSIGN_OR_RETURN(const Offset* sizes, values_of<Offset>(data, 2, rows));
  // Taken before the scan because its bits start at the window's first row, which lets `reaches`
  // use the same row number for the bitmap, the offsets and the sizes.
  TELVA_ARROW_ASSIGN_OR_RETURN(BufferPtr validity, validity_window(data));
  const std::uint8_t* valid = validity != nullptr ? validity->data() : nullptr;
  const auto reaches = [&](std::int64_t row) {
    return sizes[row] > 0 && (valid == nullptr || arrow::bit_util::GetBit(valid, row));
  };
  std::int64_t begin = std::numeric_limits<std::int64_t>::max();
  std::int64_t end = 0;
  for (std::int64_t row = 0; row < rows; ++row) {
    if (!reaches(row)) continue;
    if (offsets[row] < 0) return outside_buffers();
    begin = std::min<std::int64_t>(begin, offsets[row]);
    // Widened before adding, as two 32-bit values such as 2,000,000,000 each would overflow their
    // own type.
    end = std::max<std::int64_t>(end, static_cast<std::int64_t>(offsets[row]) + sizes[row]);
  }
  // A reached slot has a positive size and no negative offset, so `end` is 0 only when none was
  // reached; `begin` is then still the largest integer and must be reset.
  if (end == 0) begin = 0;
  TELVA_ARROW_ASSIGN_OR_RETURN(auto new_offsets, allocate<Offset>(rows));
  TELVA_ARROW_ASSIGN_OR_RETURN(auto new_sizes, allocate<Offset>(rows));
  for (std::int64_t row = 0; row < rows; ++row) {
    // Slots that reach nothing are set to 0, 0, since their old offsets may lie outside the values
    // kept. Offsets 7, 0, 3 with sizes 2, 0, 1 give `begin` 3 and `end` 9, hence new offsets 4, 0,
    // 0 over 6 values.
    const bool kept = reaches(row);
    new_offsets.second[row] = kept ? static_cast<Offset>(offsets[row] - begin) : Offset{0};
    new_sizes.second[row] = kept ? sizes[row] : Offset{0};
  }
  TELVA_ARROW_ASSIGN_OR_RETURN(Data values, child_window(data, 0, begin, end - begin));
  return rebuilt(data,
                 {std::move(validity), std::move(new_offsets.first), std::move(new_sizes.first)},
                 {std::move(values)});
}

// Recursion follows the type's levels, which the depth check has bounded.
arrow::Result<Data> window_of(const Data& data) {
  // A subtree without a union is handed back as the same node, with its offset and whole buffers.
  if (!holds_union(*data->type)) return data;
  const arrow::DataType& storage = storage_type_of(*data->type);
  switch (storage.id()) {
    case Type::SPARSE_UNION: {
      TELVA_ARROW_ASSIGN_OR_RETURN(BufferPtr ids, window_bytes(*data, 1, 1));
      TELVA_ARROW_ASSIGN_OR_RETURN(auto children, children_window(*data, 1));
      return rebuilt(*data, {nullptr, std::move(ids)}, std::move(children));
    }
    case Type::DENSE_UNION:
      return dense_union_window(*data, static_cast<const arrow::UnionType&>(storage));
    case Type::STRUCT:
    case Type::FIXED_SIZE_LIST: {
      const std::int64_t per_row =
          storage.id() == Type::STRUCT
              ? 1
              : static_cast<const arrow::FixedSizeListType&>(storage).list_size();
      TELVA_ARROW_ASSIGN_OR_RETURN(BufferPtr validity, validity_window(*data));
      TELVA_ARROW_ASSIGN_OR_RETURN(auto children, children_window(*data, per_row));
      return rebuilt(*data, {std::move(validity)}, std::move(children));
    }
    case Type::LIST:
    case Type::MAP:
      return list_window<std::int32_t>(*data);
    case Type::LARGE_LIST:
      return list_window<std::int64_t>(*data);
    case Type::LIST_VIEW:
      return list_view_window<std::int32_t>(*data);
    case Type::LARGE_LIST_VIEW:
      return list_view_window<std::int64_t>(*data);
    default:
      // A run-end encoded node: Arrow's concatenation copies only the runs its window reaches. A
      // dictionary: its values are an array of their own, which every slice of the column shares.
      return data;
  }
}

}  // namespace

// Recursion follows the type's levels, which the depth check has bounded.
bool holds_union(const arrow::DataType& type) {
  const arrow::DataType& storage = storage_type_of(type);
  switch (storage.id()) {
    case Type::SPARSE_UNION:
    case Type::DENSE_UNION:
      return true;
    case Type::DICTIONARY:
      // A dictionary's values are not among its type's fields, so they are looked into separately.
      return holds_union(*static_cast<const arrow::DictionaryType&>(storage).value_type());
    default:
      return std::any_of(storage.fields().begin(), storage.fields().end(),
                         [](const auto& field) { return holds_union(*field->type()); });
  }
}

arrow::Result<std::shared_ptr<arrow::ArrayData>> union_window(
    const std::shared_ptr<arrow::ArrayData>& data) {
  return window_of(data);
}

}  // namespace telva_arrow::common
