// The diff pass and the JSON writing of its output, each run on the calling thread for shallow
// values and on the worker for deep ones, with engine errors turned into Python exceptions.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "telva_core/diff/list_items.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/diff/pairs.hpp"
#include "telva_core/value/value.hpp"

namespace varnel::value_diff {

// Whether work on the value must leave the calling thread.
bool is_deep(const telva_core::value::Value& value);
// The same for a value whose height (levels below its root of its deepest node) is known.
bool is_deep(std::size_t height) noexcept;

// The output object of a report and whether it is too deep for the calling thread's walks.
struct Output {
  telva_core::value::Value value;
  bool deep = false;
};

// One diff pass: the output object of the report, or nothing with a Python error set
// (MaxDepthError, ValueError, RuntimeError from the worker, or what a signal handler raised: a
// pass is stoppable with Ctrl-C wherever it runs). It runs on the worker when
// `on_worker` is set: an input is deep (the conversion or the parse measured it), or the pass is
// forced there.
std::optional<Output> diff_to_value(const telva_core::value::Value& t1,
                                    const telva_core::value::Value& t2,
                                    const telva_core::diff::options::DiffOptions& options,
                                    telva_core::diff::options::Resolver resolver, bool on_worker);

// What a fast path made of one call.
struct FastOutcome {
  enum class Kind : std::uint8_t { Answered, FullPath, Failed };
  Kind kind = Kind::FullPath;
  // Answered: the output object, exactly the full path's.
  Output output;
};

// The diff of the pairs a fast path kept (telva_core::diff::pairs), run on the worker when
// `on_worker` is set. FullPath when the engine fails (the full path then meets its errors in its
// own order) and leaves no Python error set; Failed, with a RuntimeError set, when the worker
// could not run, or with a signal handler's exception (the diff is stoppable with Ctrl-C wherever
// it runs).
FastOutcome diff_pairs_to_value(const telva_core::diff::PathTree& paths,
                                std::span<const telva_core::diff::pairs::PairAt> pairs,
                                const telva_core::diff::options::DiffOptions& options,
                                bool on_worker);

// The same for the items of two lists a fast path could not settle, diffed under ignore_order as
// the whole lists would be (telva_core::diff::list_items).
FastOutcome diff_list_items_to_value(telva_core::ignore_order::ListItems t1,
                                     telva_core::ignore_order::ListItems t2, std::size_t common,
                                     const telva_core::diff::options::DiffOptions& options,
                                     bool on_worker);

// The JSON text of an output object, written on the worker when it is deep; nothing with a
// RuntimeError set when the worker fails, or with a signal handler's exception (the writing is
// stoppable with Ctrl-C wherever it runs).
std::optional<std::string> serialize_value(const telva_core::value::Value& value, bool deep,
                                           bool force_writer);

}  // namespace varnel::value_diff
