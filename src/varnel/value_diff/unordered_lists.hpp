// The fast path of `Varnel(t1, t2, ignore_order=True)` on two lists: items whose identity both
// lists hold once each are settled without converting them.
//
// Every item of both lists is hashed from the Python objects themselves, with a hash that gives
// items of equal identity (their keys under ignore_order) equal hashes. An identity found once on
// each side, where the two items prove to have the same key by a walk of both (same shape, same
// scalars), is settled: it produces nothing and counts only as an identity both lists share. Every
// other item (those of hashes met more than once, on one side only, or whose items differ) is
// converted and handed to the engine with its position (telva_core::diff::list_items), which
// reports what a whole run over the two lists would. Anything but plain data (exact dicts with
// exact str keys, lists, str, int, float, bool and None) within max_depth and a few dozen levels,
// without lone surrogates or cycles, sends the call to the full path, which has run nothing of it
// yet.
#pragma once

#include <Python.h>

#include "telva_core/diff/options.hpp"
#include "varnel/runtime/reading_phase.hpp"
#include "varnel/value_diff/diff_job.hpp"

namespace varnel::value_diff {

// Diffs t1 against t2 under ignore_order when both are lists. The items are read under `reading`,
// begun by the caller; once they have been read, this ends it before the diff. FullPath leaves no
// Python error set and `reading` going on, for the full path; Failed has one (the worker could
// not start or it panicked, or a signal handler raised).
FastOutcome diff_unordered_lists(PyObject* t1, PyObject* t2,
                                 const telva_core::diff::options::DiffOptions& options,
                                 runtime::ReadingPhase& reading);

}  // namespace varnel::value_diff
