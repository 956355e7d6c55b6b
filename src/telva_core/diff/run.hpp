// The run object: one diff run's options, the memo it shares between all its operations and the
// working path, handed by reference to every handler. A handler descends with `run.diff(t1, t2,
// depth)`, the one recursive step, and records what it finds at `run.path()`.
//
// The recursive step and the depth checks are declared here and defined by the dispatch
// (dispatch.cpp), so this header is the whole interface a handler needs; the ignore-order matching
// sees the same object through ignore_order::MatchingRun.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "telva_base/cancellation.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/error.hpp"
#include "telva_core/ignore_order/matching_run.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::diff::run {
class DiffRun;
}  // namespace telva_core::diff::run

namespace telva_core::diff::dispatch {

// Declared with the run so that `DiffRun::diff` forwards to them without a call of its own; their
// documentation is in dispatch.hpp.
error::DiffResult<report::Report> diff_at(run::DiffRun& run, const value::Value& t1,
                                          const value::Value& t2, std::size_t depth);
error::DiffStatus check_value_depth(std::span<const path::PathSegment> path,
                                    const value::Value& value, std::size_t depth,
                                    std::size_t max_depth,
                                    telva_base::CancellationCheck* check = nullptr);
error::DiffStatus check_map_depth(std::span<const path::PathSegment> path,
                                  std::span<const value::ObjectEntry> entries, std::size_t depth,
                                  std::size_t max_depth,
                                  telva_base::CancellationCheck* check = nullptr);

}  // namespace telva_core::diff::dispatch

namespace telva_core::diff::run {

class DiffRun final : public ignore_order::MatchingRun {
 public:
  // A run under `options` with an empty working path; `memo` and `check` outlive it. Without a
  // check the run is never told to stop.
  DiffRun(const options::DiffOptions& options, ignore_order::IgnoreOrderMemo& memo,
          telva_base::CancellationCheck* check = nullptr) noexcept
      : MatchingRun(options.max_depth, options.pairing, memo, false, check, nullptr),
        ignore_order_(options.ignore_order) {}

  // Whether lists and tuples are compared without regard to order or repetition.
  bool ignore_order() const noexcept { return ignore_order_; }

  error::DiffResult<report::Report> diff(const value::Value& t1, const value::Value& t2,
                                         std::size_t depth) override {
    return dispatch::diff_at(*this, t1, t2, depth);
  }
  error::DiffStatus check_value_depth(const value::Value& value, std::size_t depth) const override {
    return dispatch::check_value_depth(path(), value, depth, max_depth(), &cancellation_check());
  }
  // Fails when the entries of an object at level `depth` at the working path, recorded whole,
  // would reach below max_depth.
  error::DiffStatus check_map_depth(std::span<const value::ObjectEntry> entries,
                                    std::size_t depth) const {
    return dispatch::check_map_depth(path(), entries, depth, max_depth(), &cancellation_check());
  }
  // Defined with the list diff (array.cpp).
  error::DiffResult<report::Report> nested_list_diff(std::span<const value::Value> t1,
                                                     std::span<const value::Value> t2,
                                                     std::size_t nested_max_depth) override;
  std::unique_ptr<ignore_order::MatchingRun> detached(
      ignore_order::IgnoreOrderMemo& memo) const override {
    options::DiffOptions options{max_depth(), ignore_order_, pairing()};
    options.pairing.threads = 1;
    return std::unique_ptr<DiffRun>(
        new DiffRun(options, memo, cancellation_check().cancellation(), OwnCheck{}));
  }

 private:
  struct Nested {};
  struct OwnCheck {};
  // A nested run (it counts the leaves of a pair for the run that started it) sharing that run's
  // check.
  DiffRun(const options::DiffOptions& options, ignore_order::IgnoreOrderMemo& memo,
          telva_base::CancellationCheck& check, Nested) noexcept
      : MatchingRun(options.max_depth, options.pairing, memo, true, &check, nullptr),
        ignore_order_(options.ignore_order) {}
  // A nested run for another thread, with a check of its own on `cancellation` (which may be
  // null).
  DiffRun(const options::DiffOptions& options, ignore_order::IgnoreOrderMemo& memo,
          telva_base::Cancellation* cancellation, OwnCheck) noexcept
      : MatchingRun(options.max_depth, options.pairing, memo, true, nullptr, cancellation),
        ignore_order_(options.ignore_order) {}

  bool ignore_order_;
};

}  // namespace telva_core::diff::run
