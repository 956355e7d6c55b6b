#include "telva_core/ignore_order/list_report_memo.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "telva_base/check.hpp"
#include "telva_core/ignore_order/distance_sizes.hpp"
#include "telva_core/ignore_order/fxhash.hpp"

namespace telva_core::ignore_order {

namespace {

path::Path rebased(const path::Path& p, std::span<const path::PathSegment> prefix,
                   std::size_t strip) {
  TELVA_CHECK(p.size() >= strip, "a kept list report path above the lists' own path");
  path::Path out;
  out.reserve(prefix.size() + p.size() - strip);
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(strip), p.end());
  return out;
}

report::ValueMap rebased_values(const report::ValueMap& m,
                                std::span<const path::PathSegment> prefix, std::size_t strip) {
  report::ValueMap out;
  for (const auto& [p, v] : m) out.emplace_hint(out.end(), rebased(p, prefix, strip), v.clone());
  return out;
}

std::unique_ptr<report::SetCategories> rebased_sets(const std::unique_ptr<report::SetCategories>& s,
                                                    std::span<const path::PathSegment> prefix,
                                                    std::size_t strip) {
  if (!s) return nullptr;
  auto out = std::make_unique<report::SetCategories>();
  out->added = rebased_values(s->added, prefix, strip);
  out->removed = rebased_values(s->removed, prefix, strip);
  return out;
}

std::optional<path::Path> rebased_new_path(const std::optional<path::Path>& p,
                                           std::span<const path::PathSegment> prefix,
                                           std::size_t strip) {
  if (!p) return std::nullopt;
  return rebased(*p, prefix, strip);
}

// What keeping `r` costs, in nodes: every path segment below the lists' own path and every value's
// rough length.
std::size_t kept_nodes(const report::Report& r, std::size_t strip) {
  std::size_t n = 0;
  const auto path_nodes = [strip](const path::Path& p) {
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

report::Report rebased_copy(const report::Report& r, std::span<const path::PathSegment> prefix,
                            std::size_t strip) {
  report::Report out;
  for (const auto& [p, e] : r.type_changes) {
    out.type_changes.emplace_hint(
        out.type_changes.end(), rebased(p, prefix, strip),
        report::TypeChangeEntry{e.old_type, e.new_type, e.old_value.clone(), e.new_value.clone(),
                                rebased_new_path(e.new_path, prefix, strip)});
  }
  for (const auto& [p, e] : r.values_changed) {
    out.values_changed.emplace_hint(
        out.values_changed.end(), rebased(p, prefix, strip),
        report::ValuesChangedEntry{e.old_value.clone(), e.new_value.clone(),
                                   rebased_new_path(e.new_path, prefix, strip), e.diff});
  }
  out.dictionary_item_added = rebased_values(r.dictionary_item_added, prefix, strip);
  out.dictionary_item_removed = rebased_values(r.dictionary_item_removed, prefix, strip);
  out.iterable_item_added = rebased_values(r.iterable_item_added, prefix, strip);
  out.iterable_item_removed = rebased_values(r.iterable_item_removed, prefix, strip);
  out.set_items = rebased_sets(r.set_items, prefix, strip);
  out.attribute_items = rebased_sets(r.attribute_items, prefix, strip);
  return out;
}

std::size_t ListReportMemo::KeyHash::operator()(const ListPairKey& k) const noexcept {
  FxHasher h;
  h.write_u64(reinterpret_cast<std::uintptr_t>(k.t1));
  h.write_u64(k.n1);
  h.write_u64(reinterpret_cast<std::uintptr_t>(k.t2));
  h.write_u64(k.n2);
  h.write_u64(k.room);
  return static_cast<std::size_t>(h.finish());
}

std::optional<report::Report> ListReportMemo::replay(
    const ListPairKey& key, std::span<const path::PathSegment> prefix) const {
  const auto hit = reports_.find(key);
  if (hit == reports_.end()) return std::nullopt;
  return rebased_copy(hit->second, prefix, 0);
}

void ListReportMemo::keep(const ListPairKey& key, const report::Report& found, std::size_t strip) {
  if (kept_nodes_ >= kMaxKeptNodes || reports_.contains(key)) return;
  const std::size_t n = kept_nodes(found, strip) + 1;
  if (kept_nodes_ + n > kMaxKeptNodes) return;
  kept_nodes_ += n;
  reports_.emplace(key, rebased_copy(found, {}, strip));
}

}  // namespace telva_core::ignore_order
