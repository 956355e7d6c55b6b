// Reads JSON text into a json::Tree, for tests that need structured fixtures.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "telva_core/json/reader.hpp"
#include "telva_core/json/writer.hpp"

namespace varnel_test {

// Builds a Tree from reader events, keeping open containers on explicit stacks.
struct TreeBuilder {
  using Tree = telva_core::json::Tree;
  std::vector<Tree> values;
  std::vector<std::string> keys;

  void on_null() { values.push_back(Tree::null()); }
  void on_bool(bool b) { values.push_back(Tree::boolean(b)); }
  void on_u64(std::uint64_t v) { values.push_back(Tree::u64(v)); }
  void on_i64(std::int64_t v) { values.push_back(Tree::i64(v)); }
  void on_f64(double v) { values.push_back(Tree::f64(v)); }
  void on_string(std::string_view s) { values.push_back(Tree::string(std::string(s))); }
  void on_key(std::string_view s) { keys.emplace_back(s); }
  void on_array_begin() {}
  void on_object_begin() {}
  void on_array_end(std::size_t n) {
    Tree::Array items(std::make_move_iterator(values.end() - static_cast<std::ptrdiff_t>(n)),
                      std::make_move_iterator(values.end()));
    values.resize(values.size() - n);
    values.push_back(Tree::array(std::move(items)));
  }
  void on_object_end(std::size_t n) {
    Tree::Object members;
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(telva_core::json::Member{std::move(keys[keys.size() - n + i]),
                                                 std::move(values[values.size() - n + i])});
    }
    keys.resize(keys.size() - n);
    values.resize(values.size() - n);
    values.push_back(Tree::object(std::move(members)));
  }
};

// The tree of a JSON text; a parse error becomes a string node holding its message.
inline telva_core::json::Tree read_tree(std::string_view text, bool* ok = nullptr) {
  TreeBuilder builder;
  const auto status = telva_core::json::parse(text, builder);
  if (ok != nullptr) *ok = status.ok();
  if (!status.ok()) return telva_core::json::Tree::string(status.error().message());
  return std::move(builder.values.back());
}

}  // namespace varnel_test
