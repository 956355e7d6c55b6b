#include "telva_arrow/c_data/c_array_import_internal.hpp"

#include <arrow/array.h>
#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "telva_arrow/c_data/c_array_check_internal.hpp"
#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/common/storage_type.hpp"
#include "telva_arrow/common/type_display.hpp"

namespace telva_arrow::c_data {

namespace {

// The producer's root struct, released when the last buffer that points into it is gone.
struct ImportedRoot {
  ArrowArray array{};
  ImportedRoot() = default;
  ImportedRoot(const ImportedRoot&) = delete;
  ImportedRoot& operator=(const ImportedRoot&) = delete;
  ~ImportedRoot() {
    if (array.release != nullptr) array.release(&array);
  }
};
using RootRef = std::shared_ptr<ImportedRoot>;

// A buffer in the producer's memory that keeps the producer's root alive.
class ImportedBuffer final : public arrow::Buffer {
 public:
  ImportedBuffer(const void* data, std::int64_t size, RootRef root)
      : arrow::Buffer(static_cast<const std::uint8_t*>(data), size), root_(std::move(root)) {}

 private:
  RootRef root_;
};

// The release of the child copies handed to Arrow's importer: it only drops that copy's share of
// the root.
void release_share(ArrowArray* array) {
  delete static_cast<RootRef*>(array->private_data);
  array->private_data = nullptr;
  array->release = nullptr;
}

// Zeroed memory standing in for a buffer a producer may leave null because it holds nothing
// (the single offset of an empty list array, for one).
std::shared_ptr<arrow::Buffer> zero_buffer(std::int64_t size) {
  alignas(64) static const std::uint8_t kZeros[64] = {};
  return std::make_shared<arrow::Buffer>(kZeros, size);
}

// Heights of types as the C data interface nests them: a dictionary's values and the children of
// the storage type are one level below (an extension adds no level of its own).
class TypeHeights {
 public:
  std::int64_t of(const arrow::DataType& type) {
    struct Frame {
      const arrow::DataType* type;
      std::vector<const arrow::DataType*> children;
      std::size_t next = 0;
      std::int64_t height = 0;
    };
    if (auto it = memo_.find(&type); it != memo_.end()) return it->second;
    std::vector<Frame> stack;
    stack.push_back({&type, children_of(type)});
    std::int64_t result = 0;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.children.size()) {
        const arrow::DataType* child = top.children[top.next++];
        if (auto it = memo_.find(child); it != memo_.end()) {
          top.height = std::max(top.height, it->second + 1);
        } else {
          stack.push_back({child, children_of(*child)});
        }
        continue;
      }
      const std::int64_t height = top.height;
      memo_.emplace(top.type, height);
      stack.pop_back();
      if (stack.empty()) {
        result = height;
      } else {
        stack.back().height = std::max(stack.back().height, height + 1);
      }
    }
    return result;
  }

 private:
  static std::vector<const arrow::DataType*> children_of(const arrow::DataType& type) {
    const arrow::DataType* storage = &common::storage_type_of(type);
    std::vector<const arrow::DataType*> out;
    if (storage->id() == arrow::Type::DICTIONARY) {
      out.push_back(static_cast<const arrow::DictionaryType&>(*storage).value_type().get());
    } else {
      for (const auto& field : storage->fields()) out.push_back(field->type().get());
    }
    return out;
  }

  std::unordered_map<const arrow::DataType*, std::int64_t> memo_;
};

arrow::Status check_array_node(const ArrowArray& node) {
  if (node.length < 0 || node.offset < 0) {
    return arrow::Status::Invalid("ArrowArray struct has a negative length or offset");
  }
  // Keeps every size computed below (at most 16 bytes per slot) within int64.
  constexpr std::int64_t kMaxSlots = std::numeric_limits<std::int64_t>::max() / 16;
  if (node.length > kMaxSlots - node.offset) {
    return arrow::Status::Invalid("ArrowArray struct is too long (length ", node.length,
                                  ", offset ", node.offset, ")");
  }
  if (node.n_buffers < 0 || node.n_children < 0) {
    return arrow::Status::Invalid("ArrowArray struct has a negative buffer or child count");
  }
  if (node.n_buffers > 0 && node.buffers == nullptr) {
    return arrow::Status::Invalid("ArrowArray struct has ", node.n_buffers,
                                  " buffers but a null buffer array");
  }
  if (node.n_children > 0 && node.children == nullptr) {
    return arrow::Status::Invalid("ArrowArray struct has ", node.n_children,
                                  " children but a null children array");
  }
  // The children themselves are looked at only once their count was compared with the type's:
  // the producer's array of them is exactly that long.
  return arrow::Status::OK();
}

// Builds the nested nodes above Arrow's import height. The recursion follows the type, whose
// height the schema import has bounded.
class ArrayImporter {
 public:
  ArrayImporter(RootRef root, std::int64_t arrow_height)
      : root_(std::move(root)), arrow_height_(arrow_height) {}

  arrow::Result<std::shared_ptr<arrow::ArrayData>> import(
      const ArrowArray& node, const std::shared_ptr<arrow::DataType>& type) {
    if (heights_.of(*type) <= arrow_height_ && !uncounted_union_below(node, *type)) {
      return import_with_arrow(node, type);
    }
    TELVA_ARROW_RETURN_NOT_OK(check_array_node(node));
    const std::shared_ptr<arrow::DataType> storage = common::storage_type_of(type);
    const std::int64_t slots = node.offset + node.length;
    arrow::BufferVector buffers;
    std::int64_t null_count = node.null_count < 0 ? arrow::kUnknownNullCount : node.null_count;
    std::shared_ptr<arrow::ArrayData> dictionary;
    switch (storage->id()) {
      case arrow::Type::LIST:
      case arrow::Type::MAP:
      case arrow::Type::LARGE_LIST: {
        const std::int64_t width = storage->id() == arrow::Type::LARGE_LIST ? 8 : 4;
        TELVA_ARROW_RETURN_NOT_OK(expect(node, *type, 2, 1));
        TELVA_ARROW_ASSIGN_OR_RETURN(auto validity, validity_buffer(node, null_count));
        TELVA_ARROW_ASSIGN_OR_RETURN(auto offsets,
                                     buffer(node, *type, 1, (slots + 1) * width, true));
        buffers = {std::move(validity), std::move(offsets)};
        break;
      }
      case arrow::Type::LIST_VIEW:
      case arrow::Type::LARGE_LIST_VIEW: {
        const std::int64_t width = storage->id() == arrow::Type::LARGE_LIST_VIEW ? 8 : 4;
        TELVA_ARROW_RETURN_NOT_OK(expect(node, *type, 3, 1));
        TELVA_ARROW_ASSIGN_OR_RETURN(auto validity, validity_buffer(node, null_count));
        TELVA_ARROW_ASSIGN_OR_RETURN(auto offsets, buffer(node, *type, 1, slots * width, false));
        TELVA_ARROW_ASSIGN_OR_RETURN(auto sizes, buffer(node, *type, 2, slots * width, false));
        buffers = {std::move(validity), std::move(offsets), std::move(sizes)};
        break;
      }
      case arrow::Type::FIXED_SIZE_LIST:
      case arrow::Type::STRUCT: {
        TELVA_ARROW_RETURN_NOT_OK(expect(node, *type, 1, storage->num_fields()));
        TELVA_ARROW_ASSIGN_OR_RETURN(auto validity, validity_buffer(node, null_count));
        buffers = {std::move(validity)};
        break;
      }
      case arrow::Type::SPARSE_UNION:
      case arrow::Type::DENSE_UNION: {
        // Unions have no validity bitmap, in the C data interface nor in Arrow's layout.
        const bool dense = storage->id() == arrow::Type::DENSE_UNION;
        TELVA_ARROW_RETURN_NOT_OK(expect(node, *type, dense ? 2 : 1, storage->num_fields()));
        TELVA_ARROW_ASSIGN_OR_RETURN(auto type_ids, buffer(node, *type, 0, slots, false));
        buffers = {nullptr, std::move(type_ids)};
        if (dense) {
          TELVA_ARROW_ASSIGN_OR_RETURN(auto offsets, buffer(node, *type, 1, slots * 4, false));
          buffers.push_back(std::move(offsets));
        }
        null_count = 0;
        break;
      }
      case arrow::Type::RUN_END_ENCODED: {
        TELVA_ARROW_RETURN_NOT_OK(expect(node, *type, 0, 2));
        buffers = {nullptr};
        null_count = 0;
        break;
      }
      case arrow::Type::DICTIONARY: {
        const auto& dictionary_type = static_cast<const arrow::DictionaryType&>(*storage);
        const auto& index_type =
            static_cast<const arrow::FixedWidthType&>(*dictionary_type.index_type());
        TELVA_ARROW_RETURN_NOT_OK(expect(node, *type, 2, 0));
        if (node.dictionary == nullptr) {
          return arrow::Status::Invalid("Import type is ", common::type_display(*type),
                                        " but dictionary field in ArrowArray struct is null");
        }
        TELVA_ARROW_ASSIGN_OR_RETURN(auto validity, validity_buffer(node, null_count));
        TELVA_ARROW_ASSIGN_OR_RETURN(
            auto indices, buffer(node, *type, 1, slots * (index_type.bit_width() / 8), false));
        buffers = {std::move(validity), std::move(indices)};
        TELVA_ARROW_ASSIGN_OR_RETURN(dictionary,
                                     import(*node.dictionary, dictionary_type.value_type()));
        break;
      }
      default:
        // Only nested types are ever higher than Arrow's import height.
        return arrow::Status::Invalid("Cannot import a ", common::type_display(*type),
                                      " array above Arrow's import height");
    }
    std::vector<std::shared_ptr<arrow::ArrayData>> children;
    children.reserve(static_cast<std::size_t>(node.n_children));
    for (std::int64_t i = 0; i < node.n_children; ++i) {
      if (node.children[i] == nullptr) return arrow::Status::Invalid("ArrowArray has a null child");
      TELVA_ARROW_ASSIGN_OR_RETURN(
          auto child, import(*node.children[i], storage->field(static_cast<int>(i))->type()));
      children.push_back(std::move(child));
    }
    auto data = arrow::ArrayData::Make(type, node.length, std::move(buffers), std::move(children),
                                       null_count, node.offset);
    data->dictionary = std::move(dictionary);
    return data;
  }

 private:
  arrow::Result<std::shared_ptr<arrow::ArrayData>> import_with_arrow(
      const ArrowArray& node, const std::shared_ptr<arrow::DataType>& type) {
    ArrowArray copy = node;
    copy.private_data = new RootRef(root_);
    copy.release = &release_share;
    auto imported = arrow::ImportArray(&copy, type);
    // Arrow moves the struct out when it takes it; whatever it left behind is released here, so
    // the share is dropped exactly once either way.
    if (copy.release != nullptr) copy.release(&copy);
    TELVA_ARROW_ASSIGN_OR_RETURN(auto array, std::move(imported));
    return array->data();
  }

  // Whether a union at or below `node` leaves its null count to be computed (-1), which the C data
  // interface allows of every array. A union has no validity bitmap, so its count is 0, but Arrow
  // C++'s importer refuses any other count for it; the nodes above such a union are therefore
  // built here, as nodes above Arrow's import height are, where a union's count is 0. The
  // producer's structs were checked (check_column_structs) before anything is imported.
  bool uncounted_union_below(const ArrowArray& node, const arrow::DataType& type) {
    if (!holds_union(type)) return false;
    std::vector<std::pair<const ArrowArray*, const arrow::DataType*>> stack{{&node, &type}};
    while (!stack.empty()) {
      const auto [array, array_type] = stack.back();
      stack.pop_back();
      const arrow::DataType& storage = common::storage_type_of(*array_type);
      if (storage.id() == arrow::Type::SPARSE_UNION || storage.id() == arrow::Type::DENSE_UNION) {
        if (array->null_count == -1) return true;
      }
      if (storage.id() == arrow::Type::DICTIONARY) {
        const auto& values = *static_cast<const arrow::DictionaryType&>(storage).value_type();
        if (holds_union(values)) stack.emplace_back(array->dictionary, &values);
        continue;
      }
      for (std::int64_t i = 0; i < array->n_children; ++i) {
        const arrow::DataType& child = *storage.field(static_cast<int>(i))->type();
        if (holds_union(child)) stack.emplace_back(array->children[i], &child);
      }
    }
    return false;
  }

  // Whether `type` has a union at any depth, dictionary values and extension storage included.
  bool holds_union(const arrow::DataType& type) {
    if (auto it = unions_.find(&type); it != unions_.end()) return it->second;
    bool found = false;
    std::vector<const arrow::DataType*> stack{&type};
    while (!stack.empty() && !found) {
      const arrow::DataType& storage = common::storage_type_of(*stack.back());
      stack.pop_back();
      if (storage.id() == arrow::Type::SPARSE_UNION || storage.id() == arrow::Type::DENSE_UNION) {
        found = true;
      } else if (storage.id() == arrow::Type::DICTIONARY) {
        stack.push_back(static_cast<const arrow::DictionaryType&>(storage).value_type().get());
      } else {
        for (const auto& field : storage.fields()) stack.push_back(field->type().get());
      }
    }
    unions_.emplace(&type, found);
    return found;
  }

  static arrow::Status expect(const ArrowArray& node, const arrow::DataType& type,
                              std::int64_t buffers, std::int64_t children) {
    if (node.n_buffers != buffers) {
      return arrow::Status::Invalid("Expected ", buffers, " buffers for imported type ",
                                    common::type_display(type), ", ArrowArray struct has ",
                                    node.n_buffers);
    }
    if (node.n_children != children) {
      return arrow::Status::Invalid("Expected ", children, " children for imported type ",
                                    common::type_display(type), ", ArrowArray struct has ",
                                    node.n_children);
    }
    return arrow::Status::OK();
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> validity_buffer(const ArrowArray& node,
                                                                std::int64_t& null_count) {
    const void* data = node.buffers[0];
    if (data == nullptr) {
      if (null_count > 0) {
        return arrow::Status::Invalid(
            "ArrowArray struct has null bitmap buffer but non-zero null_count ", null_count);
      }
      null_count = 0;
      return nullptr;
    }
    return std::make_shared<ImportedBuffer>(
        data, arrow::bit_util::BytesForBits(node.offset + node.length), root_);
  }

  // Buffer `index` of `size` bytes. A producer may leave a buffer null when it holds nothing; an
  // offsets buffer of an empty array still needs its one offset, which is then zero.
  arrow::Result<std::shared_ptr<arrow::Buffer>> buffer(const ArrowArray& node,
                                                       const arrow::DataType& type, int index,
                                                       std::int64_t size, bool offsets) {
    const void* data = node.buffers[index];
    if (data == nullptr) {
      if (size == 0 || (offsets && node.offset + node.length == 0)) return zero_buffer(size);
      return arrow::Status::Invalid("ArrowArray struct has null buffer ", index, " for a ",
                                    common::type_display(type), " array of length ", node.length);
    }
    return std::make_shared<ImportedBuffer>(data, size, root_);
  }

  RootRef root_;
  std::int64_t arrow_height_;
  TypeHeights heights_;
  std::unordered_map<const arrow::DataType*, bool> unions_;
};

// The C data interface's null counts are the producer's word, which a bitmap may contradict; Arrow
// trusts a count where it has one, and reads the bitmap elsewhere. Every node with a bitmap gets
// the count of its bitmap, so that every reader sees the same nulls.
void settle_null_counts(arrow::ArrayData& column) {
  std::vector<arrow::ArrayData*> stack{&column};
  while (!stack.empty()) {
    arrow::ArrayData* node = stack.back();
    stack.pop_back();
    if (!node->buffers.empty() && node->buffers[0] != nullptr &&
        arrow::internal::may_have_validity_bitmap(node->type->id())) {
      node->null_count = arrow::kUnknownNullCount;
      node->GetNullCount();
    }
    if (node->dictionary != nullptr) stack.push_back(node->dictionary.get());
    for (const auto& child : node->child_data) stack.push_back(child.get());
  }
}

// Takes the struct over into a shared root; fails for a released struct (which is left alone).
arrow::Result<RootRef> take_root(ArrowArray* array) {
  if (array->release == nullptr) return arrow::Status::Invalid("Cannot import released ArrowArray");
  auto root = std::make_shared<ImportedRoot>();
  root->array = *array;
  array->release = nullptr;
  return root;
}

}  // namespace

arrow::Result<std::shared_ptr<arrow::Array>> import_array(
    ArrowArray* array, const std::shared_ptr<arrow::DataType>& type, std::int64_t arrow_height) {
  TELVA_ARROW_ASSIGN_OR_RETURN(RootRef root, take_root(array));
  const ArrowArray& node = root->array;
  ArrayImporter importer(std::move(root), arrow_height);
  TELVA_ARROW_ASSIGN_OR_RETURN(auto data, importer.import(node, type));
  return arrow::MakeArray(std::move(data));
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> import_record_batch(
    ArrowArray* array, const std::shared_ptr<arrow::Schema>& schema, std::int64_t arrow_height) {
  TELVA_ARROW_ASSIGN_OR_RETURN(RootRef root, take_root(array));
  const ArrowArray& node = root->array;
  // The counts first: the buffer and child arrays are read only at the sizes the format gives.
  if (node.n_buffers != 1) {
    return arrow::Status::Invalid(
        "Expected 1 buffer for an imported struct array, ArrowArray "
        "struct has ",
        node.n_buffers);
  }
  if (node.n_children != schema->num_fields()) {
    return arrow::Status::Invalid("Expected ", schema->num_fields(),
                                  " children for an imported record batch, ArrowArray struct has ",
                                  node.n_children);
  }
  TELVA_ARROW_RETURN_NOT_OK(check_array_node(node));
  // Nothing below the root is read before every node of it was checked.
  TELVA_ARROW_RETURN_NOT_OK(check_column_structs(node, *schema));
  // A record batch has no row validity: rows the struct marks null would come back as values.
  const auto* validity = static_cast<const std::uint8_t*>(node.buffers[0]);
  std::int64_t nulls = node.null_count;
  if (nulls < 0) {
    nulls = validity == nullptr
                ? 0
                : node.length - arrow::internal::CountSetBits(validity, node.offset, node.length);
  }
  if (nulls != 0) return arrow::Status::Invalid(kNullableStructMessage);
  // A batch without rows reaches none of the producer's bytes. Arrow's importer gives an empty
  // string, binary or view array a data or views buffer of no bytes whatever its offset, which
  // structural checks then find too short (a reader slicing a batch into an empty middle chunk
  // exports just that); such a batch is taken as the empty batch of its schema.
  if (node.length == 0) return common::empty_batch(schema);

  ArrayImporter importer(root, arrow_height);
  arrow::ArrayVector columns;
  columns.reserve(static_cast<std::size_t>(node.n_children));
  for (int i = 0; i < schema->num_fields(); ++i) {
    TELVA_ARROW_ASSIGN_OR_RETURN(auto data,
                                 importer.import(*node.children[i], schema->field(i)->type()));
    settle_null_counts(*data);
    auto column = arrow::MakeArray(std::move(data));
    // The struct's own offset and length select the rows of its children.
    if (node.offset != 0 || column->length() != node.length) {
      if (column->length() < node.offset + node.length) {
        return arrow::Status::Invalid("Column ", i, " of the imported struct array has ",
                                      column->length(), " rows, fewer than the struct's ",
                                      node.offset + node.length);
      }
      column = column->Slice(node.offset, node.length);
    }
    columns.push_back(std::move(column));
  }
  auto batch = arrow::RecordBatch::Make(schema, node.length, std::move(columns));
  // Kernels and checks load values as numbers; a producer's buffer that is not aligned for its
  // values is copied, only the bytes the batch's rows reach, and every other one is used in place.
  // (Arrow's EnsureAlignment copies whole buffers and leaves list views' offsets and sizes as
  // they are.)
  return common::aligned_batch(std::move(batch));
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> import_record_batch(
    ArrowArray* array, const std::shared_ptr<arrow::Schema>& schema) {
  return import_record_batch(array, schema, kArrowImportHeight);
}

OwnedArray::OwnedArray() noexcept : array_{} {}

OwnedArray::OwnedArray(OwnedArray&& other) noexcept : array_(other.array_) {
  other.array_.release = nullptr;
}

OwnedArray::~OwnedArray() {
  if (array_.release != nullptr) array_.release(&array_);
}

}  // namespace telva_arrow::c_data
