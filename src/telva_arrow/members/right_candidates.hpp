// The right rows of added and duplicated keys, made from the candidates the partitioned key pass
// captured (right_capture.hpp) so that the partitioned member path never reads the right input
// again.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <memory>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/key_pass/classification.hpp"
#include "telva_arrow/key_pass/right_capture.hpp"
#include "telva_arrow/members/row_members.hpp"

namespace telva_arrow::members {

struct MaterializedCandidates {
  // Every right row of an added key, in right input order, under the right input's schema.
  std::shared_ptr<arrow::RecordBatch> rows_added;
  // The first right row of every key still pending, in right input order.
  DupCapture duplicates;
};

// rows_added and the right duplicate capture from the candidates (consumed), without reading the
// right input again. `key_types` and `key_only_schema` are those of the duplicate_keys member;
// the key columns are taken from each candidate's `projected` batch. Captured keys leave
// `pending`.
TableResult<MaterializedCandidates> materialize_candidates(
    std::vector<key_pass::Candidate> candidates,
    const std::vector<std::shared_ptr<arrow::DataType>>& key_types,
    const std::shared_ptr<arrow::Schema>& key_only_schema,
    const std::shared_ptr<arrow::Schema>& right_schema, const key_pass::KeySet& added,
    key_pass::KeySet& pending);

}  // namespace telva_arrow::members
