#include "telva_core/report.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telva_base/disposal.hpp"
#include "telva_base/stoppable_sort.hpp"
#include "telva_base/utf8.hpp"

namespace telva_core::report {

namespace {

// One step of an optional check: true when the work must stop.
bool stop_step(telva_base::CancellationCheck* check) noexcept {
  return check != nullptr && check->step();
}

// Moves the nodes of `src` into `dest` without reallocating them.
template <class V>
void move_entries(PathMap<V>& dest, PathMap<V>& src, telva_base::CancellationCheck* check) {
  // An accumulator often has nothing yet in a category: take the whole tree.
  if (dest.empty()) {
    dest.swap(src);
    return;
  }
  // Sub-reports mostly follow the receiver's paths (list items and dict keys are visited in
  // order), so the end, then the place after the previous insert, are the likeliest positions;
  // a wrong hint only costs the normal search.
  auto hint = dest.end();
  while (!src.empty()) {
    if (stop_step(check)) return;
    auto node = src.extract(src.begin());
    // An insert that finds the key taken leaves the node as it was.
    auto pos = dest.insert(hint, std::move(node));
    if (node) {  // NOLINT(bugprone-use-after-move)
      // An equal path was present: the moved entry wins, the stored path stays.
      pos->second = std::move(node.mapped());
    }
    // Stepping past the last node would climb the whole right spine; end() is known directly.
    hint = pos == std::prev(dest.end()) ? dest.end() : std::next(pos);
  }
}

void merge_pair(std::unique_ptr<SetCategories>& dest, std::unique_ptr<SetCategories>& src,
                telva_base::CancellationCheck* check) {
  if (!src) return;
  if (!dest) {
    dest = std::move(src);
    return;
  }
  move_entries(dest->added, src->added, check);
  move_entries(dest->removed, src->removed, check);
  src.reset();
}

}  // namespace

const SetCategories& no_set_items() noexcept {
  static const SetCategories empty;
  return empty;
}

const SetCategories& no_attribute_items() noexcept {
  static const SetCategories empty;
  return empty;
}

void Report::insert_type_change(Path path, TypeChangeEntry entry) {
  type_changes.insert_or_assign(std::move(path), std::move(entry));
}

void Report::insert_values_changed(Path path, ValuesChangedEntry entry) {
  values_changed.insert_or_assign(std::move(path), std::move(entry));
}

SetCategories& Report::set_items_mut() {
  if (!set_items) set_items = std::make_unique<SetCategories>();
  return *set_items;
}

SetCategories& Report::attribute_items_mut() {
  if (!attribute_items) attribute_items = std::make_unique<SetCategories>();
  return *attribute_items;
}

const SetCategories& Report::set_items_or_empty() const noexcept {
  return set_items ? *set_items : no_set_items();
}

const SetCategories& Report::attribute_items_or_empty() const noexcept {
  return attribute_items ? *attribute_items : no_attribute_items();
}

std::size_t Report::finding_count() const noexcept {
  // Absent pairs count as empty without touching the shared statics: this runs for every merge.
  std::size_t count = type_changes.size() + values_changed.size() + dictionary_item_added.size() +
                      dictionary_item_removed.size() + iterable_item_added.size() +
                      iterable_item_removed.size();
  if (set_items) count += set_items->added.size() + set_items->removed.size();
  if (attribute_items) count += attribute_items->added.size() + attribute_items->removed.size();
  return count;
}

void swap(Report& a, Report& b) noexcept {
  using std::swap;
  swap(a.type_changes, b.type_changes);
  swap(a.values_changed, b.values_changed);
  swap(a.dictionary_item_added, b.dictionary_item_added);
  swap(a.dictionary_item_removed, b.dictionary_item_removed);
  swap(a.iterable_item_added, b.iterable_item_added);
  swap(a.iterable_item_removed, b.iterable_item_removed);
  swap(a.set_items, b.set_items);
  swap(a.attribute_items, b.attribute_items);
}

void merge_map(ValueMap& dest, ValueMap&& src, telva_base::CancellationCheck* check) {
  move_entries(dest, src, check);
}

void Report::merge(Report&& other, telva_base::CancellationCheck* check) {
  // Most compared pairs are equal and hand back an empty report.
  const std::size_t other_count = other.finding_count();
  if (other_count == 0) return;
  if (finding_count() < other_count) swap(*this, other);
  move_entries(type_changes, other.type_changes, check);
  move_entries(values_changed, other.values_changed, check);
  merge_map(dictionary_item_added, std::move(other.dictionary_item_added), check);
  merge_map(dictionary_item_removed, std::move(other.dictionary_item_removed), check);
  merge_map(iterable_item_added, std::move(other.iterable_item_added), check);
  merge_map(iterable_item_removed, std::move(other.iterable_item_removed), check);
  merge_pair(set_items, other.set_items, check);
  merge_pair(attribute_items, other.attribute_items, check);
}

void Report::merge_mutual_add_removes(telva_base::CancellationCheck* check) {
  if (iterable_item_removed.empty() || iterable_item_added.empty()) return;

  // Rendered texts live in one buffer; the Str kind plays no part in the match, only the bytes.
  std::string texts;
  struct Removed {
    std::size_t offset;
    std::size_t length;
    ValueMap::iterator it;
    bool consumed;
  };
  std::vector<Removed> removed_by_rendered;
  removed_by_rendered.reserve(iterable_item_removed.size());
  for (auto it = iterable_item_removed.begin(); it != iterable_item_removed.end(); ++it) {
    if (stop_step(check)) return;
    const std::size_t offset = texts.size();
    path::append_rendered_path(texts, it->first);
    removed_by_rendered.push_back(Removed{offset, texts.size() - offset, it, false});
  }
  const auto text_of = [&texts](const Removed& r) {
    return std::string_view(texts).substr(r.offset, r.length);
  };
  // Stable, so that of several removed paths rendering alike the one last in path order is kept.
  const auto by_text = [&](const Removed& a, const Removed& b) { return text_of(a) < text_of(b); };
  if (check == nullptr) {
    std::stable_sort(removed_by_rendered.begin(), removed_by_rendered.end(), by_text);
  } else if (!telva_base::stoppable_stable_sort(removed_by_rendered.begin(),
                                                removed_by_rendered.end(), by_text,
                                                [check] { return check->due(); })) {
    return;
  }
  {
    auto keep = removed_by_rendered.begin();
    for (auto cur = removed_by_rendered.begin(); cur != removed_by_rendered.end(); ++cur) {
      auto next = std::next(cur);
      if (next != removed_by_rendered.end() && text_of(*next) == text_of(*cur)) continue;
      *keep++ = *cur;
    }
    removed_by_rendered.erase(keep, removed_by_rendered.end());
  }

  struct Match {
    ValueMap::iterator added;
    std::size_t removed;
  };
  std::vector<Match> matches;
  std::string scratch;
  for (auto it = iterable_item_added.begin(); it != iterable_item_added.end(); ++it) {
    if (stop_step(check)) return;
    scratch.clear();
    path::append_rendered_path(scratch, it->first);
    const std::string_view text = scratch;
    auto found =
        std::lower_bound(removed_by_rendered.begin(), removed_by_rendered.end(), text,
                         [&](const Removed& r, std::string_view t) { return text_of(r) < t; });
    if (found == removed_by_rendered.end() || text_of(*found) != text) continue;
    matches.push_back(Match{it, static_cast<std::size_t>(found - removed_by_rendered.begin())});
  }

  for (const Match& m : matches) {
    if (stop_step(check)) return;
    Removed& removed = removed_by_rendered[m.removed];
    // Two added paths of different segment kinds can render alike (the key 'a' and the tuple key
    // ('a',) of one dict); the removed item joins only the first of them, the other stays added.
    if (removed.consumed) continue;
    removed.consumed = true;
    auto added_node = iterable_item_added.extract(m.added);
    auto removed_node = iterable_item_removed.extract(removed.it);
    // Same replace rule as insert_values_changed; the joined paths mostly arrive in path order.
    values_changed.insert_or_assign(
        values_changed.end(), std::move(removed_node.key()),
        ValuesChangedEntry{std::move(removed_node.mapped()), std::move(added_node.mapped()),
                           std::nullopt, std::nullopt});
  }
}

bool push_set_category(OutputPairs& out, std::string_view name, const ValueMap& map,
                       telva_base::CancellationCheck* check) {
  if (map.empty()) return true;
  // Sorted and collapsed as texts: distinct paths may render alike, and the list is in byte order
  // rather than path order.
  std::vector<value::Str> texts;
  texts.reserve(map.size());
  for (const auto& entry : map) {
    if (stop_step(check)) return false;
    texts.push_back(path::render_path(entry.first));
  }
  if (check == nullptr) {
    std::sort(texts.begin(), texts.end());
  } else if (!telva_base::stoppable_stable_sort(texts.begin(), texts.end(), std::less<>(),
                                                [check] { return check->due(); })) {
    return false;
  }
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::vector<value::Value> items;
  items.reserve(texts.size());
  for (value::Str& t : texts) items.push_back(value::Value::str(std::move(t)));
  out.emplace_back(name, value::Value::list(std::move(items)));
  return true;
}

namespace {

// The output key of a path: its rendered text. The paths of one category render to distinct
// texts, so they are not interned: a table of every path of a large report cost more than the
// few texts that two categories share.
value::ObjectKey path_key(const Path& p, std::string& scratch) {
  scratch.clear();
  path::append_rendered_path(scratch, p);
  if (telva_base::utf8::is_valid(scratch)) return value::ObjectKey::interned(SharedText(scratch));
  return value::ObjectKey::wtf8(scratch);
}

// The output object of a report whose recorded values `take` copies (a report that stays) or moves
// (one that is dropped after); nothing once `check` (which may be null) says stop.
template <class R, class Take>
std::optional<value::Value> output_of(R& report, Take take, telva_base::CancellationCheck* check) {
  value::Builder builder;
  OutputPairs out;
  std::string scratch;

  // Entry field names are interned once rather than looked up again for every entry.
  struct FieldKeys {
    explicit FieldKeys(value::Builder& b)
        : diff(b.intern("diff")),
          new_path(b.intern("new_path")),
          new_type(b.intern("new_type")),
          new_value(b.intern("new_value")),
          old_type(b.intern("old_type")),
          old_value(b.intern("old_value")) {}
    SharedText diff, new_path, new_type, new_value, old_type, old_value;
  };
  std::optional<FieldKeys> keys;
  if (!report.type_changes.empty() || !report.values_changed.empty()) keys.emplace(builder);
  const auto field = [](const SharedText& key, value::Value v) {
    return value::ObjectEntry{value::ObjectKey::interned(key), std::move(v)};
  };
  // A stop leaves the entries with the caller.
  const auto category = [check](std::vector<value::ObjectEntry>& entries) {
    if (check == nullptr) {
      return std::optional<value::Value>(
          value::Value::object(value::Object::from_pairs(std::move(entries))));
    }
    std::optional<value::Object> sorted = value::Object::from_pairs(std::move(entries), *check);
    if (!sorted) return std::optional<value::Value>();
    return std::optional<value::Value>(value::Value::object(std::move(*sorted)));
  };
  // What a stop leaves of the output (entries by the million, each a small tree) goes to the
  // check's disposer: the stop reaches the caller without waiting for it to be freed.
  const auto drop = [&](std::vector<value::ObjectEntry>& entries) {
    if (check != nullptr) {
      telva_base::dispose(*check, std::move(entries));
      telva_base::dispose(*check, std::move(out));
    }
    return false;
  };
  // Appends (name, category object); false once `check` says stop.
  const auto push = [&](std::string_view name, std::vector<value::ObjectEntry>& entries) {
    std::optional<value::Value> object = category(entries);
    if (!object) return drop(entries);
    out.emplace_back(name, std::move(*object));
    return true;
  };

  if (!report.type_changes.empty()) {
    std::vector<value::ObjectEntry> entries;
    entries.reserve(report.type_changes.size());
    for (auto& [p, e] : report.type_changes) {
      if (stop_step(check)) {
        drop(entries);
        return std::nullopt;
      }
      std::vector<value::ObjectEntry> fields;
      fields.reserve(5);
      if (e.new_path) {
        fields.push_back(field(keys->new_path, value::Value::str(path::render_path(*e.new_path))));
      }
      fields.push_back(field(keys->new_type, value::Value::str_bytes(e.new_type)));
      fields.push_back(field(keys->new_value, take(e.new_value)));
      fields.push_back(field(keys->old_type, value::Value::str_bytes(e.old_type)));
      fields.push_back(field(keys->old_value, take(e.old_value)));
      entries.push_back(
          value::ObjectEntry{path_key(p, scratch),
                             value::Value::object(value::Object::from_pairs(std::move(fields)))});
    }
    if (!push("type_changes", entries)) return std::nullopt;
  }

  if (!report.values_changed.empty()) {
    std::vector<value::ObjectEntry> entries;
    entries.reserve(report.values_changed.size());
    for (auto& [p, e] : report.values_changed) {
      if (stop_step(check)) {
        drop(entries);
        return std::nullopt;
      }
      std::vector<value::ObjectEntry> fields;
      fields.reserve(4);
      if (e.diff) fields.push_back(field(keys->diff, value::Value::str_bytes(*e.diff)));
      if (e.new_path) {
        fields.push_back(field(keys->new_path, value::Value::str(path::render_path(*e.new_path))));
      }
      fields.push_back(field(keys->new_value, take(e.new_value)));
      fields.push_back(field(keys->old_value, take(e.old_value)));
      entries.push_back(
          value::ObjectEntry{path_key(p, scratch),
                             value::Value::object(value::Object::from_pairs(std::move(fields)))});
    }
    if (!push("values_changed", entries)) return std::nullopt;
  }

  const auto raw = [&](std::string_view name, auto& map) {
    if (map.empty()) return true;
    std::vector<value::ObjectEntry> entries;
    entries.reserve(map.size());
    for (auto& [p, v] : map) {
      if (stop_step(check)) return drop(entries);
      entries.push_back(value::ObjectEntry{path_key(p, scratch), take(v)});
    }
    return push(name, entries);
  };
  const SetCategories& sets = report.set_items_or_empty();
  const bool attributes = report.attribute_items != nullptr;
  const bool complete =
      raw("dictionary_item_added", report.dictionary_item_added) &&
      raw("dictionary_item_removed", report.dictionary_item_removed) &&
      raw("iterable_item_added", report.iterable_item_added) &&
      raw("iterable_item_removed", report.iterable_item_removed) &&
      push_set_category(out, "set_item_added", sets.added, check) &&
      push_set_category(out, "set_item_removed", sets.removed, check) &&
      (!attributes || (raw("attribute_added", report.attribute_items->added) &&
                       raw("attribute_removed", report.attribute_items->removed)));
  // A copy cut short by a stop has left an incomplete entry behind.
  if (!complete || (check != nullptr && check->stopped())) {
    if (check != nullptr) telva_base::dispose(*check, std::move(out));
    return std::nullopt;
  }
  return builder.object(std::move(out));
}

}  // namespace

value::Value Report::to_value() const& {
  // Without a check nothing stops the output.
  return *output_of(*this, [](const value::Value& v) { return v.clone(); }, nullptr);
}

value::Value Report::to_value() && {
  return *output_of(*this, [](value::Value& v) { return std::move(v); }, nullptr);
}

std::optional<value::Value> Report::to_value(telva_base::CancellationCheck& check) const& {
  // A recorded value may be a large tree: each of its nodes counts a step of the check.
  return output_of(*this, [&check](const value::Value& v) { return v.clone(check); }, &check);
}

std::optional<value::Value> Report::to_value(telva_base::CancellationCheck& check) && {
  return output_of(*this, [](value::Value& v) { return std::move(v); }, &check);
}

}  // namespace telva_core::report
