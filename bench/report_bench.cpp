// Costs of the diff report on the patterns the diff engine produces: merging a stream of empty
// per-pair reports, accumulating one-finding reports of list items, joining removed and added
// items, and building the output object. Run by hand:
// `make bench VENV=... && build/bench/report_bench [items]`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "telva_core/report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using telva_core::path::Path;
using telva_core::path::PathSegment;
using telva_core::report::Report;
using telva_core::report::ValuesChangedEntry;
using telva_core::value::Value;

Path item_path(std::uint64_t i) {
  Path p;
  p.push_back(PathSegment::dict_key("records"));
  p.push_back(PathSegment::index(i));
  return p;
}

// Best time of `run` over fresh inputs from `setup`; building and dropping the inputs is not timed.
template <class Setup, class Run>
double best_of(int rounds, Setup setup, Run run) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto input = setup();
    const auto start = Clock::now();
    run(input);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

Report one_change(std::size_t i) {
  Report item;
  item.insert_values_changed(
      item_path(i), ValuesChangedEntry{Value::from_u64(i), Value::from_u64(i + 1), {}, {}});
  return item;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  constexpr int kRounds = 5;
  std::size_t sink = 0;

  // Equal pairs hand back empty reports, created and dropped right away.
  const double empty_s = best_of(
      kRounds, [] { return 0; },
      [&](int&) {
        Report acc;
        for (std::size_t i = 0; i < n; ++i) acc.merge(Report());
        sink += acc.finding_count();
      });
  std::printf("merge an empty report:         %8.2f ns/merge\n", empty_s * 1e9 / n);

  // A list diff: one-finding item reports merged in path order into the accumulator.
  const double accumulate_s = best_of(
      kRounds,
      [&] {
        std::vector<Report> items;
        items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) items.push_back(one_change(i));
        return items;
      },
      [&](std::vector<Report>& items) {
        Report acc;
        for (Report& item : items) acc.merge(std::move(item));
        sink += acc.finding_count();
        items.clear();
        items.push_back(std::move(acc));  // released outside the timing
      });
  std::printf("merge 1-finding item reports:  %8.2f ns/item\n", accumulate_s * 1e9 / n);

  // Two reports of equal size whose paths interleave: the worst case for the merge hint.
  const double halves_s = best_of(
      kRounds,
      [&] {
        std::vector<Report> halves(2);
        for (std::size_t i = 0; i < n; ++i) {
          halves[i % 2].iterable_item_added.insert_or_assign(item_path(i), Value::from_u64(i));
        }
        return halves;
      },
      [&](std::vector<Report>& halves) {
        halves[0].merge(std::move(halves[1]));
        sink += halves[0].finding_count();
      });
  std::printf("merge interleaved halves:      %8.2f ns/moved entry\n", halves_s * 1e9 / (n / 2));

  const double join_s = best_of(
      kRounds,
      [&] {
        Report r;
        for (std::size_t i = 0; i < n; ++i) {
          r.iterable_item_removed.insert_or_assign(item_path(i), Value::from_u64(i));
          r.iterable_item_added.insert_or_assign(item_path(i), Value::from_u64(i + 1));
        }
        return r;
      },
      [&](Report& r) {
        r.merge_mutual_add_removes();
        sink += r.finding_count();
      });
  std::printf("join removed and added items:  %8.2f ns/pair\n", join_s * 1e9 / n);

  Report full;
  for (std::size_t i = 0; i < n; ++i) full.merge(one_change(i));
  const double output_s = best_of(
      kRounds, [&] { return Value(); },
      [&](Value& out) {
        out = full.to_value();
        sink += out.as_object().size();
      });
  std::printf("to_value of values_changed:    %8.2f ns/finding\n", output_s * 1e9 / n);

  return sink == 0 ? 1 : 0;
}
