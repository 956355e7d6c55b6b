#include "telva_arrow/common/batch_ops.hpp"

#include <arrow/array.h>
#include <arrow/array/util.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/dictionary_concat.hpp"
#include "telva_arrow/common/storage_type.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::common {

namespace {

// Whether buffer 1 of an array of `storage` type holds offsets, of which an array without rows
// still has one.
bool has_offsets(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::BINARY:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::MAP:
      return true;
    default:
      return false;
  }
}

// Every node is built from its type's layout: no validity bitmap, an allocation of no bytes for
// each other buffer the layout names (one zero for an offsets buffer), an empty array for each
// child and for a dictionary's values. Types that passed the nesting check bound the recursion.
arrow::Result<std::shared_ptr<arrow::ArrayData>> empty_data(
    const std::shared_ptr<arrow::DataType>& type) {
  const arrow::DataType& storage = storage_type_of(*type);
  const arrow::DataTypeLayout layout = storage.layout();
  std::vector<std::shared_ptr<arrow::Buffer>> buffers(layout.buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const auto& spec = layout.buffers[i];
    if (spec.kind == arrow::DataTypeLayout::ALWAYS_NULL) continue;
    if (i == 0 && spec.kind == arrow::DataTypeLayout::BITMAP) continue;
    const std::int64_t bytes = i == 1 && has_offsets(storage.id()) ? spec.byte_width : 0;
    TELVA_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer,
                                 arrow::AllocateBuffer(bytes));
    if (bytes > 0) std::memset(buffer->mutable_data(), 0, static_cast<std::size_t>(bytes));
    buffers[i] = std::move(buffer);
  }
  std::vector<std::shared_ptr<arrow::ArrayData>> children;
  children.reserve(static_cast<std::size_t>(storage.num_fields()));
  for (const auto& field : storage.fields()) {
    TELVA_ARROW_ASSIGN_OR_RETURN(auto child, empty_data(field->type()));
    children.push_back(std::move(child));
  }
  auto out = arrow::ArrayData::Make(type, 0, std::move(buffers), std::move(children),
                                    /*null_count=*/0);
  if (storage.id() == arrow::Type::DICTIONARY) {
    const auto& values = static_cast<const arrow::DictionaryType&>(storage).value_type();
    TELVA_ARROW_ASSIGN_OR_RETURN(out->dictionary, empty_data(values));
  }
  return out;
}

}  // namespace

arrow::Result<std::shared_ptr<arrow::Array>> empty_array(
    const std::shared_ptr<arrow::DataType>& type) {
  TELVA_ARROW_ASSIGN_OR_RETURN(auto data, empty_data(type));
  return arrow::MakeArray(std::move(data));
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> empty_batch(
    const std::shared_ptr<arrow::Schema>& schema) {
  arrow::ArrayVector columns;
  columns.reserve(static_cast<std::size_t>(schema->num_fields()));
  for (const auto& field : schema->fields()) {
    TELVA_ARROW_ASSIGN_OR_RETURN(auto column, empty_array(field->type()));
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(schema, 0, std::move(columns));
}

TableResult<std::shared_ptr<arrow::RecordBatch>> concat_or_empty(
    const std::shared_ptr<arrow::Schema>& schema,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  if (batches.empty()) {
    TELVA_ASSIGN_OR_RETURN(auto empty, from_arrow(empty_batch(schema)));
    return empty;
  }
  std::int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  const int fields = schema->num_fields();
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(fields));
  arrow::ArrayVector chunks;
  chunks.reserve(batches.size());
  for (int c = 0; c < fields; ++c) {
    chunks.clear();
    for (const auto& batch : batches) {
      TELVA_CHECK(batch->num_columns() > c,
                  "a concatenated batch has fewer columns than its schema");
      chunks.push_back(batch->column(c));
    }
    if (chunks.size() == 1) {
      columns.push_back(std::move(chunks.front()));
    } else {
      TELVA_ASSIGN_OR_RETURN(auto column, concatenate(chunks));
      columns.push_back(std::move(column));
    }
  }
  auto out = arrow::RecordBatch::Make(schema, rows, std::move(columns));
  TELVA_RETURN_NOT_OK(from_arrow(out->Validate()));
  return out;
}

namespace {

// The size of the allocation behind a buffer: the capacity of the root of its parent chain (a
// slice refers to the buffer it was cut from; foreign memory is its own root).
std::int64_t allocation_size(const std::shared_ptr<arrow::Buffer>& buffer) {
  std::shared_ptr<arrow::Buffer> root = buffer;
  while (auto parent = root->parent()) root = std::move(parent);
  return root->capacity();
}

bool is_wasteful(const arrow::Buffer& buffer, std::int64_t allocation) {
  return buffer.size() * 2 + 64 < allocation;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> compact_copy(const arrow::Buffer& buffer) {
  // AllocateBuffer rounds the capacity up to a multiple of 64.
  TELVA_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> copy,
                               arrow::AllocateBuffer(buffer.size(), /*alignment=*/128));
  std::uint8_t* out = copy->mutable_data();
  if (out == nullptr) return arrow::Status::OutOfMemory("no CPU memory for a buffer copy");
  if (buffer.size() > 0) std::memcpy(out, buffer.data(), static_cast<std::size_t>(buffer.size()));
  std::memset(out + buffer.size(), 0, static_cast<std::size_t>(copy->capacity() - buffer.size()));
  return copy;
}

// One array node re-expressed with exactly the bytes its offset and length reach.
struct Reached {
  std::vector<std::shared_ptr<arrow::Buffer>> buffers;
  std::vector<std::shared_ptr<arrow::ArrayData>> children;
  std::int64_t offset = 0;
};

// Slices [begin, end) of `buffer`; false when the buffer is shorter than the layout says (then the
// node is left as it is).
bool slice_bytes(const std::shared_ptr<arrow::Buffer>& buffer, std::int64_t begin, std::int64_t end,
                 std::shared_ptr<arrow::Buffer>* out) {
  if (!buffer) {
    out->reset();
    return true;
  }
  if (begin < 0 || end < begin || end > buffer->size()) return false;
  *out = arrow::SliceBuffer(buffer, begin, end - begin);
  return true;
}

bool slice_children(const arrow::ArrayData& data, std::int64_t shift, std::int64_t length,
                    std::int64_t per_row, Reached* out) {
  for (std::size_t i = 0; i < data.child_data.size(); ++i) {
    const auto& child = data.child_data[i];
    if (child->length < (shift + length) * per_row) return false;
    out->children[i] = child->Slice(shift * per_row, length * per_row);
  }
  return true;
}

// The node as slices of what it reaches, or the node unchanged when its layout is not one of the
// known ones or does not fit its buffers.
Reached reached(const arrow::ArrayData& data) {
  Reached out;
  out.buffers = data.buffers;
  out.children = data.child_data;
  out.offset = data.offset;

  const arrow::DataType* type = &storage_type_of(*data.type);
  const std::int64_t o = data.offset;
  const std::int64_t n = data.length;
  const std::int64_t shift = o - o % 8;  // whole bytes of every bitmap
  const std::int64_t start = o % 8;      // the new offset
  Reached sliced = out;
  sliced.offset = start;
  const auto bitmap = [&](std::size_t i) {
    return i >= data.buffers.size() ||
           slice_bytes(data.buffers[i], shift / 8, arrow::bit_util::BytesForBits(o + n),
                       &sliced.buffers[i]);
  };
  const auto fixed = [&](std::size_t i, std::int64_t bytes_per_row, std::int64_t extra_rows) {
    return i < data.buffers.size() &&
           slice_bytes(data.buffers[i], shift * bytes_per_row, (o + n + extra_rows) * bytes_per_row,
                       &sliced.buffers[i]);
  };
  bool ok = false;
  switch (type->id()) {
    case arrow::Type::NA:
    case arrow::Type::RUN_END_ENCODED:
      // No buffers of their own; a run-end array's offset is logical and stays.
      return out;
    case arrow::Type::BOOL:
      ok = bitmap(0) && data.buffers.size() > 1 && bitmap(1);
      break;
    case arrow::Type::BINARY:
    case arrow::Type::STRING:
    case arrow::Type::LIST:
    case arrow::Type::MAP:
      ok = bitmap(0) && fixed(1, 4, 1);
      break;
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_LIST:
      ok = bitmap(0) && fixed(1, 8, 1);
      break;
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::STRING_VIEW:
      ok = bitmap(0) && fixed(1, arrow::BinaryViewType::kSize, 0);
      break;
    case arrow::Type::LIST_VIEW:
      ok = bitmap(0) && fixed(1, 4, 0) && fixed(2, 4, 0);
      break;
    case arrow::Type::LARGE_LIST_VIEW:
      ok = bitmap(0) && fixed(1, 8, 0) && fixed(2, 8, 0);
      break;
    case arrow::Type::FIXED_SIZE_LIST: {
      const std::int64_t size = static_cast<const arrow::FixedSizeListType*>(type)->list_size();
      ok = bitmap(0) && slice_children(data, shift, start + n, size, &sliced);
      break;
    }
    case arrow::Type::STRUCT:
      ok = bitmap(0) && slice_children(data, shift, start + n, 1, &sliced);
      break;
    case arrow::Type::SPARSE_UNION:
      ok = fixed(1, 1, 0) && slice_children(data, shift, start + n, 1, &sliced);
      break;
    case arrow::Type::DENSE_UNION:
      ok = fixed(1, 1, 0) && fixed(2, 4, 0);
      break;
    default:
      if (arrow::is_fixed_width(type->id())) {
        const int bits = static_cast<const arrow::FixedWidthType*>(type)->bit_width();
        ok = bits % 8 == 0 && bitmap(0) && fixed(1, bits / 8, 0);
      }
      break;
  }
  return ok ? sliced : out;
}

// Which buffers a rebuilt node copies.
enum class CopyRule : std::uint8_t {
  // Buffers that hold on to allocations much larger than what the node uses; dictionary arrays
  // are left as they are.
  Wasteful,
  // Buffers not aligned for the values they hold; dictionary arrays and their values included.
  Misaligned,
  // Buffers in memory a `ForeignMemory` test names; dictionary arrays and their values included.
  Foreign,
};

// The alignment buffer `index` of a node of `storage` type needs: the width of its values (at most
// 8) where they are loaded as numbers; bitmaps, bytes of text and fixed-size binaries need none.
std::int64_t required_alignment(const arrow::DataType& storage, std::size_t index) {
  if (storage.id() == arrow::Type::FIXED_SIZE_BINARY) return 1;
  const arrow::DataTypeLayout layout = storage.layout();
  if (index >= layout.buffers.size()) return 1;  // the data buffers of view types
  const auto& spec = layout.buffers[index];
  if (spec.kind != arrow::DataTypeLayout::FIXED_WIDTH) return 1;
  const std::int64_t width = spec.byte_width;
  return (width & (width - 1)) == 0 ? std::min<std::int64_t>(width, 8) : 1;
}

bool needs_copy(CopyRule rule, const arrow::DataType& storage, std::size_t index,
                const arrow::Buffer& buffer, const std::shared_ptr<arrow::Buffer>& shared,
                const ForeignMemory* foreign) {
  if (!buffer.is_cpu()) return false;
  if (rule == CopyRule::Wasteful) return is_wasteful(buffer, allocation_size(shared));
  if (rule == CopyRule::Foreign) return (*foreign)(buffer);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
  return address % static_cast<std::uintptr_t>(required_alignment(storage, index)) != 0;
}

// The node re-expressed as slices of what it reaches, with the buffers `rule` picks copied, at
// every depth; null when nothing was copied. `foreign` is the test of CopyRule::Foreign.
arrow::Result<std::shared_ptr<arrow::ArrayData>> rebuilt_data(
    const std::shared_ptr<arrow::ArrayData>& data, CopyRule rule,
    const ForeignMemory* foreign = nullptr) {
  if (data->type->id() == arrow::Type::DICTIONARY && rule == CopyRule::Wasteful) return nullptr;
  const arrow::DataType* storage = &storage_type_of(*data->type);
  // An extension type over a dictionary keeps the dictionary in its own node, as the dictionary
  // type does: its values are copied and realigned too (left as they are when only wasteful).
  const bool dictionary = storage->id() == arrow::Type::DICTIONARY && rule != CopyRule::Wasteful;
  Reached node = reached(*data);
  bool changed = false;
  bool validity_copied = false;
  for (std::size_t i = 0; i < node.buffers.size(); ++i) {
    const auto& buffer = node.buffers[i];
    if (!buffer || !needs_copy(rule, *storage, i, *buffer, buffer, foreign)) continue;
    TELVA_ARROW_ASSIGN_OR_RETURN(node.buffers[i], compact_copy(*buffer));
    changed = true;
    validity_copied = validity_copied || i == 0;
  }
  for (auto& child : node.children) {
    TELVA_ARROW_ASSIGN_OR_RETURN(auto copy, rebuilt_data(child, rule, foreign));
    if (copy) {
      child = std::move(copy);
      changed = true;
    }
  }
  std::shared_ptr<arrow::ArrayData> values = data->dictionary;
  if (dictionary && values != nullptr) {
    TELVA_ARROW_ASSIGN_OR_RETURN(auto copy, rebuilt_data(values, rule, foreign));
    if (copy) {
      values = std::move(copy);
      changed = true;
    }
  }
  if (!changed) return nullptr;
  // The rows are the same, so is their null count; a copied bitmap is counted again anyway.
  const std::int64_t null_count =
      validity_copied ? arrow::kUnknownNullCount : data->null_count.load();
  auto out = arrow::ArrayData::Make(data->type, data->length, std::move(node.buffers),
                                    std::move(node.children), null_count, node.offset);
  out->dictionary = std::move(values);
  return out;
}

bool holds_foreign(const arrow::ArrayData& data, const ForeignMemory& foreign) {
  for (const auto& buffer : data.buffers) {
    if (buffer != nullptr && foreign(*buffer)) return true;
  }
  for (const auto& child : data.child_data) {
    if (child != nullptr && holds_foreign(*child, foreign)) return true;
  }
  return data.dictionary != nullptr && holds_foreign(*data.dictionary, foreign);
}

// A column holding no buffer `foreign` names: null when it holds none already. The rows the
// column holds are first concatenated into buffers of their own (`compacted`), which copies exactly
// those rows (string and list offsets rebased, a dense union's children cut to the rows it points
// at), where the byte ranges of `rebuilt_data` keep the whole values buffer of a string or list
// column sliced to a few rows; whatever the concatenation left shared (a dictionary, a type it
// does not take) is then copied by byte range.
arrow::Result<std::shared_ptr<arrow::ArrayData>> owned_data(
    const std::shared_ptr<arrow::ArrayData>& data, const ForeignMemory& foreign) {
  if (!holds_foreign(*data, foreign)) return nullptr;
  std::shared_ptr<arrow::ArrayData> compact = data;
  auto concatenated = compacted(arrow::MakeArray(data));
  if (concatenated.ok()) compact = (*concatenated)->data();
  TELVA_ARROW_ASSIGN_OR_RETURN(auto copy, rebuilt_data(compact, CopyRule::Foreign, &foreign));
  return copy != nullptr ? copy : compact;
}

}  // namespace

TableResult<std::shared_ptr<arrow::Array>> unshared(const std::shared_ptr<arrow::Array>& array) {
  TELVA_ASSIGN_OR_RETURN(auto data, from_arrow(rebuilt_data(array->data(), CopyRule::Wasteful)));
  if (!data) return std::shared_ptr<arrow::Array>();
  auto copy = arrow::MakeArray(data);
  TELVA_RETURN_NOT_OK(from_arrow(copy->Validate()));
  return copy;
}

TableResult<std::shared_ptr<arrow::RecordBatch>> unshared_batch(
    std::shared_ptr<arrow::RecordBatch> batch) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  bool changed = false;
  for (int c = 0; c < batch->num_columns(); ++c) {
    TELVA_ASSIGN_OR_RETURN(auto copy, unshared(batch->column(c)));
    if (copy) {
      if (!changed) {
        columns = batch->columns();
        changed = true;
      }
      columns[static_cast<std::size_t>(c)] = std::move(copy);
    }
  }
  if (!changed) return batch;
  auto out = arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
  TELVA_RETURN_NOT_OK(from_arrow(out->Validate()));
  return out;
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> aligned_batch(
    std::shared_ptr<arrow::RecordBatch> batch) {
  arrow::ArrayVector columns;
  for (int c = 0; c < batch->num_columns(); ++c) {
    TELVA_ARROW_ASSIGN_OR_RETURN(auto data,
                                 rebuilt_data(batch->column_data(c), CopyRule::Misaligned));
    if (!data) continue;
    if (columns.empty()) columns = batch->columns();
    columns[static_cast<std::size_t>(c)] = arrow::MakeArray(std::move(data));
  }
  if (columns.empty()) return batch;
  return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
}

TableResult<std::shared_ptr<arrow::RecordBatch>> owned_batch(
    std::shared_ptr<arrow::RecordBatch> batch, const ForeignMemory& foreign) {
  arrow::ArrayVector columns;
  for (int c = 0; c < batch->num_columns(); ++c) {
    TELVA_ASSIGN_OR_RETURN(auto copy, from_arrow(owned_data(batch->column_data(c), foreign)));
    if (copy == nullptr) continue;
    if (columns.empty()) columns = batch->columns();
    columns[static_cast<std::size_t>(c)] = arrow::MakeArray(std::move(copy));
  }
  if (columns.empty()) return batch;
  auto out = arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
  TELVA_RETURN_NOT_OK(from_arrow(out->Validate()));
  return out;
}

}  // namespace telva_arrow::common
