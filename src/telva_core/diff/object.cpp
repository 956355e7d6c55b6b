#include "telva_core/diff/object.hpp"

#include <compare>
#include <optional>
#include <utility>

#include "telva_core/ignore_order/distance_keys.hpp"

namespace telva_core::diff::object {

using error::DiffResult;
using path::PathSegment;
using report::Report;
using run::DiffRun;
using value::ClassKind;
using value::Object;
using value::ObjectEntry;
using value::ObjectKey;
using value::Value;

namespace {

// Pushes one segment onto the working path for the length of a scope, so that every return,
// early failures included, leaves the path as it found it.
class PathStep {
 public:
  PathStep(path::Path& path, PathSegment segment) : path_(path) {
    path_.push_back(std::move(segment));
  }
  ~PathStep() { path_.pop_back(); }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;

 private:
  path::Path& path_;
};

[[gnu::noinline, gnu::cold]] telva_base::Failure<error::Error> stopped() {
  return telva_base::fail(error::cancelled());
}

bool has_non_string_key(const Object& o) noexcept {
  return !o.empty() && !o.entries().back().key.is_string();
}

PathSegment matched_key_segment(const ObjectKey& key) {
  if (key.is_string()) return PathSegment::dict_key(key.string_bytes());
  return PathSegment::key_repr(path::dict_key_repr(key.as_value()));
}

// Whole objects that share too few keys: one values_changed entry, nothing compared inside.
[[gnu::noinline]] DiffResult<Report> whole_object_change(const DiffRun& run, const Object& o1,
                                                         const Object& o2, std::size_t depth) {
  TELVA_RETURN_NOT_OK(run.check_map_depth(o1.entries(), depth));
  TELVA_RETURN_NOT_OK(run.check_map_depth(o2.entries(), depth));
  telva_base::CancellationCheck& check = run.cancellation_check();
  Report report;
  report.insert_values_changed(
      PathSegment::to_vec(run.path()),
      report::ValuesChangedEntry{Value::object(o1.clone(&check)), Value::object(o2.clone(&check)),
                                 std::nullopt, std::nullopt});
  if (check.stopped()) return stopped();
  return report;
}

// Keys that are not all strings are matched by Python equality; these are always dict entries,
// whatever the classes.
[[gnu::noinline]] DiffResult<Report> matched_keys_diff(DiffRun& run, const Object& o1,
                                                       const Object& o2, std::size_t depth) {
  const ignore_order::distance::DictKeyMatch match =
      ignore_order::distance::match_dict_keys(o1.entries(), o2.entries());
  Report acc;
  for (const auto& m : match.matched) {
    PathStep step(run.path(), matched_key_segment(*m.key));
    TELVA_ASSIGN_OR_RETURN(Report sub, run.diff(*m.a, *m.b, depth + 1));
    if (!sub.empty()) acc.merge(std::move(sub), &run.cancellation_check());
  }
  for (const auto& u : match.only_a) {
    if (run.stop_step()) return stopped();
    PathStep step(run.path(), matched_key_segment(*u.key));
    TELVA_RETURN_NOT_OK(run.check_value_depth(*u.value, depth + 1));
    acc.dictionary_item_removed.insert_or_assign(PathSegment::to_vec(run.path()),
                                                 u.value->clone(run.cancellation_check()));
  }
  for (const auto& u : match.only_b) {
    if (run.stop_step()) return stopped();
    PathStep step(run.path(), matched_key_segment(*u.key));
    TELVA_RETURN_NOT_OK(run.check_value_depth(*u.value, depth + 1));
    acc.dictionary_item_added.insert_or_assign(PathSegment::to_vec(run.path()),
                                               u.value->clone(run.cancellation_check()));
  }
  return acc;
}

// Records a key present on one side only. Out of line: it is off the recursion's hot path.
[[gnu::noinline]] error::DiffStatus record_one_sided(Report& acc, const DiffRun& run,
                                                     const Value& v, std::size_t depth,
                                                     bool as_dict, bool added) {
  // Recording counts as a step: a dict may hold millions of keys the other one lacks.
  if (run.cancellation_check().step()) return stopped();
  TELVA_RETURN_NOT_OK(run.check_value_depth(v, depth));
  report::ValueMap* map;
  if (as_dict) {
    map = added ? &acc.dictionary_item_added : &acc.dictionary_item_removed;
  } else {
    report::SetCategories& attributes = acc.attribute_items_mut();
    map = added ? &attributes.added : &attributes.removed;
  }
  map->insert_or_assign(PathSegment::to_vec(run.path()), v.clone(run.cancellation_check()));
  return error::DiffStatus();
}

// Records the keys only o2 has, in o2's order.
[[gnu::noinline]] error::DiffStatus record_added_keys(Report& acc, DiffRun& run,
                                                      std::span<const ObjectEntry> e1,
                                                      std::span<const ObjectEntry> e2,
                                                      std::size_t depth, bool as_dict) {
  std::size_t i = 0;
  for (const ObjectEntry& entry : e2) {
    const std::string_view key = entry.key.string_bytes();
    while (i < e1.size() && e1[i].key.string_bytes() < key) ++i;
    if (i < e1.size() && e1[i].key.string_bytes() == key) continue;
    PathStep step(run.path(), as_dict ? PathSegment::dict_key(key) : PathSegment::attribute(key));
    TELVA_RETURN_NOT_OK(record_one_sided(acc, run, entry.value, depth, as_dict, true));
  }
  return error::DiffStatus();
}

}  // namespace

DiffResult<Report> object_diff(DiffRun& run, const Object& o1, const Object& o2,
                               std::size_t depth) {
  const std::span<const ObjectEntry> e1 = o1.entries();
  const std::span<const ObjectEntry> e2 = o2.entries();
  const ignore_order::distance::KeyOverlap overlap = ignore_order::distance::key_overlap(e1, e2);
  if (overlap.below_threshold()) {
    return whole_object_change(run, o1, o2, depth);
  }
  if (has_non_string_key(o1) || has_non_string_key(o2))
    return matched_keys_diff(run, o1, o2, depth);

  // Only string keys: both entry lists are sorted by key bytes, so a merge walk finds the shared
  // keys, and when both sides have the same keys (the usual case) entries pair up by position.
  // o1's entries come first, then o2's own, so that the first failure is the one a walk over o1
  // and then over o2 meets.
  const value::ObjectClass* cls = o1.object_class();
  const bool as_dict = cls == nullptr || cls->kind == ClassKind::DictSubclass;
  const bool same_keys = overlap.common == e1.size() && e1.size() == e2.size();
  Report acc;
  std::size_t j = 0;
  for (std::size_t k = 0; k < e1.size(); ++k) {
    const std::string_view key = e1[k].key.string_bytes();
    const Value* counterpart = nullptr;
    if (same_keys) {
      counterpart = &e2[k].value;
    } else {
      while (j < e2.size() && e2[j].key.string_bytes() < key) ++j;
      if (j < e2.size() && e2[j].key.string_bytes() == key) counterpart = &e2[j].value;
    }
    PathStep step(run.path(), as_dict ? PathSegment::dict_key(key) : PathSegment::attribute(key));
    if (counterpart != nullptr) {
      TELVA_ASSIGN_OR_RETURN(Report sub, run.diff(e1[k].value, *counterpart, depth + 1));
      if (!sub.empty()) acc.merge(std::move(sub), &run.cancellation_check());
    } else {
      TELVA_RETURN_NOT_OK(record_one_sided(acc, run, e1[k].value, depth + 1, as_dict, false));
    }
  }
  if (!same_keys) TELVA_RETURN_NOT_OK(record_added_keys(acc, run, e1, e2, depth + 1, as_dict));
  return acc;
}

}  // namespace telva_core::diff::object
