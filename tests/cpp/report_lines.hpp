// A Report as sorted, readable lines, so that tests can state a whole expected report as a list:
//   "values_changed root[1] 2 -> 5 new_path=root[2]"
//   "type_changes root int -> float 1 -> 1.0"
//   "iterable_item_added root[0] 0"
//   "attribute_removed root.x 5"
// Paths are the rendered path texts, values their Python repr; lines are in category order (the
// report's own field order), then path order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "telva_core/path.hpp"
#include "telva_core/report.hpp"

namespace varnel_test {

inline std::string path_text(const telva_core::path::Path& p) {
  return std::string(telva_core::path::render_path(p).bytes());
}

inline std::vector<std::string> report_lines(const telva_core::report::Report& r) {
  using telva_core::path::python_repr;
  std::vector<std::string> out;
  for (const auto& [p, e] : r.type_changes) {
    std::string line = "type_changes " + path_text(p) + " " + e.old_type + " -> " + e.new_type +
                       " " + python_repr(e.old_value) + " -> " + python_repr(e.new_value);
    if (e.new_path) line += " new_path=" + path_text(*e.new_path);
    out.push_back(std::move(line));
  }
  for (const auto& [p, e] : r.values_changed) {
    std::string line = "values_changed " + path_text(p) + " " + python_repr(e.old_value) + " -> " +
                       python_repr(e.new_value);
    if (e.new_path) line += " new_path=" + path_text(*e.new_path);
    if (e.diff) line += " diff=" + *e.diff;
    out.push_back(std::move(line));
  }
  auto raw = [&](std::string_view name, const telva_core::report::ValueMap& map) {
    for (const auto& [p, v] : map) {
      out.push_back(std::string(name) + " " + path_text(p) + " " + python_repr(v));
    }
  };
  raw("dictionary_item_added", r.dictionary_item_added);
  raw("dictionary_item_removed", r.dictionary_item_removed);
  raw("iterable_item_added", r.iterable_item_added);
  raw("iterable_item_removed", r.iterable_item_removed);
  raw("set_item_added", r.set_items_or_empty().added);
  raw("set_item_removed", r.set_items_or_empty().removed);
  raw("attribute_added", r.attribute_items_or_empty().added);
  raw("attribute_removed", r.attribute_items_or_empty().removed);
  return out;
}

}  // namespace varnel_test
