#include "telva_arrow/spool/ipc_form.hpp"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/type.h>

#include <utility>
#include <vector>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/type_tree.hpp"
#include "telva_arrow/common/union_window.hpp"

namespace telva_arrow::spool {
namespace {

bool has_offset(const arrow::ArrayData& data) {
  std::vector<const arrow::ArrayData*> stack{&data};
  while (!stack.empty()) {
    const arrow::ArrayData* node = stack.back();
    stack.pop_back();
    if (node->offset != 0) return true;
    for (const auto& child : node->child_data) stack.push_back(child.get());
    if (node->dictionary != nullptr) stack.push_back(node->dictionary.get());
  }
  return false;
}

// The column rebuilt from the rows it reaches, at offset 0 at every node. Arrow's concatenation
// copies a run-end encoded array through a builder, which it has none of for an extension type,
// so a column holding extension types is concatenated in its storage form and given its own
// types back. Its errors then name storage types only, whose text needs no interpreter however
// the extension types were defined: this runs on the threads of the partition spills too (an
// input's batches are prepared on the thread that drives its intake, `SpoolWriter::prepare`).
arrow::Result<std::shared_ptr<arrow::Array>> compact_column(
    const std::shared_ptr<arrow::Array>& column) {
  const auto storage = common::storage_form(column->type());
  if (storage == column->type()) return arrow::Concatenate({column});
  TELVA_ARROW_ASSIGN_OR_RETURN(
      auto compact,
      arrow::Concatenate({arrow::MakeArray(common::retyped(column->data(), storage))}));
  return arrow::MakeArray(common::retyped(compact->data(), column->type()));
}

}  // namespace

arrow::Result<std::shared_ptr<arrow::RecordBatch>> ipc_writable(const arrow::RecordBatch& batch) {
  arrow::ArrayVector columns;
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (!common::holds_union(*batch.schema()->field(i)->type()) ||
        !has_offset(*batch.column_data(i))) {
      continue;
    }
    if (columns.empty()) columns = batch.columns();
    TELVA_ARROW_ASSIGN_OR_RETURN(columns[static_cast<std::size_t>(i)],
                                 compact_column(batch.column(i)));
  }
  if (columns.empty()) return nullptr;
  return arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), std::move(columns));
}

}  // namespace telva_arrow::spool
