/*
 * Checks the pass that prepares a value for being shown: attributes which belong to the class are
 * removed from custom objects, and values known just by name and identity are reported with the
 * path where they sit. Each test builds an input with a Builder, passes a working path and an
 * output list to rendered_at, then inspects the returned value, the list and the path. The working
 * path is shared state during the walk: it supplies the start of each listed path and must come
 * back as it was.
 */
#include "telva_core/rendered_at.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "telva_core/path.hpp"

namespace telva_core::value {
namespace {

using path::PathSegment;

std::string text(const path::Path& p) {
  return std::string(path::render_path(p).bytes());
}

// The name and identity given here are the ones the table test expects in each listed entry.
Value opaque(Builder& b) {
  return b.opaque(SharedText("Token"), SharedText("7f0a"));
}

Value pairs_object(Builder& b, std::vector<std::pair<std::string_view, Value>> pairs) {
  return b.object(std::move(pairs));
}

Value custom(Builder& b, std::vector<std::pair<std::string_view, Value>> attrs,
             std::vector<SharedText> class_attribute_names) {
  std::vector<ObjectEntry> entries;
  // The binding is a reference, so the move takes each value out of attrs itself and not out of a
  // copy.
  for (auto& [k, v] : attrs)
    entries.push_back(ObjectEntry{ObjectKey::interned(b.intern(k)), std::move(v)});
  // KeepsClassRecordsAndSubclassNames reads these arguments back: 3 as item_length, 2 as
  // rough_length_base and 0x1234 as the address. Changing them here breaks that test.
  return b.custom_object(std::move(entries), SharedText("Thing"), SharedText("55aa"), 3, 2, 1,
                         std::move(class_attribute_names), 0x1234);
}

TEST(RenderedAt, DropsClassAttributesAndListsIdentityOnlyValues) {
  // Each case builds its input lazily, because the value needs the Builder that the loop creates
  // for it. unchanged stays true unless an attribute is dropped.
  struct Case {
    std::string name;
    std::function<Value(Builder&)> make;
    std::string expected_repr;
    std::vector<std::string> unrendered_paths;
    bool unchanged = true;
  };
  const std::vector<Case> cases = {
      {"custom object drops its class attribute",
       [](Builder& b) {
         std::vector<std::pair<std::string_view, Value>> attrs;
         attrs.emplace_back("shared", Value::from_i64(1));
         attrs.emplace_back("x", Value::from_i64(2));
         return custom(b, std::move(attrs), {SharedText("shared")});
       },
       "{'x': 2}",
       {},
       false},
      {"plain dict keeps a key named like a class attribute",
       [](Builder& b) {
         std::vector<std::pair<std::string_view, Value>> pairs;
         pairs.emplace_back("shared", Value::from_i64(1));
         return pairs_object(b, std::move(pairs));
       },
       "{'shared': 1}",
       {}},
      {"identity-only item of a list",
       [](Builder& b) {
         std::vector<Value> items;
         items.push_back(Value::from_i64(1));
         items.push_back(Value::from_i64(2));
         items.push_back(opaque(b));
         return Value::list(std::move(items));
       },
       "[1, 2, {}]",
       {"root[2]"}},
      {"nested under a dict key inside a list",
       [](Builder& b) {
         std::vector<std::pair<std::string_view, Value>> pairs;
         pairs.emplace_back("a", opaque(b));
         std::vector<Value> items;
         items.push_back(pairs_object(b, std::move(pairs)));
         return Value::list(std::move(items));
       },
       "[{'a': {}}]",
       {"root[0]['a']"}},
      {"attribute of a custom object and a non-string key, in walk order",
       [](Builder& b) {
         std::vector<ObjectEntry> entries;
         // The integer key goes in first, yet the expected repr and the expected paths both put
         // 'k' before 1: the walk follows the stored order of the object, where the string key
         // comes first.
         entries.push_back(ObjectEntry{ObjectKey::value(Value::from_i64(1)), opaque(b)});
         entries.push_back(ObjectEntry{ObjectKey::interned(b.intern("k")), opaque(b)});
         std::vector<std::pair<std::string_view, Value>> attrs;
         attrs.emplace_back("x", Value::object(Object::from_pairs(std::move(entries))));
         attrs.emplace_back("y", opaque(b));
         std::vector<Value> items;
         items.push_back(custom(b, std::move(attrs), {}));
         return Value::tuple(std::move(items));
       },
       "({'x': {'k': {}, 1: {}}, 'y': {}},)",
       {"root[0].x['k']", "root[0].x[1]", "root[0].y"}},
      {"the value itself is identity-only", [](Builder& b) { return opaque(b); }, "{}", {"root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Builder for each case, declared ahead of the values so that it outlives them.
    Builder b;
    const Value input = c.make(b);
    path::Path working;
    std::vector<Unrendered> unrendered;
    const Value out = rendered_at(input, working, unrendered);
    // Each segment added on the way down must be taken off again, also when the case lists
    // nothing.
    EXPECT_TRUE(working.empty());
    EXPECT_EQ(path::python_repr(out), c.expected_repr);
    std::vector<std::string> paths;
    for (const Unrendered& u : unrendered) {
      paths.push_back(text(u.path));
      EXPECT_EQ(u.display_name, "Token");
      EXPECT_EQ(u.identity, "7f0a");
    }
    // The vectors are compared in order, so this checks the walk order as well as the set of
    // paths.
    EXPECT_EQ(paths, c.unrendered_paths);
    // Identity-only values are listed but stay in the output, where they print as {}. So a value
    // with such items still equals its input, and the first case alone differs.
    EXPECT_EQ(out.eq(input), c.unchanged);
  }
}

TEST(RenderedAt, KeepsClassRecordsAndSubclassNames) {
  Builder b;
  std::vector<std::pair<std::string_view, Value>> attrs;
  attrs.emplace_back("shared", Value::from_i64(1));
  attrs.emplace_back("x", Value::from_i64(2));
  std::vector<Value> items;
  // The class record must survive inside a container that has a subclass name of its own, so both
  // are checked from one input.
  items.push_back(custom(b, std::move(attrs), {SharedText("shared")}));
  const Value input = Value::list(std::move(items), SharedText("MyList"));

  path::Path working;
  std::vector<Unrendered> unrendered;
  const Value out = rendered_at(input, working, unrendered);
  // A plain list would give null here; the check stops the test before the pointer is used.
  ASSERT_NE(out.subclass_name(), nullptr);
  EXPECT_EQ(out.subclass_name()->view(), "MyList");
  const ObjectClass* cls = out.items()[0].as_object().object_class();
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->kind, ClassKind::Custom);
  EXPECT_EQ(cls->display_name.view(), "Thing");
  EXPECT_EQ(cls->identity.view(), "55aa");
  EXPECT_EQ(cls->address, std::optional<std::uint64_t>(0x1234));
  EXPECT_EQ(cls->item_length, 3u);
  EXPECT_EQ(cls->rough_length_base, 2u);
  // Dropping the entry "shared" leaves the class record's list of class attribute names untouched.
  ASSERT_EQ(cls->class_attribute_names.size(), 1u);
  EXPECT_EQ(cls->class_attribute_names[0].view(), "shared");
  EXPECT_TRUE(unrendered.empty());
}

TEST(RenderedAt, WorkingPathIsAPrefixOfListedPaths) {
  Builder b;
  path::Path working;
  // Starts the walk below the root, as a caller already inside a larger value would. The listed
  // path must begin with 'outer', and that one segment must be all that is left afterwards.
  working.push_back(PathSegment::dict_key("outer"));
  std::vector<Value> items;
  items.push_back(opaque(b));
  std::vector<Unrendered> unrendered;
  const Value out = rendered_at(Value::list(std::move(items)), working, unrendered);
  ASSERT_EQ(unrendered.size(), 1u);
  EXPECT_EQ(text(unrendered[0].path), "root['outer'][0]");
  EXPECT_EQ(working.size(), 1u);
}

}  // namespace
}  // namespace telva_core::value
