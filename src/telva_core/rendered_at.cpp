/*
 * Rebuilds a value tree depth first: lists, tuples and objects are made anew around their rendered
 * children, and other kinds are cloned. One path and one result list are passed by reference
 * through the whole recursion. Each descent pushes a segment and pops it afterwards, so the path
 * names the current node whenever an opaque object is recorded. Such an object is cloned whole,
 * without a look at its entries.
 */
#include "telva_core/rendered_at.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace telva_core::value {

namespace {

// These two overloads let the single search comparator below take a stored name or the looked-up
// key on either side.
std::string_view view_of(std::string_view s) noexcept {
  return s;
}
std::string_view view_of(const SharedText& s) noexcept {
  return s.view();
}

// Class-attribute entries are shared by every instance of the class and are compared by identity,
// so the output leaves them out; only interned keys can name one.
bool is_class_attribute(const ObjectClass* cls, const ObjectKey& key) {
  if (cls == nullptr || key.kind() != KeyKind::Interned) return false;
  const std::string_view name = key.string_bytes();
  const auto& names = cls->class_attribute_names;
  // Needs the names in ascending byte order; in an unsorted list the search could miss a name and
  // its entry would stay in the output.
  return std::binary_search(names.begin(), names.end(), name,
                            [](const auto& a, const auto& b) { return view_of(a) < view_of(b); });
}

}  // namespace

Value rendered_at(const Value& value, path::Path& working_path,
                  std::vector<Unrendered>& unrendered) {
  switch (value.kind()) {
    case ValueKind::List:
    case ValueKind::Tuple: {
      const Typed& typed = value.as_typed();
      Typed out;
      out.items.reserve(typed.items.size());
      out.subclass_name = typed.subclass_name;
      for (std::size_t i = 0; i < typed.items.size(); ++i) {
        working_path.push_back(path::PathSegment::index(i));
        out.items.push_back(rendered_at(typed.items[i], working_path, unrendered));
        working_path.pop_back();
      }
      return Value::typed(value.kind(), std::move(out));
    }
    case ValueKind::Object: {
      const Object& object = value.as_object();
      const ObjectClass* cls = object.object_class();
      if (cls != nullptr && cls->kind == ClassKind::Opaque) {
        // The path is captured at this point because working_path changes again as soon as the
        // recursion returns.
        unrendered.push_back(Unrendered{path::PathSegment::to_vec(working_path),
                                        std::string(cls->display_name.view()),
                                        std::string(cls->identity.view())});
        return value.clone();
      }
      std::vector<ObjectEntry> entries;
      entries.reserve(object.size());
      for (const ObjectEntry& entry : object.entries()) {
        // Skipping comes before the push, so the path stays balanced, and opaque values below a
        // class attribute are never listed.
        if (is_class_attribute(cls, entry.key)) continue;
        working_path.push_back(path::PathSegment::for_entry(object, entry.key));
        Value rendered = rendered_at(entry.value, working_path, unrendered);
        working_path.pop_back();
        entries.push_back(ObjectEntry{entry.key.clone(), std::move(rendered)});
      }
      Object out = Object::from_pairs(std::move(entries));
      if (cls != nullptr) {
        // The pairs alone carry no class, so it is put back from the source's fields.
        out = std::move(out).into_class(
            cls->kind, cls->display_name, cls->identity, cls->item_length, cls->rough_length_base,
            cls->type_change_base, cls->class_attribute_names, cls->address);
      }
      return Value::object(std::move(out));
    }
    default:
      // Sets are shown with their members as they are, like every leaf.
      return value.clone();
  }
}

}  // namespace telva_core::value
