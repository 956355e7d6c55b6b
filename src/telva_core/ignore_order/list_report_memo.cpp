/*
 * Stores list-diff reports with paths relative to the lists compared, within a budget counted in
 * nodes, and hands them back under another path. Keeping a report weighs it first, then
 * deep-copies it with the leading path segments cut off, so the caller's report stays untouched.
 * Taking one moves it out of the table, returns its share of the budget and puts the new prefix in
 * front of its keys and new_paths without cloning a value. The running node count and the table
 * change together in both directions.
 */
#include "telva_core/ignore_order/list_report_memo.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "telva_base/check.hpp"
#include "telva_core/ignore_order/distance_sizes.hpp"
#include "telva_core/ignore_order/fxhash.hpp"

namespace telva_core::ignore_order {

namespace {

// With `strip` 3, a path of five segments keeps its last two, and one of exactly three becomes the
// empty path, meaning the lists themselves. A shorter path would put the start iterator past the
// end, hence the check.
path::Path stripped(const path::Path& p, std::size_t strip) {
  TELVA_CHECK(p.size() >= strip, "a kept list report path above the lists' own path");
  return path::Path(p.begin() + static_cast<std::ptrdiff_t>(strip), p.end());
}

std::optional<path::Path> stripped_new_path(const std::optional<path::Path>& p, std::size_t strip) {
  if (!p) return std::nullopt;
  return stripped(*p, strip);
}

report::ValueMap stripped_values(const report::ValueMap& m, std::size_t strip) {
  report::ValueMap out;
  // Keys that share their first `strip` segments keep their order once these are cut, so the end
  // is the right hint and each insertion avoids a search.
  for (const auto& [p, v] : m) out.emplace_hint(out.end(), stripped(p, strip), v.clone());
  return out;
}

std::unique_ptr<report::SetCategories> stripped_sets(
    const std::unique_ptr<report::SetCategories>& s, std::size_t strip) {
  // A null pointer stays null, so the copy has set categories exactly where the source has them.
  if (!s) return nullptr;
  auto out = std::make_unique<report::SetCategories>();
  out->added = stripped_values(s->added, strip);
  out->removed = stripped_values(s->removed, strip);
  return out;
}

void prefix_path(path::Path& p, std::span<const path::PathSegment> prefix) {
  p.insert(p.begin(), prefix.begin(), prefix.end());
}

// The same prefix in front of every key keeps the map's order, so the nodes move over as they are.
template <class V, class Fix>
void prefix_keys(report::PathMap<V>& m, std::span<const path::PathSegment> prefix, Fix fix) {
  report::PathMap<V> out;
  while (!m.empty()) {
    // A map's key can only be changed while its node is extracted; taking the first node each time
    // and appending it to `out` preserves the order.
    auto node = m.extract(m.begin());
    prefix_path(node.key(), prefix);
    fix(node.mapped());
    out.insert(out.end(), std::move(node));
  }
  m = std::move(out);
}

void prefix_values(report::ValueMap& m, std::span<const path::PathSegment> prefix) {
  prefix_keys(m, prefix, [](value::Value&) {});
}

// What keeping `r` costs, in nodes: every path segment below the lists' own path and every value's
// rough length.
std::size_t kept_nodes(const report::Report& r, std::size_t strip) {
  std::size_t n = 0;
  const auto path_nodes = [strip](const path::Path& p) {
    // The subtraction is unsigned, so `min` keeps a path shorter than `strip` at 0 instead of
    // wrapping to a huge count.
    return p.size() - std::min(strip, p.size());
  };
  const auto values = [&](const report::ValueMap& m) {
    for (const auto& [p, v] : m) n += path_nodes(p) + distance::rough_length(v);
  };
  for (const auto& [p, e] : r.type_changes) {
    n += path_nodes(p) + distance::rough_length(e.old_value) + distance::rough_length(e.new_value);
    if (e.new_path) n += path_nodes(*e.new_path);
  }
  for (const auto& [p, e] : r.values_changed) {
    n += path_nodes(p) + distance::rough_length(e.old_value) + distance::rough_length(e.new_value);
    if (e.new_path) n += path_nodes(*e.new_path);
  }
  values(r.dictionary_item_added);
  values(r.dictionary_item_removed);
  values(r.iterable_item_added);
  values(r.iterable_item_removed);
  for (const report::SetCategories* s : {r.set_items.get(), r.attribute_items.get()}) {
    if (s == nullptr) continue;
    values(s->added);
    values(s->removed);
  }
  return n;
}

}  // namespace

report::Report stripped_copy(const report::Report& r, std::size_t strip) {
  report::Report out;
  for (const auto& [p, e] : r.type_changes) {
    out.type_changes.emplace_hint(
        out.type_changes.end(), stripped(p, strip),
        report::TypeChangeEntry{e.old_type, e.new_type, e.old_value.clone(), e.new_value.clone(),
                                stripped_new_path(e.new_path, strip)});
  }
  for (const auto& [p, e] : r.values_changed) {
    out.values_changed.emplace_hint(
        out.values_changed.end(), stripped(p, strip),
        report::ValuesChangedEntry{e.old_value.clone(), e.new_value.clone(),
                                   stripped_new_path(e.new_path, strip), e.diff});
  }
  out.dictionary_item_added = stripped_values(r.dictionary_item_added, strip);
  out.dictionary_item_removed = stripped_values(r.dictionary_item_removed, strip);
  out.iterable_item_added = stripped_values(r.iterable_item_added, strip);
  out.iterable_item_removed = stripped_values(r.iterable_item_removed, strip);
  out.set_items = stripped_sets(r.set_items, strip);
  out.attribute_items = stripped_sets(r.attribute_items, strip);
  return out;
}

report::Report prefixed(report::Report r, std::span<const path::PathSegment> prefix) {
  // Under an empty prefix the relative paths are already the final ones, so no map needs
  // rebuilding.
  if (prefix.empty()) return r;
  const auto fix_new_path = [prefix](auto& entry) {
    if (entry.new_path) prefix_path(*entry.new_path, prefix);
  };
  prefix_keys(r.type_changes, prefix, fix_new_path);
  prefix_keys(r.values_changed, prefix, fix_new_path);
  prefix_values(r.dictionary_item_added, prefix);
  prefix_values(r.dictionary_item_removed, prefix);
  prefix_values(r.iterable_item_added, prefix);
  prefix_values(r.iterable_item_removed, prefix);
  for (report::SetCategories* s : {r.set_items.get(), r.attribute_items.get()}) {
    if (s == nullptr) continue;
    prefix_values(s->added, prefix);
    prefix_values(s->removed, prefix);
  }
  return r;
}

// Hashes the same five fields that equality compares, so equal keys hash alike. The addresses are
// hashed, not the items behind them: equal lists stored elsewhere are a different key.
std::size_t ListReportMemo::KeyHash::operator()(const ListPairKey& k) const noexcept {
  FxHasher h;
  h.write_u64(reinterpret_cast<std::uintptr_t>(k.t1));
  h.write_u64(k.n1);
  h.write_u64(reinterpret_cast<std::uintptr_t>(k.t2));
  h.write_u64(k.n2);
  h.write_u64(k.room);
  return static_cast<std::size_t>(h.finish());
}

std::optional<report::Report> ListReportMemo::take(const ListPairKey& key,
                                                   std::span<const path::PathSegment> prefix) {
  const auto hit = reports_.find(key);
  if (hit == reports_.end()) return std::nullopt;
  // The report and its node count must both be read before the erase, which destroys the entry.
  report::Report r = std::move(hit->second.report);
  kept_nodes_ -= hit->second.nodes;
  reports_.erase(hit);
  return prefixed(std::move(r), prefix);
}

void ListReportMemo::keep(const ListPairKey& key, const report::Report& found, std::size_t strip) {
  // Cheap tests come first, so a full memo or a pair already kept costs no walk over the report.
  if (kept_nodes_ >= kMaxKeptNodes || reports_.contains(key)) return;
  // The extra node makes even an empty report count, so the budget also bounds the number of
  // entries.
  const std::size_t n = kept_nodes(found, strip) + 1;
  // Filling the budget exactly is allowed: with 1048570 nodes kept, a report of 6 still fits and
  // one of 7 is dropped. Nothing has been copied by then.
  if (kept_nodes_ + n > kMaxKeptNodes) return;
  kept_nodes_ += n;
  reports_.emplace(key, Kept{stripped_copy(found, strip), n});
}

}  // namespace telva_core::ignore_order
