/*
 * Turns a producer's ArrowSchema tree into Arrow C++ fields and schemas, including trees too deep
 * for Arrow's own importer. inspect_schema walks the tree first with an explicit stack, checks
 * each struct it reaches and records the height of each finished node; importable_tree refuses
 * trees above kMaxImportHeight. Only after that may the recursive FieldImporter run, because it
 * reads formats and children without checking them again and looks heights up by node address. It
 * hands low subtrees to Arrow and builds the nested nodes above them itself. The import functions
 * take the schema as const and leave its release to the owner, for which OwnedSchema exists.
 */
#include "telva_arrow/c_data/c_schema_import_internal.hpp"

#include <arrow/c/bridge.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/type_display.hpp"

namespace telva_arrow::c_data {

namespace {

constexpr std::string_view kExtensionName = "ARROW:extension:name";
constexpr std::string_view kExtensionMetadata = "ARROW:extension:metadata";

// A null release is how the C data interface marks a struct as released, so this callback must
// still set it although it frees nothing.
void release_nothing(ArrowSchema* schema) {
  schema->release = nullptr;
}

// A copy of `node` that Arrow's importer may consume: its release does nothing, so the producer's
// own release stays with the struct's owner.
ArrowSchema borrowed_copy(const ArrowSchema& node) {
  // The copy is shallow: name, format, metadata, children and dictionary still point into the
  // producer's memory, so it may be used only while `node` is alive.
  ArrowSchema copy = node;
  copy.release = &release_nothing;
  copy.private_data = nullptr;
  return copy;
}

// Later code dereferences `format` and indexes `children` without looking again, so a node must
// pass here before anything else reads it.
arrow::Status check_node(const ArrowSchema* node) {
  if (node == nullptr) return arrow::Status::Invalid("ArrowSchema has a null child");
  if (node->format == nullptr) return arrow::Status::Invalid("ArrowSchema has a null format");
  // A negative count would turn into a huge size in the reserve calls, which cast it to size_t.
  if (node->n_children < 0) {
    return arrow::Status::Invalid("ArrowSchema has a negative number of children (",
                                  node->n_children, ")");
  }
  if (node->n_children > 0 && node->children == nullptr) {
    return arrow::Status::Invalid("ArrowSchema has ", node->n_children,
                                  " children but a null children array");
  }
  return arrow::Status::OK();
}

// The node's children in walking order: children[0..n), then the dictionary.
std::int64_t walk_degree(const ArrowSchema& node) {
  return node.n_children + (node.dictionary != nullptr ? 1 : 0);
}

// Expects 0 <= i < walk_degree(node). With two children and a dictionary, i = 0 and 1 give the
// children and i = 2 the dictionary.
const ArrowSchema* walk_child(const ArrowSchema& node, std::int64_t i) {
  return i < node.n_children ? node.children[i] : node.dictionary;
}

// Moves the caller's cursor past the value. The copy through memcpy is needed because lengths
// follow strings of any size: for the single pair "a" -> "bc" the value's length starts at byte 9,
// which is not aligned for an int32.
std::int32_t read_int32(const char*& cursor) {
  std::int32_t value;
  std::memcpy(&value, cursor, sizeof value);
  cursor += sizeof value;
  return value;
}

// The binary metadata of the C data interface: an int32 pair count, then per pair an int32
// length and the key's bytes, an int32 length and the value's bytes, in native byte order.
arrow::Result<std::shared_ptr<const arrow::KeyValueMetadata>> parse_metadata(const char* data) {
  // No metadata gives a null pointer, not an empty map, so callers test for null before FindKey.
  if (data == nullptr) return nullptr;
  const char* cursor = data;
  const std::int32_t pairs = read_int32(cursor);
  if (pairs < 0) return arrow::Status::Invalid("ArrowSchema metadata has a negative pair count");
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // The count comes from the producer, so the space reserved up front is capped at 1024 entries;
  // with more pairs the vectors simply grow.
  keys.reserve(static_cast<std::size_t>(std::min<std::int32_t>(pairs, 1024)));
  values.reserve(keys.capacity());
  for (std::int32_t i = 0; i < pairs; ++i) {
    // Key and value have the same layout and alternate, so one pass reads the key and then its
    // value, which keeps both vectors the same length.
    for (std::vector<std::string>* out : {&keys, &values}) {
      const std::int32_t length = read_int32(cursor);
      if (length < 0) return arrow::Status::Invalid("ArrowSchema metadata has a negative length");
      out->emplace_back(cursor, static_cast<std::size_t>(length));
      cursor += length;
    }
  }
  return arrow::KeyValueMetadata::Make(std::move(keys), std::move(values));
}

// Accepts only text that is a number from start to end: "16" gives 16, while "", "16x" and values
// beyond int32 fail. Negative numbers pass, so callers check the range. `format` is used only for
// the error message.
arrow::Result<std::int32_t> parse_int32(std::string_view text, std::string_view format) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return arrow::Status::Invalid("Invalid or unsupported format string: '", format, "'");
  }
  return value;
}

// "+ud:0,1,5" and "+us:..." list the union's type codes.
arrow::Result<std::vector<std::int8_t>> parse_type_codes(std::string_view codes,
                                                         std::string_view format) {
  std::vector<std::int8_t> out;
  // A union without children has no codes. The loop below would instead try to parse one empty
  // item and fail.
  if (codes.empty()) return out;
  std::size_t start = 0;
  while (true) {
    // For "0,1,5" the commas at 1 and 3 give the items "0" and "1"; the third search finds none,
    // so the rest, "5", is the last item. A trailing comma leaves an empty item, which parse_int32
    // refuses.
    const std::size_t comma = codes.find(',', start);
    const std::string_view item = codes.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    TELVA_ARROW_ASSIGN_OR_RETURN(const std::int32_t code, parse_int32(item, format));
    // The upper bound also makes the narrowing to int8 below lossless.
    if (code < 0 || code > arrow::UnionType::kMaxTypeCode) {
      return arrow::Status::Invalid("Invalid or unsupported format string: '", format, "'");
    }
    out.push_back(static_cast<std::int8_t>(code));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Must run before a branch uses children[0] or children[1], since the generic child loop accepts
// any count.
arrow::Status expect_children(const ArrowSchema& node, std::int64_t count) {
  if (node.n_children != count) {
    return arrow::Status::Invalid("Expected ", count, " children for imported format '",
                                  node.format, "', ArrowSchema struct has ", node.n_children);
  }
  return arrow::Status::OK();
}

// Builds the nested nodes above Arrow's import height; the recursion is bounded by the tree's
// height, which the caller has checked against kMaxImportHeight.
class FieldImporter {
 public:
  FieldImporter(const SchemaTree& tree, std::int64_t arrow_height)
      : tree_(tree), arrow_height_(arrow_height) {}

  // `node` must be the producer's own struct from the inspected tree, not a copy, because its
  // height is found by its address.
  arrow::Result<std::shared_ptr<arrow::Field>> import(const ArrowSchema& node) {
    const bool nested = node.format[0] == '+' || node.dictionary != nullptr;
    // Types that are not nested go to Arrow whatever the limit is. For list<list<int32>> with a
    // limit of 1, the outer list has height 2 and is built here, while the inner one has height 1
    // and goes to Arrow whole, with its name, flags and metadata.
    if (!nested || tree_.node_heights.at(&node) <= arrow_height_) {
      ArrowSchema copy = borrowed_copy(node);
      return arrow::ImportField(&copy);
    }
    TELVA_ARROW_ASSIGN_OR_RETURN(auto metadata, parse_metadata(node.metadata));
    std::shared_ptr<arrow::DataType> type;
    if (node.dictionary != nullptr) {
      TELVA_ARROW_ASSIGN_OR_RETURN(type, dictionary_type(node));
    } else {
      TELVA_ARROW_ASSIGN_OR_RETURN(type, nested_type(node));
    }
    // Extensions wrap a finished storage type, so this step comes after the type is built. It also
    // returns the metadata that is left for the field.
    TELVA_ARROW_ASSIGN_OR_RETURN(auto typed, apply_extension(std::move(type), std::move(metadata)));
    return arrow::field(node.name != nullptr ? node.name : "", std::move(typed.first),
                        (node.flags & ARROW_FLAG_NULLABLE) != 0, std::move(typed.second));
  }

 private:
  // Index and value types are imported separately, so a dictionary whose values are deeply nested
  // never reaches Arrow's importer as one tree.
  arrow::Result<std::shared_ptr<arrow::DataType>> dictionary_type(const ArrowSchema& node) {
    TELVA_ARROW_RETURN_NOT_OK(expect_children(node, 0));
    // The node's own format is the index type, which Arrow parses.
    ArrowSchema index = borrowed_copy(node);
    // What is cleared here belongs to the whole field, and import() or the Make call below reads
    // it from `node`. Left in place, the metadata could turn the index into an extension type, and
    // the dictionary pointer would make Arrow descend into the values.
    index.name = nullptr;
    index.metadata = nullptr;
    index.flags = 0;
    index.dictionary = nullptr;
    TELVA_ARROW_ASSIGN_OR_RETURN(auto index_type, arrow::ImportType(&index));
    // The values have a schema node of their own, which may be nested or an extension. Only its
    // type is kept; a dictionary type has no place for the name or nullability.
    TELVA_ARROW_ASSIGN_OR_RETURN(auto value, import(*node.dictionary));
    return arrow::DictionaryType::Make(index_type, value->type(),
                                       (node.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0);
  }

  // Imports the children first, then picks the type by format. Each branch checks the child count
  // it needs before it indexes `children`.
  arrow::Result<std::shared_ptr<arrow::DataType>> nested_type(const ArrowSchema& node) {
    const std::string_view format(node.format);
    arrow::FieldVector children;
    children.reserve(static_cast<std::size_t>(node.n_children));
    for (std::int64_t i = 0; i < node.n_children; ++i) {
      TELVA_ARROW_ASSIGN_OR_RETURN(auto child, import(*node.children[i]));
      children.push_back(std::move(child));
    }
    if (format == "+l" || format == "+L" || format == "+vl" || format == "+vL") {
      TELVA_ARROW_RETURN_NOT_OK(expect_children(node, 1));
      if (format == "+l") return arrow::list(children[0]);
      if (format == "+L") return arrow::large_list(children[0]);
      if (format == "+vl") return arrow::list_view(children[0]);
      return arrow::large_list_view(children[0]);
    }
    if (format.starts_with("+w:")) {
      TELVA_ARROW_RETURN_NOT_OK(expect_children(node, 1));
      // "+w:16" leaves "16", the number of values in each list.
      TELVA_ARROW_ASSIGN_OR_RETURN(const std::int32_t size, parse_int32(format.substr(3), format));
      if (size < 0) {
        return arrow::Status::Invalid("Invalid or unsupported format string: '", format, "'");
      }
      return arrow::fixed_size_list(children[0], size);
    }
    // A struct may have any number of children, including none, so there is no count to check.
    if (format == "+s") return arrow::struct_(std::move(children));
    if (format == "+m") {
      TELVA_ARROW_RETURN_NOT_OK(expect_children(node, 1));
      // The single child is the entries struct. Make returns an error if it does not have the
      // shape of a map's entries.
      return arrow::MapType::Make(children[0], (node.flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0);
    }
    if (format.starts_with("+ud:") || format.starts_with("+us:")) {
      TELVA_ARROW_ASSIGN_OR_RETURN(auto codes, parse_type_codes(format.substr(4), format));
      // Codes and children are paired by position: in "+us:0,5" the second child has type code 5.
      if (codes.size() != children.size()) {
        return arrow::Status::Invalid("Invalid or unsupported format string: '", format, "'");
      }
      if (format[2] == 'd') return arrow::DenseUnionType::Make(std::move(children), codes);
      return arrow::SparseUnionType::Make(std::move(children), codes);
    }
    if (format == "+r") {
      TELVA_ARROW_RETURN_NOT_OK(expect_children(node, 2));
      // run_end_encoded returns a type and no status, so an unsuitable run-end type has to be
      // refused before the call.
      if (!arrow::RunEndEncodedType::RunEndTypeValid(*children[0]->type())) {
        return arrow::Status::Invalid("Run-end type must be int16, int32 or int64, got ",
                                      common::type_display(*children[0]->type()));
      }
      // Only the children's types are passed on; Arrow creates the two child fields itself.
      return arrow::run_end_encoded(children[0]->type(), children[1]->type());
    }
    return arrow::Status::Invalid("Invalid or unsupported format string: '", format, "'");
  }

  // A registered extension named in the metadata wraps the storage type and takes its two keys
  // out of the metadata; an unknown extension stays its storage type with the metadata intact.
  static arrow::Result<
      std::pair<std::shared_ptr<arrow::DataType>, std::shared_ptr<const arrow::KeyValueMetadata>>>
  apply_extension(std::shared_ptr<arrow::DataType> storage,
                  std::shared_ptr<const arrow::KeyValueMetadata> metadata) {
    // FindKey gives -1 for a missing key, so null metadata and metadata without an extension name
    // take the same way out.
    const int name_index = metadata != nullptr ? metadata->FindKey(kExtensionName) : -1;
    if (name_index < 0) return std::make_pair(std::move(storage), std::move(metadata));
    auto extension = arrow::GetExtensionType(metadata->value(name_index));
    if (extension == nullptr) return std::make_pair(std::move(storage), std::move(metadata));
    const int serialized_index = metadata->FindKey(kExtensionMetadata);
    const std::string serialized =
        serialized_index >= 0 ? metadata->value(serialized_index) : std::string();
    // The extension decides whether it accepts this storage type and parameters; its error ends
    // the import.
    TELVA_ARROW_ASSIGN_OR_RETURN(auto type, extension->Deserialize(std::move(storage), serialized));
    std::vector<std::string> keys;
    std::vector<std::string> values;
    // With an extension name, extension metadata and a key "unit", only "unit" stays on the field.
    // If nothing is left, the field gets null metadata, not an empty map.
    for (std::int64_t i = 0; i < metadata->size(); ++i) {
      if (metadata->key(i) == kExtensionName || metadata->key(i) == kExtensionMetadata) continue;
      keys.push_back(metadata->key(i));
      values.push_back(metadata->value(i));
    }
    std::shared_ptr<const arrow::KeyValueMetadata> rest;
    if (!keys.empty()) rest = arrow::KeyValueMetadata::Make(std::move(keys), std::move(values));
    return std::make_pair(std::move(type), std::move(rest));
  }

  // Held by reference: the tree must outlive the importer. The import functions below keep it in a
  // local variable for that reason.
  const SchemaTree& tree_;
  std::int64_t arrow_height_;
};

// The gate before any recursion: FieldImporter calls itself once per level, so the height is
// limited here first. When the walk stopped at kInspectLimit, the true height is unknown and the
// message says "at least".
arrow::Result<SchemaTree> importable_tree(const ArrowSchema& schema) {
  TELVA_ARROW_ASSIGN_OR_RETURN(SchemaTree tree, inspect_schema(schema));
  if (tree.height > kMaxImportHeight) {
    return arrow::Status::Invalid(
        "ArrowSchema is nested ", tree.height >= kInspectLimit ? "at least " : "", tree.height,
        " levels deep, more than the ", kMaxImportHeight, " levels that can be imported");
  }
  return tree;
}

}  // namespace

// Walks depth first with its own stack, so the producer's nesting does not use up the call stack.
// A node without children has height 0, any other one more than its highest child. For struct<a:
// int32, b: list<int32>>, a has 0, b has 1 and the root 2, and child_heights is {0, 1}.
arrow::Result<SchemaTree> inspect_schema(const ArrowSchema& schema) {
  if (schema.release == nullptr)
    return arrow::Status::Invalid("Cannot import released ArrowSchema");
  TELVA_ARROW_RETURN_NOT_OK(check_node(&schema));
  struct Frame {
    const ArrowSchema* node;
    // Already advanced while a child is being walked, so that child's index is next_child - 1.
    std::int64_t next_child;
    // One more than the highest child finished so far; final once all children are done.
    std::int64_t height;
  };
  SchemaTree tree;
  // Refusing a struct met before stops cycles and keeps nodes shared between parents from being
  // walked again and again. It also gives each address exactly one height in node_heights.
  std::unordered_set<const ArrowSchema*> seen{&schema};
  std::vector<Frame> stack{{&schema, 0, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child < walk_degree(*top.node)) {
      // The index is advanced before the push below, because push_back may move the frames and
      // leave `top` dangling.
      const ArrowSchema* child = walk_child(*top.node, top.next_child++);
      TELVA_ARROW_RETURN_NOT_OK(check_node(child));
      if (!seen.insert(child).second) {
        return arrow::Status::Invalid("ArrowSchema reaches one child struct twice");
      }
      // The stack holds the path from the root to `top`, so this child lies stack.size() levels
      // below the root and the tree is at least that high.
      if (static_cast<std::int64_t>(stack.size()) >= kInspectLimit) {
        // Too deep to be imported whatever lies below: report the limit and stop.
        tree.height = kInspectLimit;
        // The root's child being walked gets the limit as its height, unless it is the root's
        // dictionary. The result is partial: later children and the nodes still on the stack have
        // no entry, so it must not be given to FieldImporter.
        if (stack.size() >= 2 && stack[0].next_child - 1 < schema.n_children) {
          tree.child_heights.push_back(kInspectLimit);
        }
        return tree;
      }
      stack.push_back({child, 0, 0});
      continue;
    }
    // Copied because pop_back destroys the frame that `top` refers to.
    const Frame done = top;
    stack.pop_back();
    tree.node_heights.emplace(done.node, done.height);
    if (stack.empty()) {
      tree.height = done.height;
      break;
    }
    Frame& parent = stack.back();
    parent.height = std::max(parent.height, done.height + 1);
    // With one frame left the parent is the root. Its dictionary is skipped, so child_heights[i]
    // belongs to schema.children[i].
    if (stack.size() == 1 && parent.next_child - 1 < schema.n_children) {
      tree.child_heights.push_back(done.height);
    }
  }
  return tree;
}

arrow::Result<std::shared_ptr<arrow::Field>> import_field(const ArrowSchema& schema,
                                                          std::int64_t arrow_height) {
  TELVA_ARROW_ASSIGN_OR_RETURN(SchemaTree tree, importable_tree(schema));
  return FieldImporter(tree, arrow_height).import(schema);
}

// The root itself becomes the schema and is not passed to the importer, so each column is measured
// against `arrow_height` by its own height. The root's metadata becomes the schema's; its name and
// flags are not used.
arrow::Result<std::shared_ptr<arrow::Schema>> import_schema(const ArrowSchema& schema,
                                                            std::int64_t arrow_height) {
  TELVA_ARROW_ASSIGN_OR_RETURN(SchemaTree tree, importable_tree(schema));
  FieldImporter importer(tree, arrow_height);
  TELVA_ARROW_ASSIGN_OR_RETURN(auto metadata, parse_metadata(schema.metadata));
  // A struct that names a registered extension type is that extension, no table: its metadata
  // would become the schema's, and every reader of a result would take the batch for the
  // extension. An unknown extension stays a plain struct with its metadata, as Arrow reads it.
  const int extension_name = metadata != nullptr ? metadata->FindKey(kExtensionName) : -1;
  const bool extension =
      extension_name >= 0 && arrow::GetExtensionType(metadata->value(extension_name)) != nullptr;
  if (std::string_view(schema.format) != "+s" || schema.dictionary != nullptr || extension) {
    // The field is built only to name its type in the message. If that import fails, its own error
    // is returned instead.
    TELVA_ARROW_ASSIGN_OR_RETURN(auto field, importer.import(schema));
    return arrow::Status::Invalid("Cannot import schema: ArrowSchema describes non-struct type ",
                                  common::type_display(*field->type()));
  }
  arrow::FieldVector fields;
  fields.reserve(static_cast<std::size_t>(schema.n_children));
  for (std::int64_t i = 0; i < schema.n_children; ++i) {
    TELVA_ARROW_ASSIGN_OR_RETURN(auto field, importer.import(*schema.children[i]));
    fields.push_back(std::move(field));
  }
  return arrow::schema(std::move(fields), std::move(metadata));
}

arrow::Result<std::shared_ptr<arrow::Field>> import_field(const ArrowSchema& schema) {
  return import_field(schema, kArrowImportHeight);
}

arrow::Result<std::shared_ptr<arrow::Schema>> import_schema(const ArrowSchema& schema) {
  return import_schema(schema, kArrowImportHeight);
}

// Zeroed, so `release` is null and the destructor has nothing to do until a producer fills the
// struct.
OwnedSchema::OwnedSchema() noexcept : schema_{} {}

// Moving a C struct means copying its bytes and marking the source as released; otherwise both
// destructors would run the same callback.
OwnedSchema::OwnedSchema(OwnedSchema&& other) noexcept : schema_(other.schema_) {
  other.schema_.release = nullptr;
}

OwnedSchema::~OwnedSchema() {
  // The callback gets the struct's present address, which may differ from where the producer
  // filled it. An empty or moved-from struct is skipped.
  if (schema_.release != nullptr) schema_.release(&schema_);
}

}  // namespace telva_arrow::c_data
