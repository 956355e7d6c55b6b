// Reading one input of `diff_tables` through the Arrow PyCapsule interface.
//
// The object's data is read from Python exactly once, batch by batch, and every imported batch is
// handed to the engine's intake (`telva_arrow/intake/input_intake.hpp`), which keeps it in place
// while the diff's memory budget allows, spools the rest and validates every slice. From then on
// the engine sees the input only as a `SpooledInput`, which it may open as often as it needs. What
// stays here is what needs the interpreter: the capsules, the producer's Python errors and the
// interrupts.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "telva_arrow/telva_arrow.hpp"

namespace varnel::table_diff {

using telva_arrow::intake::HeldBudget;
using telva_arrow::intake::SpooledInput;

struct IntakeOptions {
  // The diff's thread count.
  std::uint64_t threads;
  // Shared by both inputs of the diff.
  HeldBudget& budget;
  // The input taken in before this one, whose held batches the budget may spool as this one comes.
  SpooledInput* earlier = nullptr;
};

// Reads `object` through `__arrow_c_stream__` (preferred) or `__arrow_c_array__`, keeps what the
// budget allows and spools the rest. Runs with the interpreter lock held. Returns null with a
// Python exception set on failure, after which nothing of the input remains on disk.
std::unique_ptr<SpooledInput> spool_input(PyObject* object, const IntakeOptions& options);

// Raises the intake's failure: data refused by its checks as ValueError with the check's own text,
// which names the column; the engine's failures as any engine error.
void raise_intake_error(const telva_arrow::intake::IntakeError& error);

}  // namespace varnel::table_diff
