// The id-level matcher behind lcs::opcodes_with, shared with its tests and benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/lcs.hpp"

namespace telva_core::lcs::internal {

// difflib's SequenceMatcher state for one pair of id sequences. Every buffer the search needs is
// allocated once in the constructor, so the longest-match search itself never touches the heap.
template <class Id>
class IdMatcher {
 public:
  // `check`, when given, may stop the search early; matching_blocks() then reports no match at
  // all, and the caller learns from the check that the blocks are not the real ones.
  IdMatcher(std::span<const Id> a, std::span<const Id> b, std::size_t id_count, bool autojunk,
            telva_base::CancellationCheck* check = nullptr)
      : a_(a), b_(b), run_(b.size()), check_(check) {
    // b2j as a compressed table: the positions of id x in b are
    // positions_[starts_[x] .. starts_[x + 1]), ascending.
    starts_.assign(id_count + 1, 0);
    for (Id id : b) ++starts_[static_cast<std::size_t>(id) + 1];
    if (autojunk && b.size() >= 200) {
      // Popular ids lose their positions entirely; the extension step still walks over them.
      const std::size_t ntest = b.size() / 100 + 1;
      for (std::size_t x = 1; x <= id_count; ++x) {
        if (starts_[x] > ntest) {
          starts_[x] = 0;
        }
      }
    }
    for (std::size_t x = 0; x < id_count; ++x) starts_[x + 1] += starts_[x];
    positions_.resize(starts_[id_count]);
    std::vector<std::size_t> fill(starts_.begin(), starts_.end() - 1);
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::size_t x = static_cast<std::size_t>(b[j]);
      if (fill[x] < starts_[x + 1]) positions_[fill[x]++] = static_cast<Id>(j);
    }
  }

  Match find_longest_match(const Window& w) noexcept {
    std::size_t besti = w.alo;
    std::size_t bestj = w.blo;
    std::size_t bestsize = 0;
    // A run cell is live for row r only when stamped r; skipping one stamp per window keeps
    // cells of an earlier window from looking like the previous row of this one. Stamps are as
    // narrow as ids to keep the cells small, so they restart before they could wrap.
    if (w.ahi - w.alo + 2 > kMaxStamp - row_) {
      std::fill(run_.begin(), run_.end(), RunCell{});
      row_ = 0;
    }
    ++row_;
    for (std::size_t i = w.alo; i < w.ahi; ++i) {
      const Id row = ++row_;
      const std::size_t x = static_cast<std::size_t>(a_[i]);
      const Id* first = positions_.data() + starts_[x];
      const Id* last = positions_.data() + starts_[x + 1];
      const Id* lo = std::lower_bound(first, last, static_cast<Id>(w.blo));
      const Id* hi = std::lower_bound(lo, last, static_cast<Id>(w.bhi));
      // A row costs about a nanosecond per position it walks, a counted step about a hundred.
      if (check_ != nullptr && check_->step(1 + static_cast<std::int32_t>((hi - lo) >> 6)))
          [[unlikely]] {
        stopped_ = true;
        return Match{w.alo, w.blo, 0};
      }
      // Walking the positions downwards lets one buffer serve as difflib's j2len and newj2len:
      // the cell j - 1 a position reads has not been overwritten by this row yet.
      std::size_t row_best = 0;
      std::size_t row_best_j = 0;
      for (const Id* p = hi; p != lo;) {
        const std::size_t j = static_cast<std::size_t>(*--p);
        std::size_t k = 1;
        if (j > 0 && run_[j - 1].row + 1 == row) k = run_[j - 1].length + 1;
        run_[j].row = row;
        run_[j].length = static_cast<Id>(k);
        // Going down, ">=" keeps the smallest j among the row's longest runs, which is the one
        // difflib's upward walk with "k > bestsize" settles on.
        if (k >= row_best) {
          row_best = k;
          row_best_j = j;
        }
      }
      if (row_best > bestsize) {
        besti = i + 1 - row_best;
        bestj = row_best_j + 1 - row_best;
        bestsize = row_best;
      }
    }
    // Only popular ids, which have no positions above, can extend a match here.
    while (besti > w.alo && bestj > w.blo && a_[besti - 1] == b_[bestj - 1]) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < w.ahi && bestj + bestsize < w.bhi &&
           a_[besti + bestsize] == b_[bestj + bestsize]) {
      ++bestsize;
    }
    return Match{besti, bestj, bestsize};
  }

  std::vector<Match> matching_blocks() {
    std::vector<Match> found;
    std::vector<Window> stack;
    stack.push_back(Window{0, a_.size(), 0, b_.size()});
    while (!stack.empty()) {
      const Window w = stack.back();
      stack.pop_back();
      const Match m = find_longest_match(w);
      if (stopped_) return {Match{a_.size(), b_.size(), 0}};
      if (m.size == 0) continue;
      found.push_back(m);
      if (w.alo < m.a_start && w.blo < m.b_start) {
        stack.push_back(Window{w.alo, m.a_start, w.blo, m.b_start});
      }
      if (m.a_start + m.size < w.ahi && m.b_start + m.size < w.bhi) {
        stack.push_back(Window{m.a_start + m.size, w.ahi, m.b_start + m.size, w.bhi});
      }
    }
    // Blocks never overlap, so ordering by the start in a orders them completely.
    std::sort(found.begin(), found.end(), [](const Match& x, const Match& y) {
      return x.a_start != y.a_start ? x.a_start < y.a_start : x.b_start < y.b_start;
    });
    std::vector<Match> merged;
    merged.reserve(found.size() + 1);
    Match current{0, 0, 0};
    for (const Match& m : found) {
      if (current.a_start + current.size == m.a_start &&
          current.b_start + current.size == m.b_start) {
        current.size += m.size;
      } else {
        if (current.size != 0) merged.push_back(current);
        current = m;
      }
    }
    if (current.size != 0) merged.push_back(current);
    merged.push_back(Match{a_.size(), b_.size(), 0});
    return merged;
  }

 private:
  // Length of the run of equal ids ending at (row, j), valid while `row` is the current or the
  // previous row of the search.
  struct RunCell {
    Id row = 0;
    Id length = 0;
  };
  static constexpr std::size_t kMaxStamp = std::numeric_limits<Id>::max();

  std::span<const Id> a_;
  std::span<const Id> b_;
  std::vector<std::size_t> starts_;
  std::vector<Id> positions_;
  std::vector<RunCell> run_;
  std::size_t row_ = 0;
  telva_base::CancellationCheck* check_;
  bool stopped_ = false;
};

}  // namespace telva_core::lcs::internal
