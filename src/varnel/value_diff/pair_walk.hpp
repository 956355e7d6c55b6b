// The fast path of `Varnel(t1, t2)`: settles equal subtrees of two plain Python trees without
// converting them.
//
// The walk goes through both trees pair by pair, as the diff would, over exact dicts with exact str
// keys, lists, str, int, float, bool and None. Where the diff would find nothing it moves on;
// where it could find something it keeps the smallest such pair with its path and level, and only
// those pairs are converted and diffed (telva_core::diff::pairs). Whatever the walk cannot
// answer with certainty (another type anywhere, a node past max_depth, a lone surrogate, an engine
// error) sends the whole call to the full path, which has run nothing of it yet.
#pragma once

#include <Python.h>

#include <optional>

#include "telva_core/diff/options.hpp"
#include "varnel/runtime/reading_phase.hpp"
#include "varnel/value_diff/diff_job.hpp"

namespace varnel::value_diff {

// Diffs t1 against t2 without ignore_order. The walk and the conversion of the pairs it keeps are
// read under `reading`, begun by the caller; once they have read everything, this ends it before
// the diff. FullPath leaves no Python error set and `reading` going on, for the full path;
// Failed has one (the worker thread could not start or it panicked, or a signal handler raised).
FastOutcome diff_by_pair_walk(PyObject* t1, PyObject* t2,
                              const telva_core::diff::options::DiffOptions& options,
                              runtime::ReadingPhase& reading);

}  // namespace varnel::value_diff
