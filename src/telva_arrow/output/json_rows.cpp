#include "telva_arrow/output/json_rows.hpp"

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/ree_util.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <utility>

#include "telva_arrow/cells/side_renderer.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::output {
namespace {

// Whether the value a cell stands for is null, looking through every encoding that keeps a value
// behind a cell that is valid itself. Arrow C++'s own Array::IsNull looks one level into a union
// or a run-end encoded array but never into a dictionary's values, so a dictionary anywhere in the
// chain (a union member, run values, extension storage, a dictionary of dictionaries) would be
// missed. Built once per column; one node per encoding level, so its depth is bounded by the
// type's nesting, which the renderer has already checked.
class LogicalNulls {
 public:
  explicit LogicalNulls(std::shared_ptr<arrow::Array> array) : array_(std::move(array)) {
    switch (array_->type_id()) {
      case arrow::Type::NA:
        form_ = Form::AllNull;
        break;
      case arrow::Type::DICTIONARY:
        form_ = Form::Dictionary;
        children_.emplace_back(static_cast<const arrow::DictionaryArray&>(*array_).dictionary());
        break;
      case arrow::Type::RUN_END_ENCODED:
        form_ = Form::RunEndEncoded;
        span_.SetMembers(*array_->data());
        children_.emplace_back(static_cast<const arrow::RunEndEncodedArray&>(*array_).values());
        break;
      case arrow::Type::SPARSE_UNION:
      case arrow::Type::DENSE_UNION: {
        form_ =
            array_->type_id() == arrow::Type::SPARSE_UNION ? Form::SparseUnion : Form::DenseUnion;
        const auto& un = static_cast<const arrow::UnionArray&>(*array_);
        for (int i = 0; i < un.num_fields(); ++i) children_.emplace_back(un.field(i));
        break;
      }
      case arrow::Type::EXTENSION:
        form_ = Form::Extension;
        children_.emplace_back(static_cast<const arrow::ExtensionArray&>(*array_).storage());
        break;
      default:
        form_ = Form::Plain;
        break;
    }
  }

  bool is_null(std::int64_t row) const {
    switch (form_) {
      case Form::Plain:
        return array_->IsNull(row);
      case Form::AllNull:
        return true;
      case Form::Dictionary:
        return array_->IsNull(row) ||
               children_[0].is_null(
                   static_cast<const arrow::DictionaryArray&>(*array_).GetValueIndex(row));
      case Form::RunEndEncoded:
        return children_[0].is_null(arrow::ree_util::FindPhysicalIndex(span_, row, span_.offset));
      case Form::SparseUnion:
      case Form::DenseUnion: {
        // The same member and slot the renderer shows (a sparse member is sliced to the union,
        // a dense member is indexed by the value offset).
        const auto& un = static_cast<const arrow::UnionArray&>(*array_);
        const auto child = static_cast<std::size_t>(un.child_id(row));
        const std::int64_t slot =
            form_ == Form::DenseUnion
                ? static_cast<const arrow::DenseUnionArray&>(un).value_offset(row)
                : row;
        return children_[child].is_null(slot);
      }
      case Form::Extension:
        return children_[0].is_null(row);
    }
    TELVA_UNREACHABLE("a form of logical nulls outside the listed ones");
  }

 private:
  enum class Form : std::uint8_t {
    Plain,
    AllNull,
    Dictionary,
    RunEndEncoded,
    SparseUnion,
    DenseUnion,
    Extension
  };

  std::shared_ptr<arrow::Array> array_;
  Form form_ = Form::Plain;
  arrow::ArraySpan span_;               // run-end encoded arrays only
  std::vector<LogicalNulls> children_;  // the arrays behind the cells
};

}  // namespace

TableResult<RowObjects> rows_to_json(const arrow::RecordBatch& batch,
                                     const std::vector<std::string>& unit_named) {
  const auto rows = static_cast<std::uint64_t>(batch.num_rows());
  if (rows > kJsonRowCap) {
    return telva_base::fail(TableDiffError::json_row_cap(rows, kJsonRowCap));
  }
  const arrow::Schema& schema = *batch.schema();
  const auto columns = static_cast<std::size_t>(batch.num_columns());

  std::vector<cells::SideRenderer> renderers;
  std::vector<LogicalNulls> nulls;
  renderers.reserve(columns);
  nulls.reserve(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    const std::shared_ptr<arrow::Array>& column = batch.column(static_cast<int>(c));
    cells::DisplayOptions options;
    options.unit_out_of_range =
        std::find(unit_named.begin(), unit_named.end(),
                  schema.field(static_cast<int>(c))->name()) != unit_named.end();
    TELVA_ASSIGN_OR_RETURN(auto renderer, cells::SideRenderer::make(column, options));
    renderers.push_back(std::move(renderer));
    nulls.emplace_back(column);
  }

  // Members in byte order of their names; a name given twice is one member, which the later
  // column's cell overwrites row by row.
  std::vector<std::size_t> by_name(columns);
  std::iota(by_name.begin(), by_name.end(), std::size_t{0});
  std::stable_sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) {
    return schema.field(static_cast<int>(a))->name() < schema.field(static_cast<int>(b))->name();
  });
  RowObjects out;
  std::vector<std::size_t> member_of(columns);
  for (std::size_t c : by_name) {
    const std::string& name = schema.field(static_cast<int>(c))->name();
    if (out.names_.empty() || out.names_.back() != name) out.names_.push_back(name);
    member_of[c] = out.names_.size() - 1;
  }

  out.num_rows_ = static_cast<std::size_t>(rows);
  out.cells_.resize(out.num_rows_ * out.names_.size());
  for (std::size_t row = 0; row < out.num_rows_; ++row) {
    std::optional<std::string>* cells = out.cells_.data() + row * out.names_.size();
    const auto i = static_cast<std::int64_t>(row);
    for (std::size_t c = 0; c < columns; ++c) {
      std::optional<std::string>& cell = cells[member_of[c]];
      if (nulls[c].is_null(i)) {
        cell.reset();
        continue;
      }
      TELVA_ASSIGN_OR_RETURN(cell,
                             renderers[c].render(i, schema.field(static_cast<int>(c))->name()));
    }
  }
  return out;
}

TableStatus RowObjects::write(CompactJsonWriter& writer) const {
  writer.begin_array();
  const std::size_t members = names_.size();
  for (std::size_t row = 0; row < num_rows_; ++row) {
    writer.begin_object();
    for (std::size_t m = 0; m < members; ++m) {
      TELVA_RETURN_NOT_OK(writer.key(names_[m]));
      const std::optional<std::string>& value = cells_[row * members + m];
      if (value) {
        TELVA_RETURN_NOT_OK(writer.string(*value));
      } else {
        writer.null();
      }
    }
    writer.end_object();
  }
  writer.end_array();
  return {};
}

}  // namespace telva_arrow::output
