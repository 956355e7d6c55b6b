// The diff run as the ignore-order matching sees it.
//
// Pairing removed with added items and weighing their distances diffs pairs of values, which is the
// ordered diff's own recursion. The matching reaches back into it only through this interface,
// which the run object (diff::run::DiffRun) implements. So the recursion stays the algorithm's
// while every include points one way: diff/ includes ignore_order/, never the other way round.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "telva_core/error.hpp"
#include "telva_core/ignore_order/pairing_options.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/value.hpp"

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
  // not depend on the run's tables on another thread. It uses a single thread itself.
  virtual std::unique_ptr<MatchingRun> detached(IgnoreOrderMemo& memo) const = 0;

 protected:
  MatchingRun(std::size_t max_depth, const PairingOptions& pairing, IgnoreOrderMemo& memo,
              bool nested) noexcept
      : max_depth_(max_depth), pairing_(pairing), memo_(memo), nested_(nested) {}

 private:
  std::size_t max_depth_;
  PairingOptions pairing_;
  IgnoreOrderMemo& memo_;
  bool nested_;
  path::Path path_;
};

}  // namespace telva_core::ignore_order
