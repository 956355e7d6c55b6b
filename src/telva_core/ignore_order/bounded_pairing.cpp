#include "telva_core/ignore_order/bounded_pairing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "telva_base/cancellation.hpp"
#include "telva_base/check.hpp"
#include "telva_base/stoppable_sort.hpp"
#include "telva_core/ignore_order/distance.hpp"
#include "telva_core/ignore_order/helper_threads.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/ignore_order/pairing.hpp"

namespace telva_core::ignore_order::pairing {

namespace {

// Histogram resolution over [0, kMaxPairDistance).
constexpr std::size_t kBuckets = 1024;
// Items up to this many levels deep are measured on helper threads (default stack size); deeper
// ones on the run's own thread.
constexpr std::size_t kHelperLevels = 64;
// Less work than this is not worth starting threads for: on a loaded machine a helper may wait
// tens of milliseconds for a core, and the run waits for every helper it started. Bounds are
// counted in pairs (some tens of nanoseconds each); measures in the rough lengths of their two
// items (the nodes a measure walks, about a hundred nanoseconds each), so that a few hundred
// small records are paired on the run's own thread.
constexpr std::size_t kMinParallelBounds = std::size_t{1} << 20;
constexpr std::size_t kMinParallelMeasureNodes = std::size_t{1} << 18;
// Pair parts smaller than this are released on the run's own thread.
constexpr std::size_t kMinParallelRelease = std::size_t{64} << 20;
// Rows of the pair matrix per task of a scan.
constexpr std::size_t kRowsPerTask = 16;

// A thread's own run over a memo of its own: the distances measured here depend on the two items
// alone, so they need none of the run's tables.
struct Worker {
  explicit Worker(const MatchingRun& parent) : run(parent.detached(memo)) {}
  IgnoreOrderMemo memo;
  std::unique_ptr<MatchingRun> run;
};

using Histogram = std::array<std::size_t, kBuckets>;

// 16 bytes: a pass may hold tens of millions of pairs at once, and after a stop they are released
// while the caller waits.
struct Pair {
  std::uint32_t added;
  std::uint32_t removed : 31;
  std::uint32_t measured : 1;  // `distance` is the distance itself, not a bound
  double distance;

  Candidate candidate() const noexcept { return Candidate{Distance(distance), added, removed}; }
};
static_assert(sizeof(Pair) == 16);

Pair make_pair(std::uint32_t added, std::uint32_t removed, double distance, bool measured) {
  return Pair{added, removed, measured ? 1U : 0U, distance};
}

// Candidate order (visits_before) over pairs.
bool pair_visits_before(const Pair& a, const Pair& b) noexcept {
  return visits_before(a.candidate(), b.candidate());
}

std::uint64_t pair_id(std::uint32_t added, std::uint32_t removed) noexcept {
  return (std::uint64_t{added} << 32) | removed;
}

std::size_t bucket_of(double bound) noexcept {
  const double scaled = bound * (static_cast<double>(kBuckets) / kMaxPairDistance);
  return std::min(kBuckets - 1, static_cast<std::size_t>(scaled));
}

class Search {
 public:
  Search(MatchingRun& run, const bounds::PairProfiles& profiles, std::size_t depth,
         std::size_t threads)
      : run_(run), profiles_(profiles), depth_(depth), threads_(threads) {
    for (std::uint32_t a = 0; a < profiles.added_count(); ++a) free_added_.push_back(a);
    // A pair keeps the removed index in 31 bits.
    TELVA_CHECK(profiles.removed_count() < (std::size_t{1} << 31),
                "too many removed items to pair");
    for (std::uint32_t r = 0; r < profiles.removed_count(); ++r) free_removed_.push_back(r);
    partner_.resize(profiles.added_count());
    removed_used_.assign(profiles.removed_count(), false);
  }

  std::vector<std::optional<std::uint32_t>> run() && {
    std::size_t budget = run_.pairing().pass_budget;
    if (budget == 0) {
      budget =
          std::max<std::size_t>(4096, 4 * (profiles_.added_count() + profiles_.removed_count()));
    }
    // The histogram bucket of the last threshold; none before the first pass.
    std::optional<std::size_t> done_bucket;
    // A stopped search ends between passes; its partners are never used (the caller fails).
    while (!free_added_.empty() && !free_removed_.empty() && !run_.stop_flagged()) {
      const Histogram histogram = bound_histogram();
      std::size_t first = 0;
      while (first < kBuckets && histogram[first] == 0) ++first;
      if (first == kBuckets) break;  // no free pair can be a candidate any more
      // The highest bucket that keeps the pass within the budget, but at least the first non-empty
      // one and past the last pass's (rounding may put a distance just at its threshold into its
      // bucket).
      std::size_t last = std::max(first, done_bucket ? *done_bucket + 1 : 0);
      std::size_t total = 0;
      for (std::size_t b = 0; b <= last; ++b) total += histogram[b];
      while (last + 1 < kBuckets && total + histogram[last + 1] <= budget) {
        total += histogram[++last];
      }
      const double threshold =
          last == kBuckets - 1
              ? kMaxPairDistance
              : static_cast<double>(last + 1) * (kMaxPairDistance / static_cast<double>(kBuckets));
      pass(threshold, last);
      done_ = threshold;
      done_bucket = last;
      if (last == kBuckets - 1) break;
      budget *= 2;
    }
    return std::move(partner_);
  }

 private:
  bool parallel(std::size_t work, std::size_t minimum) const {
    return (work >= minimum || run_.pairing().search == PairingOptions::Search::Bounded) &&
           helper_threads() > 1;
  }

  // The threads the search may use, its own included: the caller's count, or when that is 0 the
  // CPUs this process may use (read once per run, by the run's memo) up to kMaxPairingThreads.
  // Asked only once some work is large enough for helpers, so that a search too small for them
  // never reads the machine.
  std::size_t helper_threads() const {
    if (threads_ == 0) threads_ = std::min(run_.memo().available_cpus(), kMaxPairingThreads);
    return threads_;
  }

  // The bound of a free pair, or its distance when an earlier pass measured it.
  Pair effective_bound(Worker& worker, std::uint32_t a, std::uint32_t r) const {
    const bounds::Bound b =
        profiles_.bound(r, a, *worker.run, depth_, profiles_.shallow(r, a, kHelperLevels));
    if (!b.exact && b.value < done_) {
      // Both items were free when the last pass collected every pair bounded below its threshold,
      // so this one was measured then, at or above that threshold: it is carried when it is still
      // a candidate, and is none otherwise.
      const std::uint64_t id = pair_id(a, r);
      const auto hit = std::lower_bound(
          carried_.begin(), carried_.end(), id,
          [](const std::pair<std::uint64_t, double>& e, std::uint64_t k) { return e.first < k; });
      if (hit != carried_.end() && hit->first == id) return make_pair(a, r, hit->second, true);
      return make_pair(a, r, kMaxPairDistance, true);
    }
    return make_pair(a, r, b.value, b.exact);
  }

  template <class RowBody>
  void for_each_row(RowBody row_body) const {
    const std::size_t pairs = free_added_.size() * free_removed_.size();
    const std::size_t tasks = (free_added_.size() + kRowsPerTask - 1) / kRowsPerTask;
    // A bound costs about a hundredth of a counted step; a stopped thread skips its rows.
    const auto row_weight = static_cast<std::int32_t>(std::min<std::size_t>(
        free_removed_.size() / 64 + 1, telva_base::CancellationCheck::kInterval));
    const auto task = [&](std::unique_ptr<Worker>& worker, std::size_t t) {
      const std::size_t end = std::min(free_added_.size(), (t + 1) * kRowsPerTask);
      for (std::size_t i = t * kRowsPerTask; i < end; ++i) {
        if (worker->run->stop_step(row_weight)) return false;
        row_body(*worker, t, free_added_[i]);
      }
      return true;
    };
    const auto make = [&] { return std::make_unique<Worker>(run_); };
    threads::parallel_for(parallel(pairs, kMinParallelBounds) ? helper_threads() : 1, tasks, make,
                          task);
  }

  std::size_t task_count() const noexcept {
    return (free_added_.size() + kRowsPerTask - 1) / kRowsPerTask;
  }

  // The histogram of the free pairs' bounds; each task's own counts are kept for the collection
  // that follows.
  Histogram bound_histogram() {
    task_counts_.assign(task_count(), Histogram{});
    for_each_row([&](Worker& worker, std::size_t t, std::uint32_t a) {
      auto& counts = task_counts_[t];
      for (std::uint32_t r : free_removed_) {
        const Pair p = effective_bound(worker, a, r);
        if (p.distance < kMaxPairDistance) ++counts[bucket_of(p.distance)];
      }
    });
    Histogram histogram{};
    for (const auto& counts : task_counts_) {
      for (std::size_t b = 0; b < kBuckets; ++b) histogram[b] += counts[b];
    }
    return histogram;
  }

  // Every free pair bounded below the threshold, by task, in row order. A pass may collect tens of
  // millions of pairs: each task's part is sized from its histogram counts (up to the threshold's
  // bucket `last`) and the parts are never joined, so no part is copied while it grows.
  std::vector<std::vector<Pair>> collect(double threshold, std::size_t last) {
    std::vector<std::size_t> expected(task_count());
    for (std::size_t t = 0; t < expected.size(); ++t) {
      for (std::size_t b = 0; b <= last; ++b) expected[t] += task_counts_[t][b];
    }
    std::vector<Histogram>().swap(task_counts_);
    std::vector<std::vector<Pair>> parts(task_count());
    for_each_row([&](Worker& worker, std::size_t t, std::uint32_t a) {
      std::vector<Pair>& part = parts[t];
      if (part.capacity() == 0) part.reserve(expected[t]);
      for (std::uint32_t r : free_removed_) {
        const Pair p = effective_bound(worker, a, r);
        if (p.distance < threshold) part.push_back(p);
      }
    });
    if (run_.stop_flagged()) return {};
    return parts;
  }

  double measure(Worker& worker, const Pair& p) const {
    return distance::measured_distance(
        *worker.run, profiles_.removed(p.removed), profiles_.added(p.added), depth_,
        profiles_.removed_rough(p.removed), profiles_.added_rough(p.added));
  }

  void measure_all(std::vector<std::vector<Pair>>& parts) const {
    // Shallow pairs are measured on the helpers, a part per task; the others on this thread.
    std::size_t helper_nodes = 0;
    std::size_t own_thread = 0;
    for (const std::vector<Pair>& part : parts) {
      for (const Pair& p : part) {
        if (p.measured) continue;
        if (profiles_.shallow(p.removed, p.added, kHelperLevels)) {
          helper_nodes += profiles_.removed_rough(p.removed) + profiles_.added_rough(p.added);
        } else {
          ++own_thread;
        }
      }
      if (run_.stop_step(static_cast<std::int32_t>(part.size() / 1024 + 1))) return;
    }
    const auto make = [&] { return std::make_unique<Worker>(run_); };
    threads::parallel_for(
        parallel(helper_nodes, kMinParallelMeasureNodes) ? helper_threads() : 1, parts.size(), make,
        [&](std::unique_ptr<Worker>& worker, std::size_t t) {
          for (Pair& p : parts[t]) {
            if (p.measured || !profiles_.shallow(p.removed, p.added, kHelperLevels)) {
              continue;
            }
            // A stopped thread takes no further pair, nor do the others.
            if (worker->run->stop_step()) return false;
            p.distance = measure(*worker, p);
            p.measured = 1;
          }
          return true;
        });
    if (own_thread == 0 || run_.stop_flagged()) return;
    Worker worker(run_);
    for (std::vector<Pair>& part : parts) {
      for (Pair& p : part) {
        if (p.measured) continue;
        if (worker.run->stop_step()) return;
        p.distance = measure(worker, p);
        p.measured = 1;
      }
    }
  }

  // Frees a pass's parts on leaving it, on the helper threads when they are large: hundreds of MiB
  // returned to the system by one thread keep the caller of a stopped search waiting (the kernel
  // unmaps the pages of different parts side by side).
  struct ReleaseParts {
    const Search& search;
    std::vector<std::vector<Pair>>& parts;
    ~ReleaseParts() {
      std::size_t bytes = 0;
      for (const std::vector<Pair>& part : parts) bytes += part.capacity() * sizeof(Pair);
      if (bytes >= kMinParallelRelease) {
        try {
          const std::size_t threads = search.helper_threads();
          if (threads > 1) {
            threads::parallel_for(
                threads, parts.size(), [] { return 0; },
                [this](int&, std::size_t t) { std::vector<Pair>().swap(parts[t]); });
          }
        } catch (...) {
          // Whatever was not released in parallel is released below.
        }
      }
      parts.clear();
    }
  };

  void pass(double threshold, std::size_t last) {
    // Each stage may be long on its own, and so may every loop over the pass's pairs; a stopped
    // search skips the rest (the caller fails).
    std::vector<std::vector<Pair>> parts = collect(threshold, last);
    const ReleaseParts release{*this, parts};
    if (run_.stop_due()) return;
    measure_all(parts);
    if (run_.stop_due()) return;
    const auto part_weight = [](const std::vector<Pair>& part) {
      return static_cast<std::int32_t>(part.size() / 1024 + 1);
    };
    const auto stop = [this] { return run_.stop_due(); };
    // The candidates stay where they were collected, each part's in front of its other pairs and
    // sorted there, and are visited in candidate order by merging the parts: a pass over every
    // pair of two long lists copies none of its tens of millions of pairs.
    struct Run {
      const Pair* next;
      const Pair* end;
    };
    std::vector<Run> runs;
    std::vector<Pair*> rest(parts.size());
    for (std::size_t t = 0; t < parts.size(); ++t) {
      // A part shorter than a sort's run is sorted without a look, and a pass has many of them.
      if (stop()) return;
      std::vector<Pair>& part = parts[t];
      const auto split = std::partition(
          part.begin(), part.end(), [threshold](const Pair& p) { return p.distance < threshold; });
      if (!telva_base::stoppable_sort(part.begin(), split, pair_visits_before, stop)) return;
      if (split != part.begin())
        runs.push_back(Run{part.data(), part.data() + (split - part.begin())});
      rest[t] = part.data() + (split - part.begin());
    }
    // Heap order: the run whose next candidate is visited first on top.
    const auto later = [](const Run& a, const Run& b) {
      return pair_visits_before(*b.next, *a.next);
    };
    std::make_heap(runs.begin(), runs.end(), later);
    // Once every free added or every free removed item has a partner no candidate is taken.
    const std::size_t most = std::min(free_added_.size(), free_removed_.size());
    std::size_t taken = 0;
    while (!runs.empty() && taken < most) {
      if (run_.stop_step()) return;
      std::pop_heap(runs.begin(), runs.end(), later);
      Run& top = runs.back();
      const Pair& c = *top.next;
      if (!partner_[c.added] && !removed_used_[c.removed]) {
        partner_[c.added] = c.removed;
        removed_used_[c.removed] = true;
        ++taken;
      }
      if (++top.next == top.end) {
        runs.pop_back();
      } else {
        std::push_heap(runs.begin(), runs.end(), later);
      }
    }
    std::erase_if(free_added_, [&](std::uint32_t a) { return partner_[a].has_value(); });
    std::erase_if(free_removed_, [&](std::uint32_t r) { return removed_used_[r]; });
    if (stop()) return;

    // Measured candidates of later passes whose two items are still free: those carried before
    // (all at or above this threshold, or they would have been collected) and this pass's.
    const auto still_free = [&](std::uint32_t a, std::uint32_t r) {
      return !partner_[a] && !removed_used_[r];
    };
    std::erase_if(carried_, [&](const auto& e) {
      return !still_free(static_cast<std::uint32_t>(e.first >> 32),
                         static_cast<std::uint32_t>(e.first));
    });
    for (std::size_t t = 0; t < parts.size(); ++t) {
      const std::vector<Pair>& part = parts[t];
      for (const Pair* p = rest[t]; p != part.data() + part.size(); ++p) {
        if (p->distance < kMaxPairDistance && still_free(p->added, p->removed)) {
          carried_.emplace_back(pair_id(p->added, p->removed), p->distance);
        }
      }
      if (run_.stop_step(part_weight(part))) return;
    }
    telva_base::stoppable_sort(carried_.begin(), carried_.end(), std::less<>(), stop);
  }

  MatchingRun& run_;
  const bounds::PairProfiles& profiles_;
  std::size_t depth_;
  // 0 until helper_threads() reads the machine's count, when the caller left it to the machine.
  mutable std::size_t threads_;
  double done_ = 0.0;
  std::vector<std::uint32_t> free_added_;
  std::vector<std::uint32_t> free_removed_;
  std::vector<std::optional<std::uint32_t>> partner_;
  std::vector<bool> removed_used_;
  // Distances below kMaxPairDistance measured in earlier passes at or above their threshold, of
  // pairs whose two items are still free, by pair id.
  std::vector<std::pair<std::uint64_t, double>> carried_;
  // Each task's bound counts from the last histogram.
  std::vector<Histogram> task_counts_;
};

}  // namespace

std::vector<std::optional<std::uint32_t>> bounded_select(MatchingRun& run,
                                                         const bounds::PairProfiles& profiles,
                                                         std::size_t depth, std::size_t threads) {
  return Search(run, profiles, depth, threads).run();
}

}  // namespace telva_core::ignore_order::pairing
