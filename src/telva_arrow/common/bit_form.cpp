/*
 * Rewrites floating-point types as unsigned integers of the same width, so that arrays over
 * unchanged buffers can be compared bit for bit. The rewrite hands back the same type pointer when
 * nothing changed, and the comparison relies on that identity to skip retyping.
 */
#include "telva_arrow/common/bit_form.hpp"

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>

#include <vector>

#include "telva_arrow/common/storage_type.hpp"
#include "telva_arrow/common/type_tree.hpp"

namespace telva_arrow::common {

using arrow::Type;

bool holds_float(const arrow::DataType& type) {
  std::vector<const arrow::DataType*> stack{&type};
  while (!stack.empty()) {
    const arrow::DataType& node = storage_type_of(*stack.back());
    stack.pop_back();
    if (arrow::is_floating(node.id())) return true;
    // A dictionary type lists no child fields, so its value type has to be pushed by hand.
    if (node.id() == Type::DICTIONARY) {
      stack.push_back(static_cast<const arrow::DictionaryType&>(node).value_type().get());
      continue;
    }
    for (const auto& field : node.fields()) stack.push_back(field->type().get());
  }
  return false;
}

// Recursion follows the type's levels, which the depth check has bounded.
std::shared_ptr<arrow::DataType> bit_form(const std::shared_ptr<arrow::DataType>& type) {
  switch (type->id()) {
    case Type::HALF_FLOAT:
      return arrow::uint16();
    case Type::FLOAT:
      return arrow::uint32();
    case Type::DOUBLE:
      return arrow::uint64();
    case Type::EXTENSION: {
      const auto& storage = static_cast<const arrow::ExtensionType&>(*type).storage_type();
      auto form = bit_form(storage);
      // Pointer identity means the storage holds no float, so the extension type is kept;
      // otherwise the wrapper is dropped.
      return form == storage ? type : form;
    }
    default:
      return with_field_types(type, bit_form);
  }
}

bool equal_bits(const arrow::Array& a, const arrow::Array& b) {
  if (a.length() != b.length()) return false;
  const std::shared_ptr<arrow::DataType> bits = bit_form(a.type());
  if (bits == a.type()) return a.Equals(b);
  // As UInt64, 0.0 is 0 and -0.0 is 2^63, so they differ, while two NaNs with the same payload
  // match.
  return arrow::MakeArray(retyped(a.data(), bits))
      ->Equals(*arrow::MakeArray(retyped(b.data(), bits)));
}

}  // namespace telva_arrow::common
