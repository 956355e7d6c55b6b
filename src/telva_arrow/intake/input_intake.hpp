// Taking one input of a diff in, batch by batch, from whoever imports it (the binding reads it
// from a Python object through the C data interface).
//
// Every imported batch is cut into row slices without a copy. While the diff's memory budget
// allows, the slices are kept in place (the producer's own buffers); the rest of the input is
// written to its anonymous spool file, one slice in flight on a background writer when the diff
// has more than one thread. Every slice is validated in full before it is kept or written, and
// each batch before the next one is taken: from then on the engine trusts the data it reads, and
// a producer is read no further than its first batch that is refused. A batch's slices are
// validated together, on the driving thread and helpers kept for the whole intake (a batch's check
// is too short to wait for threads started for it), and errors come in the order a
// one-slice-at-a-time intake meets them.
//
// The spool file is created up front, whether or not anything is written to it: an unusable
// temporary directory fails every diff alike, whatever the size of its inputs. Dropping an intake
// that was not finished joins its writer and its helpers and closes the file, so nothing of the
// input remains.
//
// Batches are released on the thread that drives the intake, never on the writer's.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "telva_arrow/c_data/batch_validation.hpp"
#include "telva_arrow/common/error.hpp"
#include "telva_arrow/intake/held_budget.hpp"
#include "telva_arrow/intake/held_spooler.hpp"
#include "telva_arrow/intake/intake_error.hpp"
#include "telva_arrow/intake/spooled_input.hpp"
#include "telva_arrow/pool/helper_pool.hpp"
#include "telva_arrow/spool/spool.hpp"

namespace telva_arrow::intake {

class BackgroundWriter;

class InputIntake {
 public:
  InputIntake(InputIntake&&) noexcept;
  InputIntake& operator=(InputIntake&&) = delete;
  ~InputIntake();

  // Opens the input's spool file. `threads` is the diff's thread count; `budget`, shared by both
  // inputs of the diff, must outlive the intake. `earlier` is given for the right input: the left
  // one, taken in before it; the budget charges each side's rows the engine's share for that
  // side. When a reading of the memory shows the budget exceeded as this input
  // comes, its last held batches are spooled then, after this input's own.
  static TableResult<InputIntake> open(std::shared_ptr<arrow::Schema> schema, std::uint64_t threads,
                                       HeldBudget& budget, SpooledInput* earlier = nullptr);

  // Takes the next imported batch. Data that cannot be read safely fails as invalid data, unless a
  // write of an earlier slice failed, which came first.
  IntakeStatus add(std::shared_ptr<arrow::RecordBatch> batch);

  // The producer failed after the batches taken so far: the failure it was preceded by, if any
  // (a failed write of an earlier slice).
  IntakeStatus before_producer_failure();

  // The producer has no more batches: waits for every write.
  IntakeStatus end_of_batches();

  // Finishes the spool file, once `end_of_batches` succeeded, and hands the input over.
  TableResult<std::unique_ptr<SpooledInput>> finish() &&;

 private:
  InputIntake(std::shared_ptr<arrow::Schema> schema, spool::OpenedSpool spool,
              std::uint64_t threads, HeldBudget& budget, SpooledInput* earlier);

  // Spools held batches when the budget's last reading calls for it: this input's own last ones
  // once it spools (they are validated by then), then the earlier input's. With more than one
  // thread, one such write at a time runs beside the reading; a reading taken meanwhile calls for
  // nothing more, as it still sees the batches being written. The batches are checked again
  // before they are written: a producer's Python code ran since they were checked.
  IntakeStatus spool_held();
  // Places the file of the held batches written, once the write ended or, with `wait`, when it
  // ends, and gives their bytes back to the budget.
  IntakeStatus collect_held(bool wait);

  // `failure` of a slice being spooled, unless the write before it failed.
  IntakeStatus fail_after_write(IntakeError failure);

  std::shared_ptr<arrow::Schema> schema_;
  spool::OpenedSpool spool_;
  std::uint64_t threads_;
  HeldBudget* budget_;
  SpooledInput* earlier_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> held_;
  std::vector<HeldBatch> held_sizes_;
  // Held batches spooled after all while the input came, in reading order.
  std::vector<spool::SpoolFile> spooled_held_;
  bool spooling_ = false;
  bool spooled_any_ = false;
  // The checks' helpers, started at the first batch that has work for them.
  std::unique_ptr<pool::HelperPool> helpers_;
  // Whether the held batches being written are the earlier input's.
  bool respooling_earlier_ = false;
  std::unique_ptr<HeldSpooler> respool_;
  // Declared last, so that its thread is joined before the writer it writes with is dropped.
  std::unique_ptr<BackgroundWriter> background_;
};

}  // namespace telva_arrow::intake
