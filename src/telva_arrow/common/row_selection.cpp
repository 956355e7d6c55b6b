#include "telva_arrow/common/row_selection.hpp"

#include <arrow/array.h>
#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/array/concatenate.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/common/compute_init.hpp"
#include "telva_arrow/common/dictionary_concat.hpp"
#include "telva_arrow/common/null_views.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::common {
namespace {

using arrow::Type;

bool is_view(Type::type id) {
  return id == Type::STRING_VIEW || id == Type::BINARY_VIEW;
}

// Containers whose children the widening casts can rewrite.
bool castable_container(Type::type id) {
  return id == Type::LIST || id == Type::LARGE_LIST || id == Type::FIXED_SIZE_LIST ||
         id == Type::STRUCT || id == Type::MAP;
}

// The type with large_utf8 / large_binary in place of every view type under castable containers
// (the only places selection_route lets a Widened type hold views). Types reaching here passed
// the depth check, so the recursion is bounded by it.
std::shared_ptr<arrow::DataType> widened_type(const std::shared_ptr<arrow::DataType>& type) {
  switch (type->id()) {
    case Type::STRING_VIEW:
      return arrow::large_utf8();
    case Type::BINARY_VIEW:
      return arrow::large_binary();
    case Type::LIST:
    case Type::LARGE_LIST:
    case Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::BaseListType&>(*type);
      const auto item = list.value_field()->WithType(widened_type(list.value_type()));
      if (type->id() == Type::LIST) return arrow::list(item);
      if (type->id() == Type::LARGE_LIST) return arrow::large_list(item);
      return arrow::fixed_size_list(
          item, static_cast<const arrow::FixedSizeListType&>(*type).list_size());
    }
    case Type::STRUCT: {
      arrow::FieldVector fields;
      for (const auto& f : type->fields()) fields.push_back(f->WithType(widened_type(f->type())));
      return arrow::struct_(std::move(fields));
    }
    case Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(*type);
      const auto entries = map.value_field()->WithType(widened_type(map.value_type()));
      return std::make_shared<arrow::MapType>(entries, map.keys_sorted());
    }
    default:
      return type;
  }
}

// A new view array of `column`'s type holding the rows at `rows`: inline values copied as
// views, longer values into one new data block.
arrow::Result<std::shared_ptr<arrow::Array>> gather_views(
    const std::shared_ptr<arrow::Array>& column, const std::vector<std::uint32_t>& rows) {
  const auto& views = static_cast<const arrow::BinaryViewArray&>(*column);
  std::int64_t out_of_line = 0;
  for (std::uint32_t row : rows) {
    if (views.IsNull(row)) continue;
    const auto size = static_cast<std::int64_t>(views.GetView(row).size());
    if (size > arrow::BinaryViewType::kInlineSize) out_of_line += size;
  }
  std::unique_ptr<arrow::ArrayBuilder> generic;
  TELVA_ARROW_RETURN_NOT_OK(
      arrow::MakeBuilder(arrow::default_memory_pool(), column->type(), &generic));
  auto& builder = static_cast<arrow::BinaryViewBuilder&>(*generic);
  TELVA_ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<std::int64_t>(rows.size())));
  TELVA_ARROW_RETURN_NOT_OK(builder.ReserveData(out_of_line));
  for (std::uint32_t row : rows) {
    if (views.IsNull(row)) {
      builder.UnsafeAppendNull();
    } else {
      builder.UnsafeAppend(views.GetView(row));
    }
  }
  std::shared_ptr<arrow::Array> out;
  TELVA_ARROW_RETURN_NOT_OK(builder.Finish(&out));
  return out;
}

// The rows at `rows` as slices of each run of consecutive rows, concatenated. The slices share
// every dictionary of the column, which `concatenate` keeps as it is, null entries and floats
// included.
TableResult<std::shared_ptr<arrow::Array>> concat_runs(const std::shared_ptr<arrow::Array>& column,
                                                       const std::vector<std::uint32_t>& rows) {
  if (rows.empty()) return from_arrow(empty_array(column->type()));
  arrow::ArrayVector slices;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= rows.size(); ++i) {
    if (i == rows.size() || rows[i] != rows[i - 1] + 1) {
      slices.push_back(column->Slice(rows[start], static_cast<std::int64_t>(i - start)));
      start = i;
    }
  }
  if (slices.size() == 1) return slices.front();
  return concatenate(slices);
}

std::vector<std::uint32_t> selected_rows(const arrow::BooleanArray& mask) {
  std::vector<std::uint32_t> rows;
  rows.reserve(static_cast<std::size_t>(mask.true_count()));
  for (std::int64_t i = 0; i < mask.length(); ++i) {
    if (mask.Value(i)) rows.push_back(static_cast<std::uint32_t>(i));
  }
  return rows;
}

arrow::Result<std::shared_ptr<arrow::Array>> uint32_array(
    const std::vector<std::uint32_t>& values) {
  arrow::UInt32Builder builder;
  TELVA_ARROW_RETURN_NOT_OK(builder.AppendValues(values));
  std::shared_ptr<arrow::Array> out;
  TELVA_ARROW_RETURN_NOT_OK(builder.Finish(&out));
  return out;
}

// The first offset of slot `begin` and the last of slot `end` of a list's offsets buffer: the
// values its slots [begin, end) reach.
template <typename Offset>
std::pair<std::int64_t, std::int64_t> reached_values(const arrow::ArrayData& list,
                                                     std::int64_t begin, std::int64_t end) {
  if (list.buffers.size() < 2 || list.buffers[1] == nullptr || list.buffers[1]->size() == 0) {
    return {0, 0};
  }
  const auto* offsets = reinterpret_cast<const Offset*>(list.buffers[1]->data());
  return {offsets[begin], offsets[end]};
}

// Whether every child of every node of `data` holds exactly what its parent's slots reach. The
// intake's checks read only what a column's rows reach, and a cast reads a list's values whole when
// the list has no offset, whatever its offsets reach: values no row reaches (a view naming a data
// buffer the array lacks, in a slot of a list's values between two lists) were never checked, and
// the cast must not see them.
bool reaches_every_value(const arrow::ArrayData& data) {
  struct Window {
    const arrow::ArrayData* node;
    std::int64_t begin;  // slots, in the node's buffers
    std::int64_t end;
  };
  std::vector<Window> stack{{&data, data.offset, data.offset + data.length}};
  while (!stack.empty()) {
    const Window w = stack.back();
    stack.pop_back();
    const arrow::ArrayData& node = *w.node;
    // The values of each child that the window reaches, counted from the child's own offset.
    std::pair<std::int64_t, std::int64_t> reached{w.begin, w.end};
    switch (node.type->id()) {
      case Type::LIST:
      case Type::MAP:
        reached = reached_values<std::int32_t>(node, w.begin, w.end);
        break;
      case Type::LARGE_LIST:
        reached = reached_values<std::int64_t>(node, w.begin, w.end);
        break;
      case Type::FIXED_SIZE_LIST: {
        const std::int64_t size =
            static_cast<const arrow::FixedSizeListType&>(*node.type).list_size();
        reached = {w.begin * size, w.end * size};
        break;
      }
      case Type::STRUCT:
        break;
      default:
        // Leaves, and dictionaries, whose values a selection never touches.
        continue;
    }
    for (const auto& child : node.child_data) {
      if (reached.first != 0 || reached.second != child->length) return false;
      stack.push_back({child.get(), child->offset, child->offset + child->length});
    }
  }
  return true;
}

// Applies a kernel selection (filter or take) to the column with its views widened, and casts
// the result back to the column's own type. A column whose nodes hold values its rows do not
// reach is first made compact (concatenated alone, which copies what the rows reach), and its
// null view slots emptied (null_views.hpp), so that the cast reads only what the checks read.
template <class Select>
arrow::Result<std::shared_ptr<arrow::Array>> select_widened(
    const std::shared_ptr<arrow::Array>& column, Select&& select) {
  std::shared_ptr<arrow::Array> reached = column;
  if (!reaches_every_value(*column->data())) {
    TELVA_ARROW_ASSIGN_OR_RETURN(reached, arrow::Concatenate({column}));
  }
  TELVA_ARROW_ASSIGN_OR_RETURN(auto wide, cast_from_views(reached, widened_type(column->type())));
  TELVA_ARROW_ASSIGN_OR_RETURN(auto picked, select(wide));
  return arrow::compute::Cast(*picked, column->type(), arrow::compute::CastOptions::Safe(),
                              serial_exec_context());
}

}  // namespace

SelectionRoute selection_route(const arrow::DataType& type) {
  if (is_view(type.id())) return SelectionRoute::Views;
  // (type, whether every container above it can be rewritten by the widening casts)
  std::vector<std::pair<const arrow::DataType*, bool>> stack{{&type, true}};
  bool widened = false;
  while (!stack.empty()) {
    const auto [node, castable] = stack.back();
    stack.pop_back();
    const Type::type id = node->id();
    if (id == Type::RUN_END_ENCODED) return SelectionRoute::Slices;
    if (is_view(id)) {
      if (!castable) return SelectionRoute::Slices;
      widened = true;
      continue;
    }
    // A dictionary's selection gathers its indices only; its values are never touched.
    if (id == Type::DICTIONARY) continue;
    if (id == Type::EXTENSION) {
      const auto& storage = *static_cast<const arrow::ExtensionType&>(*node).storage_type();
      stack.emplace_back(&storage, false);
      continue;
    }
    const bool child_castable = castable && castable_container(id);
    for (const auto& field : node->fields())
      stack.emplace_back(field->type().get(), child_castable);
  }
  return widened ? SelectionRoute::Widened : SelectionRoute::Kernel;
}

TableResult<std::shared_ptr<arrow::BooleanArray>> mask_array(const std::vector<bool>& mask) {
  arrow::BooleanBuilder builder;
  TELVA_RETURN_NOT_OK(from_arrow(builder.Reserve(static_cast<std::int64_t>(mask.size()))));
  for (bool bit : mask) builder.UnsafeAppend(bit);
  std::shared_ptr<arrow::BooleanArray> out;
  TELVA_RETURN_NOT_OK(from_arrow(builder.Finish(&out)));
  return out;
}

TableResult<std::shared_ptr<arrow::Array>> filter_array(const std::shared_ptr<arrow::Array>& array,
                                                        const arrow::BooleanArray& mask) {
  TELVA_CHECK(mask.length() == array->length() && mask.null_count() == 0,
              "a selection mask without nulls, one entry per row");
  TELVA_RETURN_NOT_OK(ensure_compute_initialized());
  const auto filter = [&mask](const std::shared_ptr<arrow::Array>& values)
      -> arrow::Result<std::shared_ptr<arrow::Array>> {
    TELVA_ARROW_ASSIGN_OR_RETURN(
        auto datum,
        arrow::compute::Filter(values, mask.data(), arrow::compute::FilterOptions::Defaults(),
                               serial_exec_context()));
    return datum.make_array();
  };
  switch (selection_route(*array->type())) {
    case SelectionRoute::Kernel: {
      TELVA_ASSIGN_OR_RETURN(auto out, from_arrow(filter(array)));
      return out;
    }
    case SelectionRoute::Widened: {
      TELVA_ASSIGN_OR_RETURN(auto out, from_arrow(select_widened(array, filter)));
      return out;
    }
    case SelectionRoute::Views: {
      TELVA_ASSIGN_OR_RETURN(auto out, from_arrow(gather_views(array, selected_rows(mask))));
      return out;
    }
    case SelectionRoute::Slices:
      return concat_runs(array, selected_rows(mask));
  }
  TELVA_UNREACHABLE("a selection route outside the four");
}

TableResult<std::shared_ptr<arrow::Array>> take_array(const std::shared_ptr<arrow::Array>& array,
                                                      const std::vector<std::uint32_t>& indices) {
  for (std::uint32_t index : indices) {
    TELVA_CHECK(index < array->length(), "a taken row inside its array");
  }
  TELVA_RETURN_NOT_OK(ensure_compute_initialized());
  switch (selection_route(*array->type())) {
    case SelectionRoute::Kernel:
    case SelectionRoute::Widened: {
      TELVA_ASSIGN_OR_RETURN(auto index_array, from_arrow(uint32_array(indices)));
      const auto take = [&index_array](const std::shared_ptr<arrow::Array>& values) {
        return arrow::compute::Take(*values, *index_array, arrow::compute::TakeOptions::Defaults(),
                                    serial_exec_context());
      };
      if (selection_route(*array->type()) == SelectionRoute::Kernel) {
        TELVA_ASSIGN_OR_RETURN(auto out, from_arrow(take(array)));
        return out;
      }
      TELVA_ASSIGN_OR_RETURN(auto out, from_arrow(select_widened(array, take)));
      return out;
    }
    case SelectionRoute::Views: {
      TELVA_ASSIGN_OR_RETURN(auto out, from_arrow(gather_views(array, indices)));
      return out;
    }
    case SelectionRoute::Slices:
      return concat_runs(array, indices);
  }
  TELVA_UNREACHABLE("a selection route outside the four");
}

TableResult<std::shared_ptr<arrow::RecordBatch>> filter_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const arrow::BooleanArray& mask) {
  TELVA_CHECK(mask.length() == batch->num_rows() && mask.null_count() == 0,
              "a selection mask without nulls, one entry per row");
  const std::int64_t kept = mask.true_count();
  if (kept == batch->num_rows()) return batch;
  arrow::ArrayVector columns;
  columns.reserve(static_cast<std::size_t>(batch->num_columns()));
  for (const auto& column : batch->columns()) {
    TELVA_ASSIGN_OR_RETURN(auto filtered, filter_array(column, mask));
    columns.push_back(std::move(filtered));
  }
  return assemble_batch(batch->schema(), kept, std::move(columns));
}

TableResult<std::shared_ptr<arrow::RecordBatch>> assemble_batch(
    std::shared_ptr<arrow::Schema> schema, std::int64_t rows, arrow::ArrayVector columns) {
  auto batch = arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
  TELVA_RETURN_NOT_OK(from_arrow(batch->Validate()));
  return batch;
}

TableStatus push_filtered(const std::shared_ptr<arrow::RecordBatch>& batch,
                          const std::vector<bool>& mask, BatchList& out) {
  TELVA_CHECK(mask.size() == static_cast<std::size_t>(batch->num_rows()), "a mask entry per row");
  std::int64_t kept = 0;
  for (bool bit : mask) kept += bit ? 1 : 0;
  // A selection of nothing appends nothing; filtering it first would only make an empty batch.
  if (kept == 0) return {};
  TELVA_ASSIGN_OR_RETURN(auto arrow_mask, mask_array(mask));
  TELVA_ASSIGN_OR_RETURN(auto filtered, filter_batch(batch, *arrow_mask));
  if (kept * 2 <= batch->num_rows()) {
    TELVA_ASSIGN_OR_RETURN(filtered, unshared_batch(std::move(filtered)));
  }
  out.push_back(std::move(filtered));
  return {};
}

}  // namespace telva_arrow::common
