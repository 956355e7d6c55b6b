// The findings of one diff run, grouped in ten fixed categories and keyed by path. Handlers build a
// report per compared pair and merge it upward; the finished report becomes the output object.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/path.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::report {

using path::Path;

// Ordered by the path order (segment by segment, a path before its extensions) and holding each
// path at most once. Findings go in with `insert_or_assign`: on an equal path the new entry
// replaces the old one and the stored path stays.
template <class V>
using PathMap = std::map<Path, V>;
using ValueMap = PathMap<value::Value>;

// A value replaced by one of another type.
struct TypeChangeEntry {
  std::string old_type;
  std::string new_type;
  value::Value old_value;
  value::Value new_value;
  std::optional<Path> new_path;  // where the new value sits, when that differs from the key path
};

// A value replaced by another of the same type.
struct ValuesChangedEntry {
  value::Value old_value;
  value::Value new_value;
  std::optional<Path> new_path;
  std::optional<std::string> diff;  // unified diff of two multi-line strings
};

struct SetCategories {
  ValueMap added;
  ValueMap removed;
};

// Shared empty pairs read in place of a report's absent pair; safe to read from any thread.
const SetCategories& no_set_items() noexcept;
const SetCategories& no_attribute_items() noexcept;

class Report {
 public:
  PathMap<TypeChangeEntry> type_changes;
  PathMap<ValuesChangedEntry> values_changed;
  ValueMap dictionary_item_added;
  ValueMap dictionary_item_removed;
  ValueMap iterable_item_added;
  ValueMap iterable_item_removed;
  // Rarely used, so allocated on first insert: the many small reports of sub-comparisons stay
  // small, and an empty report allocates nothing at all.
  std::unique_ptr<SetCategories> set_items;
  std::unique_ptr<SetCategories> attribute_items;

  Report() noexcept = default;
  Report(Report&&) noexcept = default;
  Report& operator=(Report&&) noexcept = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  void insert_type_change(Path path, TypeChangeEntry entry);
  void insert_values_changed(Path path, ValuesChangedEntry entry);

  // The pair for inserting, created empty when absent.
  SetCategories& set_items_mut();
  SetCategories& attribute_items_mut();
  // The pair for reading; an absent pair reads as the shared empty one.
  const SetCategories& set_items_or_empty() const noexcept;
  const SetCategories& attribute_items_or_empty() const noexcept;

  // Sum of the sizes of all ten categories.
  std::size_t finding_count() const noexcept;
  bool empty() const noexcept { return finding_count() == 0; }

  // The three operations below may take a while on reports of millions of findings. Given a
  // `check` (which may be null), they count a step of it per finding they handle, and once it
  // says stop they end early: the reports they worked on are then left incomplete, for a run that
  // is being stopped to drop.

  // Consumes `other` and leaves the union in *this. The report with fewer findings is moved into
  // the larger one, and on an equal path its entry wins (`other`'s when the counts are equal).
  void merge(Report&& other, telva_base::CancellationCheck* check = nullptr);

  // Joins a removed and an added list item at places that render alike into one values_changed
  // entry at the removed item's path.
  void merge_mutual_add_removes(telva_base::CancellationCheck* check = nullptr);

  // The output object: one entry per non-empty category, keyed by rendered path texts. The
  // second form moves the recorded values into it instead of copying them, for a report that is
  // dropped after.
  value::Value to_value() const&;
  value::Value to_value() &&;
  // The same, or nothing once `check` says stop.
  std::optional<value::Value> to_value(telva_base::CancellationCheck& check) const&;
  std::optional<value::Value> to_value(telva_base::CancellationCheck& check) &&;
};

void swap(Report& a, Report& b) noexcept;

// Moves every entry of `src`, in path order, into `dest`; on an equal path the source value wins
// and the destination keeps its stored path. `src` is left empty, unless `check` (which may be
// null) said stop first.
void merge_map(ValueMap& dest, ValueMap&& src, telva_base::CancellationCheck* check = nullptr);

// (category name, category value) pairs of the output object; names are static texts.
using OutputPairs = std::vector<std::pair<std::string_view, value::Value>>;

// Appends (name, list of the rendered path texts, sorted by bytes and unique) when `map` is not
// empty; the recorded values are not shown. False once `check` says stop.
bool push_set_category(OutputPairs& out, std::string_view name, const ValueMap& map,
                       telva_base::CancellationCheck* check);

}  // namespace telva_core::report
