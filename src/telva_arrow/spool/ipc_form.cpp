#include "telva_arrow/spool/ipc_form.hpp"

#include <arrow/array.h>
#include <arrow/type.h>

#include <utility>
#include <vector>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/dictionary_concat.hpp"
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

}  // namespace

arrow::Result<std::shared_ptr<arrow::RecordBatch>> ipc_writable(const arrow::RecordBatch& batch) {
  arrow::ArrayVector columns;
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (!common::holds_union(*batch.schema()->field(i)->type()) ||
        !has_offset(*batch.column_data(i))) {
      continue;
    }
    if (columns.empty()) columns = batch.columns();
    // Its errors name storage types only, whose text needs no interpreter however the extension
    // types were defined: this runs on the threads of the partition spills too (an input's batches
    // are prepared on the thread that drives its intake, `SpoolWriter::prepare`).
    TELVA_ARROW_ASSIGN_OR_RETURN(columns[static_cast<std::size_t>(i)],
                                 common::compacted(batch.column(i)));
  }
  if (columns.empty()) return nullptr;
  return arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), std::move(columns));
}

}  // namespace telva_arrow::spool
