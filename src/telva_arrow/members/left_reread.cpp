#include "telva_arrow/members/left_reread.hpp"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <limits>
#include <utility>

#include "telva_arrow/common/row_selection.hpp"
#include "telva_arrow/key_pass/ordered_pass.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::members {

namespace {

enum class KeyClass : std::uint8_t { None = 0, Removed, Duplicate, Changed };

// The class of every key the re-read looks for, in one open-addressing table: one probe sequence
// per row instead of a lookup in each of three node-based sets, most rows finding nothing. Key
// hashes are uniform, so their low bits index the table directly.
class KeyClasses {
 public:
  KeyClasses(const key_pass::Classified& classified, const key_pass::KeySet& changed) {
    const std::size_t count =
        classified.removed.size() + classified.duplicates.size() + changed.size();
    std::size_t capacity = 16;
    while (capacity < count * 2 + 1) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    // The classes are disjoint; were they not, removed would win over duplicated over changed.
    for (const u128 key : changed) insert(key, KeyClass::Changed);
    for (const auto& entry : classified.duplicates) insert(entry.first, KeyClass::Duplicate);
    for (const u128 key : classified.removed) insert(key, KeyClass::Removed);
  }

  KeyClass find(u128 key) const noexcept {
    for (std::size_t i = static_cast<std::size_t>(low64(key)) & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.cls == KeyClass::None) return KeyClass::None;
      if (slot.key == key) return slot.cls;
    }
  }

 private:
  struct Slot {
    u128 key = 0;
    KeyClass cls = KeyClass::None;
  };
  void insert(u128 key, KeyClass cls) {
    for (std::size_t i = static_cast<std::size_t>(low64(key)) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.cls == KeyClass::None || slot.key == key) {
        slot = Slot{key, cls};
        return;
      }
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The per-row work of the re-read, on a worker: the split by key class, the changed rows' values
// gathered by partition, and the two filters whose results the calling thread only appends.
TableResult<LeftRows> split_left_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                      std::span<const u128> keys, const LeftRereadInputs& in,
                                      const KeyClasses& classes) {
  const auto rows = static_cast<std::uint64_t>(batch->num_rows());
  // Row indices and positions are 32-bit, whether or not the batch holds a changed row.
  if (rows > std::numeric_limits<std::uint32_t>::max()) {
    return telva_base::fail(TableDiffError::too_many_changed_rows(rows));
  }
  TELVA_CHECK(keys.size() == rows, "a key hash per row");
  LeftRows out;
  std::vector<std::uint32_t> changed_rows;
  for (std::uint32_t i = 0; i < rows; ++i) {
    switch (classes.find(keys[i])) {
      case KeyClass::Removed:
        out.removed_rows.push_back(i);
        break;
      case KeyClass::Duplicate:
        out.duplicate_rows.push_back(i);
        break;
      case KeyClass::Changed:
        changed_rows.push_back(i);
        break;
      case KeyClass::None:
        break;
    }
  }
  out.routed = spool::Routed::route(keys, changed_rows, in.partitions);
  TELVA_RETURN_NOT_OK(
      out.routed.take_values(*batch, in.plan.columns(Side::Left).value_positions, in.spill_schema));

  if (!out.removed_rows.empty()) {
    std::vector<bool> removed(rows, false);
    for (const std::uint32_t i : out.removed_rows) removed[i] = true;
    TELVA_RETURN_NOT_OK(common::push_filtered(batch, removed, out.removed));
  }
  if (!changed_rows.empty()) {
    std::vector<bool> changed(rows, false);
    for (const std::uint32_t i : changed_rows) changed[i] = true;
    std::vector<int> key_columns;
    const std::vector<std::size_t>& key_positions = in.plan.columns(Side::Left).key_positions;
    key_columns.reserve(key_positions.size());
    for (const std::size_t p : key_positions) key_columns.push_back(static_cast<int>(p));
    TELVA_ASSIGN_OR_RETURN(auto projected, from_arrow(batch->SelectColumns(key_columns)));
    TELVA_ASSIGN_OR_RETURN(
        auto key_batch,
        common::assemble_batch(in.key_schema, projected->num_rows(), projected->columns()));
    TELVA_RETURN_NOT_OK(common::push_filtered(key_batch, changed, out.changed_keys));
  }
  return out;
}

// The in-order step of the re-read for one batch.
TableStatus consume_left_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                              const std::vector<u128>& keys, LeftRows& split,
                              const LeftRereadInputs& in, LeftRereadOutputs& out) {
  std::vector<bool> captured;
  for (const std::uint32_t d : split.duplicate_rows) {
    if (out.pending->erase(keys[d]) == 0) continue;  // a later row of a key already captured
    if (captured.empty()) captured.assign(static_cast<std::size_t>(batch->num_rows()), false);
    captured[d] = true;
    out.duplicates.keys.push_back(keys[d]);
  }

  for (auto& removed : split.removed) out.removed_batches.push_back(std::move(removed));
  if (!captured.empty()) {
    TELVA_ASSIGN_OR_RETURN(auto mask, common::mask_array(captured));
    const KeyCaptureSide side{in.plan.columns(Side::Left), in.plan.key_types(), in.key_only_schema};
    TELVA_ASSIGN_OR_RETURN(auto keys_batch, dup_key_batch(batch->columns(), side, *mask));
    out.duplicates.batches.push_back(std::move(keys_batch));
  }

  const spool::Routed& routed = split.routed;
  const std::size_t changed = routed.rows.size();
  if (changed == 0) return {};
  TELVA_CHECK(routed.offsets.size() == out.row_indices.size() + 1,
              "a row-index list per partition");
  // The caller refused 2^32 changed keys or more, and each changed key has one left row.
  TELVA_CHECK(
      out.changed_count + changed <= std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1,
      "left changed rows fit 32-bit indices");
  const auto base = static_cast<std::uint32_t>(out.changed_count);
  for (std::size_t p = 0; p + 1 < routed.offsets.size(); ++p) {
    auto& indices = out.row_indices[p];
    for (std::uint64_t k = routed.offsets[p]; k < routed.offsets[p + 1]; ++k) {
      indices.push_back(base + routed.positions[k]);
    }
  }
  out.changed_count += changed;
  for (auto& key_batch : split.changed_keys) out.key_batches.push_back(std::move(key_batch));
  return out.sink->write(routed);
}

}  // namespace

TableStatus reread_left(const LeftRereadInputs& in, LeftRereadOutputs& out) {
  TELVA_CHECK(out.pending != nullptr && out.sink != nullptr, "the re-read's outputs are prepared");
  TELVA_CHECK(out.row_indices.size() == in.partitions, "a row-index list per partition");
  TELVA_CHECK(out.sink->partition_count() == in.partitions, "the sink has the pass's partitions");
  const KeyClasses classes(in.classified, in.changed);
  const auto work = [&in, &classes](const std::shared_ptr<arrow::RecordBatch>& batch,
                                    std::span<const u128> keys) {
    return split_left_rows(batch, keys, in, classes);
  };
  const auto consume = [&in, &out](std::shared_ptr<arrow::RecordBatch> batch,
                                   std::vector<u128> keys, LeftRows split) -> TableStatus {
    return consume_left_rows(batch, keys, split, in, out);
  };
  return key_pass::for_each_batch_key_hashed_parallel<LeftRows>(
      in.input, in.plan.threads(), in.plan.columns(Side::Left).key_positions, in.plan.key_names(),
      in.plan.hasher(), work, consume);
}

}  // namespace telva_arrow::members
