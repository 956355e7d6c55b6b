#include "telva_arrow/common/dictionary_concat.hpp"

#include <arrow/array.h>
#include <arrow/array/array_dict.h>
#include <arrow/array/concatenate.h>
#include <arrow/array/util.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/bit_form.hpp"
#include "telva_arrow/common/storage_type.hpp"
#include "telva_arrow/common/type_display.hpp"
#include "telva_arrow/common/type_tree.hpp"
#include "telva_arrow/common/union_window.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::common {
namespace {

using arrow::Type;
using Nodes = std::vector<std::shared_ptr<arrow::ArrayData>>;

bool has_dictionary(const arrow::DataType& type) {
  const arrow::DataType& storage = storage_type_of(type);
  if (storage.id() == Type::DICTIONARY) return true;
  for (const auto& field : storage.fields()) {
    if (has_dictionary(*field->type())) return true;
  }
  return false;
}

// Whether a dictionary of `type` holds floats in its values, which Arrow's concatenation would
// compare and unify by value.
bool has_float_dictionary(const arrow::DataType& type) {
  const arrow::DataType& storage = storage_type_of(type);
  if (storage.id() == Type::DICTIONARY) {
    return holds_float(*static_cast<const arrow::DictionaryType&>(storage).value_type());
  }
  for (const auto& field : storage.fields()) {
    if (has_float_dictionary(*field->type())) return true;
  }
  return false;
}

bool has_null_entry(const arrow::ArrayData& dictionary) {
  return dictionary.length > 0 &&
         (dictionary.type->id() == Type::NA || dictionary.GetNullCount() > 0);
}

bool holds_null_entry(const arrow::ArrayData& data) {
  for (const auto& child : data.child_data) {
    if (child != nullptr && holds_null_entry(*child)) return true;
  }
  return data.dictionary != nullptr &&
         (has_null_entry(*data.dictionary) || holds_null_entry(*data.dictionary));
}

// The dictionary the nodes of one dictionary level share once joined and, where they had
// different ones, for each node the new index of each entry of its own dictionary.
struct JoinedDictionary {
  std::shared_ptr<arrow::ArrayData> dictionary;
  std::vector<std::vector<std::int64_t>> maps;  // one per distinct dictionary; none when one
  std::vector<std::size_t> which;               // per node, its dictionary's map
};

std::int64_t largest_index(const arrow::DataType& index_type) {
  const int bits = static_cast<const arrow::FixedWidthType&>(index_type).bit_width();
  if (bits >= 64) return std::numeric_limits<std::int64_t>::max();
  return arrow::is_unsigned_integer(index_type.id()) ? (std::int64_t{1} << bits) - 1
                                                     : (std::int64_t{1} << (bits - 1)) - 1;
}

TableResult<JoinedDictionary> joined_dictionary(const Nodes& nodes,
                                                const arrow::DictionaryType& type) {
  JoinedDictionary out;
  std::vector<std::shared_ptr<arrow::ArrayData>> distinct;
  std::vector<std::size_t>& which = out.which;
  which.reserve(nodes.size());
  std::unordered_map<const arrow::ArrayData*, std::size_t> seen;
  for (const auto& node : nodes) {
    TELVA_CHECK(node->dictionary != nullptr, "a dictionary array has its dictionary");
    const auto [it, inserted] = seen.emplace(node->dictionary.get(), distinct.size());
    if (inserted) distinct.push_back(node->dictionary);
    which.push_back(it->second);
  }
  if (distinct.size() == 1) {
    out.dictionary = distinct.front();
    return out;
  }

  // Different dictionaries are compared and unified in their bit form, so that two entries are
  // one only when every bit of them is (-0.0 and 0.0, or two NaNs, stay two).
  const std::shared_ptr<arrow::DataType>& value_type = type.value_type();
  const std::shared_ptr<arrow::DataType> bits = bit_form(value_type);
  const auto in_bits = [&](const std::shared_ptr<arrow::ArrayData>& dictionary) {
    return arrow::MakeArray(bits == value_type ? dictionary : retyped(dictionary, bits));
  };

  // Batches that each encode their own dictionary often encode the same one: it is kept, and only
  // the indices are joined.
  const auto first = in_bits(distinct.front());
  bool same = true;
  for (std::size_t d = 1; d < distinct.size() && same; ++d) {
    same = first->length() == distinct[d]->length && in_bits(distinct[d])->Equals(*first);
  }
  if (same) {
    out.dictionary = distinct.front();
    return out;
  }

  // Arrow's unification, over each dictionary's runs of entries that are not null (slices, so
  // that no selection of the values is needed, whatever their type).
  TELVA_ASSIGN_OR_RETURN(auto unifier, from_arrow(arrow::DictionaryUnifier::Make(bits)));
  out.maps.resize(distinct.size());
  bool null_entry = false;
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    const auto values = in_bits(distinct[d]);
    const std::int64_t length = values->length();
    const bool nulls = has_null_entry(*distinct[d]);
    null_entry = null_entry || nulls;
    std::vector<std::int64_t>& map = out.maps[d];
    map.assign(static_cast<std::size_t>(length), -1);
    std::int64_t begin = 0;
    while (begin < length) {
      std::int64_t end = begin;
      while (end < length && (!nulls || values->IsValid(end))) ++end;
      if (end > begin) {
        std::shared_ptr<arrow::Buffer> transpose;
        TELVA_RETURN_NOT_OK(
            from_arrow(unifier->Unify(*values->Slice(begin, end - begin), &transpose)));
        const auto* to = transpose->data_as<std::int32_t>();
        for (std::int64_t j = begin; j < end; ++j) map[static_cast<std::size_t>(j)] = to[j - begin];
      }
      begin = end + 1;  // past the null entry that ended the run
    }
  }
  std::shared_ptr<arrow::Array> unified;
  TELVA_RETURN_NOT_OK(from_arrow(unifier->GetResultWithIndexType(type.index_type(), &unified)));
  if (null_entry) {
    // The entries that were null all become one null entry after the unified ones; the
    // dictionary's length then follows Arrow's own limit for its index type.
    const std::int64_t slot = unified->length();
    if (slot + 1 > largest_index(*type.index_type())) {
      return telva_base::fail(TableDiffError::from_arrow(arrow::Status::Invalid(
          "These dictionaries cannot be combined.  The unified dictionary requires a larger "
          "index type.")));
    }
    TELVA_ASSIGN_OR_RETURN(auto null_value, from_arrow(arrow::MakeArrayOfNull(bits, 1)));
    TELVA_ASSIGN_OR_RETURN(unified, from_arrow(arrow::Concatenate({unified, null_value})));
    for (auto& map : out.maps) {
      for (auto& index : map) index = index < 0 ? slot : index;
    }
  }
  out.dictionary = bits == value_type ? unified->data() : retyped(unified->data(), value_type);
  return out;
}

template <class CType>
void transpose_indices(const arrow::ArrayData& node, const std::vector<std::int64_t>& map,
                       std::uint8_t* out) {
  const CType* in = node.GetValues<CType>(1);
  const std::uint8_t* validity = node.buffers[0] != nullptr ? node.buffers[0]->data() : nullptr;
  auto* to = reinterpret_cast<CType*>(out);
  for (std::int64_t r = 0; r < node.length; ++r) {
    // A null slot's index may be anything.
    if (validity != nullptr && !arrow::bit_util::GetBit(validity, node.offset + r)) {
      to[r] = 0;
      continue;
    }
    to[r] = static_cast<CType>(map[static_cast<std::size_t>(in[r])]);
  }
}

// The indices of `node` (its dictionary dropped) pointing into the joined dictionary, as a node of
// `index_type` of its own from offset 0.
TableResult<std::shared_ptr<arrow::ArrayData>> transposed(
    const arrow::ArrayData& node, const std::shared_ptr<arrow::DataType>& index_type,
    const std::vector<std::int64_t>& map) {
  const int width = static_cast<const arrow::FixedWidthType&>(*index_type).byte_width();
  TELVA_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> indices,
                         from_arrow(arrow::AllocateBuffer(node.length * width)));
  std::uint8_t* out = indices->mutable_data();
  switch (index_type->id()) {
    case Type::INT8:
      transpose_indices<std::int8_t>(node, map, out);
      break;
    case Type::INT16:
      transpose_indices<std::int16_t>(node, map, out);
      break;
    case Type::INT32:
      transpose_indices<std::int32_t>(node, map, out);
      break;
    case Type::INT64:
      transpose_indices<std::int64_t>(node, map, out);
      break;
    case Type::UINT8:
      transpose_indices<std::uint8_t>(node, map, out);
      break;
    case Type::UINT16:
      transpose_indices<std::uint16_t>(node, map, out);
      break;
    case Type::UINT32:
      transpose_indices<std::uint32_t>(node, map, out);
      break;
    case Type::UINT64:
      transpose_indices<std::uint64_t>(node, map, out);
      break;
    default:
      return telva_base::fail(TableDiffError::read(
          "dictionary indices of type " + type_display(*index_type) + " are not integers"));
  }
  std::shared_ptr<arrow::Buffer> validity;
  if (node.buffers[0] != nullptr) {
    TELVA_ASSIGN_OR_RETURN(validity, from_arrow(arrow::internal::CopyBitmap(
                                         arrow::default_memory_pool(), node.buffers[0]->data(),
                                         node.offset, node.length)));
  }
  return arrow::ArrayData::Make(index_type, node.length, {std::move(validity), std::move(indices)},
                                node.null_count.load(), 0);
}

// How a node made plain for Arrow's concatenation gets its own type back: the dictionary its
// indices now point into, or its children's dressing.
struct Dress {
  std::shared_ptr<arrow::DataType> type;
  bool plain = true;  // nothing below was changed
  std::shared_ptr<arrow::ArrayData> dictionary;
  std::vector<Dress> children;
};

// The nodes of one level of the column, one per chunk, with every dictionary below replaced by its
// joined indices and every type by its plain form (dictionaries as their index types, extension
// types as their storage), so that Arrow's concatenation never unifies.
struct Plain {
  Nodes nodes;
  std::shared_ptr<arrow::DataType> type;
  Dress dress;
};

// Recursion follows the type's levels, which the depth check has bounded.
TableResult<Plain> plain_nodes(const Nodes& nodes, const std::shared_ptr<arrow::DataType>& type) {
  Plain out;
  out.dress.type = type;
  if (!has_dictionary(*type)) {
    out.nodes = nodes;
    out.type = type;
    return out;
  }
  out.dress.plain = false;
  const std::shared_ptr<arrow::DataType> storage = storage_type_of(type);
  if (storage->id() == Type::DICTIONARY) {
    const auto& dictionary_type = static_cast<const arrow::DictionaryType&>(*storage);
    TELVA_ASSIGN_OR_RETURN(auto joined, joined_dictionary(nodes, dictionary_type));
    out.type = dictionary_type.index_type();
    out.nodes.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!joined.maps.empty()) {
        TELVA_ASSIGN_OR_RETURN(auto node,
                               transposed(*nodes[i], out.type, joined.maps[joined.which[i]]));
        out.nodes.push_back(std::move(node));
      } else {
        auto node = nodes[i]->Copy();
        node->type = out.type;
        node->dictionary = nullptr;
        out.nodes.push_back(std::move(node));
      }
    }
    out.dress.dictionary = std::move(joined.dictionary);
    return out;
  }
  out.nodes.reserve(nodes.size());
  for (const auto& node : nodes) out.nodes.push_back(node->Copy());
  arrow::FieldVector fields;
  Nodes children(nodes.size());
  for (int f = 0; f < storage->num_fields(); ++f) {
    const auto index = static_cast<std::size_t>(f);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      TELVA_CHECK(index < nodes[i]->child_data.size(), "a child per field of the type");
      children[i] = nodes[i]->child_data[index];
    }
    TELVA_ASSIGN_OR_RETURN(auto child, plain_nodes(children, storage->field(f)->type()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      out.nodes[i]->child_data[index] = std::move(child.nodes[i]);
    }
    fields.push_back(storage->field(f)->WithType(child.type));
    out.dress.children.push_back(std::move(child.dress));
  }
  out.type = with_fields(*storage, std::move(fields));
  if (out.type == nullptr) {
    return telva_base::fail(
        TableDiffError::read("cannot join the dictionaries nested in " + type_display(*storage)));
  }
  for (auto& node : out.nodes) node->type = out.type;
  return out;
}

std::shared_ptr<arrow::ArrayData> dressed(const std::shared_ptr<arrow::ArrayData>& node,
                                          const Dress& dress) {
  if (dress.plain) return node;
  auto out = node->Copy();
  out->type = dress.type;
  if (dress.dictionary != nullptr) {
    out->dictionary = dress.dictionary;
    return out;
  }
  for (std::size_t i = 0; i < dress.children.size(); ++i) {
    out->child_data[i] = dressed(node->child_data[i], dress.children[i]);
  }
  return out;
}

// Arrow's concatenation over the storage form of the chunks' type, the result given their types
// back. Arrow copies a run-end encoded array through a builder, which it has none of for an
// extension type; its errors then name storage types only, whose text needs no interpreter however
// the extension types were defined (this runs on helper threads).
arrow::Result<std::shared_ptr<arrow::Array>> storage_concatenate(const arrow::ArrayVector& chunks) {
  const std::shared_ptr<arrow::DataType>& type = chunks.front()->type();
  const std::shared_ptr<arrow::DataType> storage = storage_form(type);
  if (storage == type) return arrow::Concatenate(chunks);
  arrow::ArrayVector stored;
  stored.reserve(chunks.size());
  for (const auto& chunk : chunks)
    stored.push_back(arrow::MakeArray(retyped(chunk->data(), storage)));
  TELVA_ARROW_ASSIGN_OR_RETURN(auto joined, arrow::Concatenate(stored));
  return arrow::MakeArray(retyped(joined->data(), type));
}

// The chunks, each cut to its window where the type holds a union (union_window.hpp), so that
// what is concatenated is only what their rows reach.
arrow::Result<arrow::ArrayVector> windows(const arrow::ArrayVector& chunks) {
  if (!holds_union(*chunks.front()->type())) return chunks;
  arrow::ArrayVector out;
  out.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    TELVA_ARROW_ASSIGN_OR_RETURN(auto window, union_window(chunk->data()));
    out.push_back(arrow::MakeArray(std::move(window)));
  }
  return out;
}

}  // namespace

arrow::Result<std::shared_ptr<arrow::Array>> compacted(const std::shared_ptr<arrow::Array>& array) {
  TELVA_ARROW_ASSIGN_OR_RETURN(const arrow::ArrayVector window, windows({array}));
  return storage_concatenate(window);
}

TableResult<std::shared_ptr<arrow::Array>> concatenate(const arrow::ArrayVector& input) {
  TELVA_CHECK(input.size() >= 2, "at least two chunks to concatenate");
  TELVA_ASSIGN_OR_RETURN(const arrow::ArrayVector chunks, from_arrow(windows(input)));
  const std::shared_ptr<arrow::DataType>& type = chunks.front()->type();
  bool own = false;
  if (has_dictionary(*type)) {
    own = has_float_dictionary(*type);
    for (std::size_t i = 0; i < chunks.size() && !own; ++i) {
      own = holds_null_entry(*chunks[i]->data());
    }
  }
  if (!own) return from_arrow(storage_concatenate(chunks));

  Nodes nodes;
  nodes.reserve(chunks.size());
  for (const auto& chunk : chunks) nodes.push_back(chunk->data());
  TELVA_ASSIGN_OR_RETURN(Plain plain, plain_nodes(nodes, type));
  arrow::ArrayVector arrays;
  arrays.reserve(plain.nodes.size());
  for (auto& node : plain.nodes) arrays.push_back(arrow::MakeArray(std::move(node)));
  TELVA_ASSIGN_OR_RETURN(auto joined, from_arrow(storage_concatenate(arrays)));
  auto out = arrow::MakeArray(dressed(joined->data(), plain.dress));
  TELVA_RETURN_NOT_OK(from_arrow(out->Validate()));
  return out;
}

}  // namespace telva_arrow::common
