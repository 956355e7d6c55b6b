#include "telva_core/ignore_order/ignore_order.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "telva_base/check.hpp"
#include "telva_base/disposal.hpp"
#include "telva_core/ignore_order/bounded_pairing.hpp"
#include "telva_core/ignore_order/distance.hpp"
#include "telva_core/ignore_order/item_hash.hpp"
#include "telva_core/ignore_order/list_report_memo.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/ignore_order/pair_bounds.hpp"
#include "telva_core/ignore_order/pairing.hpp"
#include "telva_core/path.hpp"

namespace telva_core::report {

void retarget_new_paths(Report& report, std::size_t level, std::uint64_t index) {
  const auto retarget = [&](const Path& own, std::optional<Path>& new_path) {
    if (!new_path) new_path = path::PathSegment::to_vec(own);
    (*new_path)[level] = path::PathSegment::index(index);
  };
  for (auto& [p, entry] : report.values_changed) retarget(p, entry.new_path);
  for (auto& [p, entry] : report.type_changes) retarget(p, entry.new_path);
}

}  // namespace telva_core::report

namespace telva_core::ignore_order {

using hash::HashedList;
using value::Value;

namespace {

// Below this many (added, removed) pairs the exhaustive search is as quick as any.
constexpr std::size_t kMinBoundedPairs = 64;

// Only container items get distance-cache keys (those keyed as lists, tuples, dicts and objects):
// scalars are cheap to measure again.
bool wants_dist_key(const Value& item) noexcept {
  switch (item.kind()) {
    case value::ValueKind::List:
    case value::ValueKind::Tuple:
      return true;
    case value::ValueKind::Object: {
      const auto* cls = item.as_object().object_class();
      return cls == nullptr || cls->kind != value::ClassKind::Opaque;
    }
    default:
      return false;
  }
}

// Indices of the identities of `from` that `other` does not hold, in `from`'s order; incomplete
// once `check` says stop.
std::vector<std::uint32_t> keys_absent_from(const HashedList& from, const HashedList& other,
                                            MemoTables& tables,
                                            telva_base::CancellationCheck& check) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (check.step()) break;
    if (!other.contains(from.item(i), from.hash(i), tables)) {
      out.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return out;
}

std::vector<std::optional<std::uint64_t>> dist_key_ids(const HashedList& list,
                                                       const std::vector<std::uint32_t>& which,
                                                       MemoTables& tables) {
  std::vector<std::optional<std::uint64_t>> ids;
  ids.reserve(which.size());
  for (std::uint32_t i : which) {
    if (wants_dist_key(list.item(i))) {
      ids.push_back(tables.dist_key_id(list.item(i)));
    } else {
      ids.emplace_back();
    }
  }
  return ids;
}

error::DiffStatus check_items(MatchingRun& run, ListItems items, std::size_t depth) {
  for (std::size_t i = 0; i < items.items.size(); ++i) {
    if (run.stop_step()) return telva_base::fail(error::cancelled());
    run.path().push_back(
        path::PathSegment::index(items.positions.empty() ? i : items.positions[i]));
    auto checked = run.check_value_depth(items.items[i], depth);
    run.path().pop_back();
    if (!checked.ok()) return telva_base::fail(std::move(checked).error());
  }
  return {};
}

report::Path child_path(const report::Path& path, std::uint64_t index) {
  report::Path out = path::PathSegment::to_vec(path);
  out.push_back(path::PathSegment::index(index));
  return out;
}

// Every (added, removed) pair measured in order, through the run's distance cache.
std::vector<std::optional<std::uint32_t>> exhaustive_select(
    MatchingRun& run, const HashedList& l1, const HashedList& l2,
    const std::vector<std::uint32_t>& added, const std::vector<std::uint32_t>& removed,
    std::size_t depth) {
  MemoTables& tables = run.memo().tables;
  const auto added_keys = dist_key_ids(l2, added, tables);
  const auto removed_keys = dist_key_ids(l1, removed, tables);
  pairing::CandidateList candidates;
  for (std::size_t a = 0; a < added.size(); ++a) {
    const Value& new_item = l2.item(added[a]);
    for (std::size_t r = 0; r < removed.size(); ++r) {
      // The caller fails the run once told to stop: what is selected then is never used.
      if (run.stop_step()) return {};
      const double d = distance::pair_distance(run, l1.item(removed[r]), new_item, removed_keys[r],
                                               added_keys[a], depth);
      candidates.offer(d, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(r));
    }
  }
  return std::move(candidates).select(added.size(), removed.size());
}

// The partners of the added keys: by the bounded search when every item's distances depend on the
// items alone and the lists are long enough for it to pay (or the run asks for it), else by
// measuring every pair. Both select the same partners.
std::vector<std::optional<std::uint32_t>> select_partners(MatchingRun& run, const HashedList& l1,
                                                          const HashedList& l2,
                                                          const std::vector<std::uint32_t>& added,
                                                          const std::vector<std::uint32_t>& removed,
                                                          std::size_t depth) {
  const PairingOptions& options = run.pairing();
  const bool wanted = options.search == PairingOptions::Search::Bounded ||
                      (options.search == PairingOptions::Search::Auto &&
                       added.size() * removed.size() >= kMinBoundedPairs);
  if (!wanted) return exhaustive_select(run, l1, l2, added, removed, depth);
  std::vector<const Value*> added_items;
  std::vector<const Value*> removed_items;
  added_items.reserve(added.size());
  removed_items.reserve(removed.size());
  for (std::uint32_t i : added) added_items.push_back(&l2.item(i));
  for (std::uint32_t i : removed) removed_items.push_back(&l1.item(i));
  const auto context_free = [](const Value* v) { return bounds::is_context_free(*v); };
  if (!std::all_of(added_items.begin(), added_items.end(), context_free) ||
      !std::all_of(removed_items.begin(), removed_items.end(), context_free)) {
    return exhaustive_select(run, l1, l2, added, removed, depth);
  }
  const bounds::PairProfiles profiles(removed_items, added_items, run.cancellation_check());
  // The caller fails the run once told to stop.
  if (run.stop_flagged()) return {};
  return pairing::bounded_select(run, profiles, depth, options.threads);
}

// Positions may be left empty: each item's position is then its index.
error::DiffResult<report::Report> diff_items(MatchingRun& run, ListItems t1, ListItems t2,
                                             std::size_t common, std::size_t depth) {
  TELVA_RETURN_NOT_OK(check_items(run, t1, depth + 1));
  TELVA_RETURN_NOT_OK(check_items(run, t2, depth + 1));

  MemoTables& tables = run.memo().tables;
  telva_base::CancellationCheck& check = run.cancellation_check();
  const HashedList l1 = HashedList::build(t1.items, tables, check, t1.positions);
  const HashedList l2 = HashedList::build(t2.items, tables, check, t2.positions);
  const std::vector<std::uint32_t> added = keys_absent_from(l2, l1, tables, check);
  const std::vector<std::uint32_t> removed = keys_absent_from(l1, l2, tables, check);
  // The identities of long lists take a while; what was built once told to stop is incomplete.
  if (check.stopped()) return telva_base::fail(error::cancelled());

  std::vector<std::optional<std::uint32_t>> partner(added.size());
  if (!added.empty() && !removed.empty() &&
      pairing::pairing_allowed(added.size(), removed.size(), l1.size() + common,
                               l2.size() + common)) {
    partner = select_partners(run, l1, l2, added, removed, depth);
    // Helper threads may have been told to stop where this thread's check has not looked yet.
    if (run.stop_flagged()) return telva_base::fail(error::cancelled());
  }

  report::Path& path = run.path();
  report::Report result;
  // The report of a stopped run, millions of entries perhaps, is freed away from the stop.
  const auto stopped = [&] {
    telva_base::dispose(check, std::move(result));
    return telva_base::fail(error::cancelled());
  };
  std::vector<bool> removed_paired(removed.size(), false);
  for (std::size_t a = 0; a < added.size(); ++a) {
    if (run.stop_step()) return stopped();
    const std::uint64_t i2 = l2.position(added[a]);
    const Value& new_item = l2.item(added[a]);
    if (!partner[a]) {
      result.iterable_item_added.insert_or_assign(child_path(path, i2), new_item.clone(check));
      continue;
    }
    const std::uint32_t r = *partner[a];
    removed_paired[r] = true;
    const std::uint64_t i1 = l1.position(removed[r]);
    const std::size_t level = path.size();
    path.push_back(path::PathSegment::index(i1));
    auto pair = run.diff(l1.item(removed[r]), new_item, depth + 1);
    path.pop_back();
    if (!pair.ok()) {
      if (pair.error().is_cancelled()) return stopped();
      return telva_base::fail(std::move(pair).error());
    }
    report::Report found = std::move(pair).value();
    found.merge_mutual_add_removes(&check);
    if (i1 != i2) report::retarget_new_paths(found, level, i2);
    result.merge(std::move(found), &check);
  }
  for (std::size_t r = 0; r < removed.size(); ++r) {
    if (removed_paired[r]) continue;
    if (run.stop_step()) return stopped();
    result.iterable_item_removed.insert_or_assign(child_path(path, l1.position(removed[r])),
                                                  l1.item(removed[r]).clone(check));
  }
  if (check.stopped()) return stopped();
  return result;
}

}  // namespace

error::DiffResult<report::Report> ignore_order_array_diff(MatchingRun& run,
                                                          std::span<const Value> t1,
                                                          std::span<const Value> t2,
                                                          std::size_t depth) {
  // A pair diffed before with the same room below it (first as a leaf count, now again as the
  // chosen pair, or one level further down) gives the same report under its new path.
  const bool keyed = run.pairing().replay_reports && depth < run.max_depth();
  const ListPairKey pair_key{t1.data(), t1.size(), t2.data(), t2.size(),
                             keyed ? run.max_depth() - depth : 0};
  if (keyed) {
    if (auto kept = run.memo().list_reports.take(pair_key, run.path())) return std::move(*kept);
  }
  error::DiffResult<report::Report> result =
      diff_items(run, ListItems{t1, {}}, ListItems{t2, {}}, 0, depth);
  if (keyed && run.nested() && result.ok()) {
    run.memo().list_reports.keep(pair_key, result.value(), run.path().size());
  }
  return result;
}

error::DiffResult<report::Report> ignore_order_items_diff(MatchingRun& run, ListItems t1,
                                                          ListItems t2, std::size_t common,
                                                          std::size_t depth) {
  TELVA_DCHECK(t1.items.size() == t1.positions.size() && t2.items.size() == t2.positions.size(),
               "list items without a position each");
  return diff_items(run, t1, t2, common, depth);
}

}  // namespace telva_core::ignore_order
