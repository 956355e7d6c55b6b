// The diff run as the ignore-order matching sees it.
//
// Pairing removed with added items and weighing their distances diffs pairs of values, which is the
// ordered diff's own recursion. The matching reaches back into it only through this interface,
// which the run object (diff::run::DiffRun) implements. So the recursion stays the algorithm's
// while every include points one way: diff/ includes ignore_order/, never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "telva_base/cancellation.hpp"
#include "telva_core/error.hpp"
#include "telva_core/ignore_order/pairing_options.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order {

class IgnoreOrderMemo;

class MatchingRun {
 public:
  MatchingRun(const MatchingRun&) = delete;
  MatchingRun& operator=(const MatchingRun&) = delete;
  virtual ~MatchingRun() = default;

  // The deepest level this run may traverse; the root pair is level 0.
  std::size_t max_depth() const noexcept { return max_depth_; }
  // How the ignore-order pairing searches; a detached run never starts threads of its own.
  const PairingOptions& pairing() const noexcept { return pairing_; }
  // Whether this run counts changed leaves for another run (its reports never reach the user).
  bool nested() const noexcept { return nested_; }
  // The path of the pair being handled. Whoever pushes a segment pops it again before returning,
  // failures included.
  path::Path& path() noexcept { return path_; }
  const path::Path& path() const noexcept { return path_; }
  // The run's tables and resolver cache.
  IgnoreOrderMemo& memo() noexcept { return memo_; }
  // Whether the run's owner wants it to stop (telva_base::Cancellation): `stop_step` counts one
  // step of work and looks only now and then, `stop_due` looks at once. A loop that can fail
  // returns error::Cancelled when told to stop; one that cannot may simply end early, since the
  // run's result is dropped once the check has said stop.
  bool stop_step(std::int32_t weight = 1) noexcept { return check_.step(weight); }
  bool stop_due() noexcept { return check_.due(); }
  // Whether the run was told to stop, by its own check or, through the shared request, by a
  // check of a run on another thread that did part of its work; it looks at once, polls nothing.
  bool stop_flagged() noexcept { return check_.flagged(); }
  // Shared by every run nested in this one, and lent to the searches that count their own work.
  // Not part of the run's value: a const view of the run may still count steps on it.
  telva_base::CancellationCheck& cancellation_check() const noexcept { return check_; }

  // The findings under the pair (t1, t2) at level `depth`, whose path is the working path: the
  // ordered diff's recursive step (diff::dispatch::diff_at).
  virtual error::DiffResult<report::Report> diff(const value::Value& t1, const value::Value& t2,
                                                 std::size_t depth) = 0;
  // Fails when `value`, recorded at level `depth` at the working path, would reach below
  // max_depth (diff::dispatch::check_value_depth).
  virtual error::DiffStatus check_value_depth(const value::Value& value,
                                              std::size_t depth) const = 0;
  // The list diff (diff::array::array_diff) of two item sequences compared as the root pair of a
  // run of their own: a fresh path, `nested_max_depth`, this run's memo and order rule.
  virtual error::DiffResult<report::Report> nested_list_diff(std::span<const value::Value> t1,
                                                             std::span<const value::Value> t2,
                                                             std::size_t nested_max_depth) = 0;
  // A run with this run's options and an empty path over `memo`, for measuring distances that do
  // not depend on the run's tables on another thread. It uses a single thread itself, and a check
  // of its own on this run's cancellation.
  virtual std::unique_ptr<MatchingRun> detached(IgnoreOrderMemo& memo) const = 0;

 protected:
  // A nested run counts the leaves of a pair for the run that started it. `shared` is the check of
  // the run this one is part of; without one the run has a check of its own on `own` (a run on a
  // thread of its own), or, when that is null too, is never told to stop.
  MatchingRun(std::size_t max_depth, const PairingOptions& pairing, IgnoreOrderMemo& memo,
              bool nested, telva_base::CancellationCheck* shared,
              telva_base::Cancellation* own) noexcept
      : max_depth_(max_depth),
        pairing_(pairing),
        memo_(memo),
        nested_(nested),
        own_check_(own),
        check_(shared != nullptr ? *shared : own_check_) {}

 private:
  std::size_t max_depth_;
  PairingOptions pairing_;
  IgnoreOrderMemo& memo_;
  bool nested_;
  telva_base::CancellationCheck own_check_;
  telva_base::CancellationCheck& check_;
  path::Path path_;
};

}  // namespace telva_core::ignore_order
