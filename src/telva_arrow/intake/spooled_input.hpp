// One input of a diff after its intake: the slices kept in place, then those written to its spool
// file. The engine opens it as often as it needs, through the `TableInput` interface.
#pragma once

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/table_input.hpp"
#include "telva_arrow/intake/held_budget.hpp"
#include "telva_arrow/intake/held_spooler.hpp"
#include "telva_arrow/intake/intake_error.hpp"
#include "telva_arrow/spool/spool.hpp"

namespace telva_arrow::intake {

// An imported batch whose slices are held: the bytes the budget took for it and how many of the
// held slices, in order, are its own.
struct HeldBatch {
  std::uint64_t bytes = 0;
  std::size_t slices = 0;
};

// Takes the last imported batches of `held` (whose slices `batches` counts, in order), at least
// `bytes` of them or all there are, out of both vectors: their slices, in order, and the bytes the
// budget held them for. Slices of one imported batch share its buffers, so only whole batches go.
struct TakenHeld {
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices;
  std::uint64_t bytes = 0;
};
TakenHeld take_last_held(std::vector<std::shared_ptr<arrow::RecordBatch>>& held,
                         std::vector<HeldBatch>& batches, std::uint64_t bytes);

// The input's schema, exactly as imported, and the reading handle of its spool file. Dropping it
// closes the handle, and the anonymous file is gone with the last reader.
class SpooledInput final : public TableInput {
 public:
  SpooledInput(std::shared_ptr<arrow::Schema> schema,
               std::vector<std::shared_ptr<arrow::RecordBatch>> held,
               std::vector<HeldBatch> held_batches, std::vector<spool::SpoolFile> spooled_held,
               spool::SpoolFile file, bool spooled_any, std::uint64_t threads);

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  TableResult<std::unique_ptr<arrow::RecordBatchReader>> open() const override;
  bool holds(const arrow::Buffer& buffer) const override;

  // Takes the last held imported batches, at least `bytes` of them or all there are, out of the
  // input, for a spool file that `add_spooled_held` then places.
  TakenHeld take_last_held(std::uint64_t bytes);

  // A spool file of the slices taken last, read between the slices still held and those spooled
  // before.
  void add_spooled_held(spool::SpoolFile file);

  // Writes the last held imported batches, at least `bytes` of them or all there are, to such a
  // file on this thread and lets them go: the bytes let go. They are checked again first (see
  // `recheck_held`).
  telva_base::Result<std::uint64_t, IntakeError> spool_held(std::uint64_t bytes);

  // Checks the held slices again for what reading them safely relies on
  // (`c_data::recheck_slices`), on the calling thread and threads of the diff's count: their
  // producer, or another input's, may have run Python code since they were checked, and written
  // to their buffers (which breaks the C data interface's contract: results may then be anything,
  // but the process must not die). Called before held slices are read again after such code may
  // have run; the failure is the check's text, with what happened.
  IntakeStatus recheck_held() const;

 private:
  void index_held();

  std::shared_ptr<arrow::Schema> schema_;
  // The slices kept in place, in input order; they reference the producer's buffers, so the input
  // is dropped, and its held slices spooled, on the thread that may release them (for the
  // binding, the one holding the interpreter lock).
  std::vector<std::shared_ptr<arrow::RecordBatch>> held_;
  std::vector<HeldBatch> held_batches_;
  // The roots of the parent chains of every buffer of the held slices, dictionaries included.
  std::unordered_set<const arrow::Buffer*> held_roots_;
  // Held slices spooled after all, in reading order: each file holds slices that came before
  // those of the files after it.
  std::vector<spool::SpoolFile> spooled_held_;
  spool::SpoolFile file_;
  // Whether slices past the held ones were written to the spool file.
  bool spooled_any_;
  // The diff's threads, which read the spool files' large bodies.
  std::uint64_t threads_;
};

// Spools held batches after all, the right input's last ones first, then the left's, until what
// the held batches pin and the rows counted fit `budget` or nothing is held; then checks again what
// both inputs still hold (`recheck_held`), since the right's producer ran and releasing batches
// may run a producer's code too. Called once both inputs are in, before the engine reads them.
IntakeStatus fit_budget(HeldBudget& budget, SpooledInput& left, SpooledInput& right);

}  // namespace telva_arrow::intake
