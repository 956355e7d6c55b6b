#include "telva_arrow/c_data/c_array_check_internal.hpp"

#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/util/utf8.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_arrow/c_data/message_text.hpp"
#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/error.hpp"
#include "telva_arrow/common/storage_type.hpp"
#include "telva_arrow/common/type_display.hpp"

namespace telva_arrow::c_data {

namespace {

class MalformedInput final : public arrow::StatusDetail {
 public:
  const char* type_id() const override { return kTypeId; }
  std::string ToString() const override { return "malformed Arrow C data"; }
  static constexpr const char* kTypeId = "telva_arrow::c_data::MalformedInput";
};

arrow::Status malformed(std::string message) {
  static const auto detail = std::make_shared<MalformedInput>();
  return arrow::Status(arrow::StatusCode::Invalid, std::move(message), detail);
}

// Keeps every byte size computed from a node (at most 16 bytes per slot) within int64.
constexpr std::int64_t kMaxSlots = std::numeric_limits<std::int64_t>::max() / 16;

// The data buffers a view type can name: its buffer index is a non-negative int32.
constexpr std::int64_t kMaxDataBuffers = std::int64_t{1} << 31;

// The buffers of one layout: their count, and for each its bytes per slot (a negative count is
// bits per slot, zero a buffer whose size the check cannot know, such as the characters of a
// string). The first buffer, when `validity` is set, is the validity bitmap.
struct Layout {
  bool validity = true;
  std::vector<std::int64_t> widths;  // after the validity bitmap
  std::int64_t extra_slot = 0;       // offsets buffers hold one entry more than the slots
  bool variadic = false;             // view types: data buffers, then a buffer of their sizes
  // Null arrays: one buffer more is allowed and never read. Older Arrow C++ exporters (and
  // polars) hand one over; Arrow C++'s importer takes it, and so does pyarrow.
  bool spare_buffer = false;
  std::int64_t children = 0;
  bool dictionary = false;
};

Layout layout_of(const arrow::DataType& type) {
  using arrow::Type;
  const arrow::DataType& storage = common::storage_type_of(type);
  Layout layout;
  switch (storage.id()) {
    case Type::NA:
      layout.validity = false;
      layout.spare_buffer = true;
      break;
    case Type::BOOL:
      layout.widths = {-1};
      break;
    case Type::STRING:
    case Type::BINARY:
      layout.widths = {4, 0};
      layout.extra_slot = 1;
      break;
    case Type::LARGE_STRING:
    case Type::LARGE_BINARY:
      layout.widths = {8, 0};
      layout.extra_slot = 1;
      break;
    case Type::STRING_VIEW:
    case Type::BINARY_VIEW:
      layout.widths = {16};
      layout.variadic = true;
      break;
    case Type::LIST:
    case Type::MAP:
      layout.widths = {4};
      layout.extra_slot = 1;
      layout.children = 1;
      break;
    case Type::LARGE_LIST:
      layout.widths = {8};
      layout.extra_slot = 1;
      layout.children = 1;
      break;
    case Type::LIST_VIEW:
      layout.widths = {4, 4};
      layout.children = 1;
      break;
    case Type::LARGE_LIST_VIEW:
      layout.widths = {8, 8};
      layout.children = 1;
      break;
    case Type::FIXED_SIZE_LIST:
      layout.children = 1;
      break;
    case Type::STRUCT:
      layout.children = storage.num_fields();
      break;
    case Type::SPARSE_UNION:
      layout.validity = false;
      layout.widths = {1};
      layout.children = storage.num_fields();
      break;
    case Type::DENSE_UNION:
      layout.validity = false;
      layout.widths = {1, 4};
      layout.children = storage.num_fields();
      break;
    case Type::RUN_END_ENCODED:
      layout.validity = false;
      layout.children = 2;
      break;
    case Type::DICTIONARY: {
      const auto& dictionary = static_cast<const arrow::DictionaryType&>(storage);
      layout.widths = {dictionary.index_type()->byte_width()};
      layout.dictionary = true;
      break;
    }
    default:
      // Every other type is fixed width: the numbers, decimals, dates, times, timestamps,
      // durations, intervals and fixed-size binaries.
      layout.widths = {static_cast<const arrow::FixedWidthType&>(storage).byte_width()};
      break;
  }
  return layout;
}

struct Node {
  const ArrowArray* array;
  const arrow::DataType* type;
  std::int64_t depth;               // 0 for a column, one more per child or dictionary
  const char* null_free = nullptr;  // what the node is, where it may hold no null (map entries)
};

class ColumnCheck {
 public:
  explicit ColumnCheck(std::string_view column) : column_(column) {}

  arrow::Status run(const ArrowArray& array, const arrow::DataType& type) {
    std::vector<Node> stack{{&array, &type, 0}};
    while (!stack.empty()) {
      const Node node = stack.back();
      stack.pop_back();
      TELVA_ARROW_RETURN_NOT_OK(check(node, stack));
    }
    return arrow::Status::OK();
  }

 private:
  template <typename... Args>
  arrow::Status fail(const Node& node, Args&&... args) const {
    std::string where = node.depth == 0 ? std::string("its array")
                                        : "the " + common::type_display(*node.type) + " array " +
                                              std::to_string(node.depth) + " level" +
                                              (node.depth == 1 ? "" : "s") + " down";
    return malformed(text_of("column ", quoted_column(column_), " is not a valid Arrow C array: ",
                             where, " ", std::forward<Args>(args)...));
  }

  arrow::Status check(const Node& node, std::vector<Node>& stack) const {
    const ArrowArray& a = *node.array;
    if (a.release == nullptr) return fail(node, "is released");
    if (a.length < 0) return fail(node, "has a negative length (", a.length, ")");
    if (a.offset < 0) return fail(node, "has a negative offset (", a.offset, ")");
    if (a.length > kMaxSlots - a.offset) {
      return fail(node, "is too long (length ", a.length, ", offset ", a.offset, ")");
    }
    if (a.null_count < -1) return fail(node, "has a negative null count (", a.null_count, ")");
    if (a.null_count > a.length) {
      return fail(node, "has more nulls (", a.null_count, ") than slots (", a.length, ")");
    }
    const Layout layout = layout_of(*node.type);
    const std::int64_t fixed = (layout.validity ? 1 : 0) + std::ssize(layout.widths);
    const bool counted =
        layout.variadic ? a.n_buffers >= fixed + 1
                        : a.n_buffers == fixed || (layout.spare_buffer && a.n_buffers == fixed + 1);
    if (!counted) {
      return fail(node, "has ", a.n_buffers, " buffers where its type has ",
                  layout.variadic ? "at least " : "", layout.variadic ? fixed + 1 : fixed);
    }
    // A view names its data buffer with a 32-bit index, so no view type has more data buffers
    // than that reaches. The check matters before the last buffer, their sizes, is read: the
    // count says where it is.
    if (layout.variadic && a.n_buffers - fixed - 1 > kMaxDataBuffers) {
      return fail(node, "has ", a.n_buffers, " buffers, more than a view's 32-bit buffer index ",
                  "reaches (", kMaxDataBuffers, " data buffers)");
    }
    if (a.n_buffers > 0 && a.buffers == nullptr) return fail(node, "has a null buffer array");
    if (a.n_children != layout.children) {
      return fail(node, "has ", a.n_children, " children where its type has ", layout.children);
    }
    if (a.n_children > 0 && a.children == nullptr) return fail(node, "has a null child array");

    const std::int64_t slots = a.offset + a.length;
    if (layout.validity && a.buffers[0] == nullptr && a.null_count > 0) {
      return fail(node, "has ", a.null_count, " nulls but no validity bitmap");
    }
    for (std::size_t i = 0; i < layout.widths.size(); ++i) {
      const std::int64_t index = static_cast<std::int64_t>(i) + (layout.validity ? 1 : 0);
      const std::int64_t width = layout.widths[i];
      std::int64_t bytes = 0;
      if (width < 0) {
        bytes = arrow::bit_util::BytesForBits(slots);
      } else if (width > 0) {
        // Fixed-size binaries may be very wide: the product is checked rather than assumed.
        if (__builtin_mul_overflow(slots + (i == 0 ? layout.extra_slot : 0), width, &bytes)) {
          return fail(node, "is too long for its width (length ", a.length, ", offset ", a.offset,
                      ")");
        }
        // An empty array may leave its one offset out.
        if (layout.extra_slot != 0 && i == 0 && slots == 0) bytes = 0;
      }
      if (bytes > 0 && a.buffers[index] == nullptr) {
        return fail(node, "has a null buffer ", index, " where ", bytes, " bytes are needed");
      }
    }
    if (layout.variadic) {
      const std::int64_t data_buffers = a.n_buffers - 3;
      const auto* sizes = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
      if (data_buffers > 0 && sizes == nullptr) {
        return fail(node, "has ", data_buffers, " data buffers but a null buffer of their sizes");
      }
      for (std::int64_t i = 0; i < data_buffers; ++i) {
        std::int64_t size = 0;
        std::memcpy(&size, sizes + i, sizeof size);
        if (size < 0) return fail(node, "has a negative size (", size, ") of data buffer ", i);
        if (size > 0 && a.buffers[2 + i] == nullptr) {
          return fail(node, "has a null data buffer ", i, " of ", size, " bytes");
        }
      }
    }

    // Arrow's map array stops the process on a null entry or key as it is built, so these are
    // counted here, from the bitmap, whatever count the producer gave.
    if (node.null_free != nullptr) {
      std::int64_t nulls = a.null_count > 0 ? a.null_count : 0;
      if (a.buffers[0] != nullptr) {
        nulls = a.length - arrow::internal::CountSetBits(
                               static_cast<const std::uint8_t*>(a.buffers[0]), a.offset, a.length);
      }
      if (nulls != 0) return fail(node, "holds ", nulls, " null ", node.null_free);
    }

    const arrow::DataType& storage = common::storage_type_of(*node.type);
    if (layout.dictionary) {
      if (a.dictionary == nullptr) return fail(node, "has no dictionary");
      const auto& value_type = *static_cast<const arrow::DictionaryType&>(storage).value_type();
      stack.push_back({a.dictionary, &value_type, node.depth + 1});
    }
    for (std::int64_t i = 0; i < a.n_children; ++i) {
      if (a.children[i] == nullptr) return fail(node, "has a null child ", i);
      const char* null_free = nullptr;
      if (i == 0 && storage.id() == arrow::Type::MAP) null_free = "map entries";
      if (i == 0 && node.null_free != nullptr && std::strcmp(node.null_free, "map entries") == 0) {
        null_free = "map keys";
      }
      stack.push_back({a.children[i], storage.field(static_cast<int>(i))->type().get(),
                       node.depth + 1, null_free});
    }
    return arrow::Status::OK();
  }

  std::string_view column_;
};

}  // namespace

arrow::Status check_column_structs(const ArrowArray& root, const arrow::Schema& schema) {
  // The root's null count says whether the batch has null rows, which it cannot hold, so it is
  // held to what the columns' counts are held to before it is believed.
  if (root.null_count < -1) {
    return malformed(text_of("the batch is not a valid Arrow C array: its struct array has a ",
                             "negative null count (", root.null_count, ")"));
  }
  if (root.null_count > root.length) {
    return malformed(text_of("the batch is not a valid Arrow C array: its struct array has more ",
                             "nulls (", root.null_count, ") than slots (", root.length, ")"));
  }
  for (int i = 0; i < schema.num_fields(); ++i) {
    const arrow::Field& field = *schema.field(i);
    if (root.children[i] == nullptr) {
      return malformed(text_of("column ", quoted_column(field.name()),
                               " is not a valid Arrow C array: its array is a "
                               "null pointer"));
    }
    TELVA_ARROW_RETURN_NOT_OK(ColumnCheck(field.name()).run(*root.children[i], *field.type()));
  }
  return arrow::Status::OK();
}

arrow::Status check_field_names(const arrow::Schema& schema) {
  arrow::util::InitializeUTF8();
  for (const auto& column : schema.fields()) {
    std::vector<const arrow::Field*> stack{column.get()};
    while (!stack.empty()) {
      const arrow::Field* field = stack.back();
      stack.pop_back();
      if (!arrow::util::ValidateUTF8(field->name())) {
        if (field == column.get()) {
          return malformed("column " + quoted_column(field->name()) +
                           " has a name that is not UTF-8, which Arrow requires of names");
        }
        return malformed("column " + quoted_column(column->name()) + " has a nested field " +
                         quoted_column(field->name()) +
                         " whose name is not UTF-8, which Arrow requires of names");
      }
      const arrow::DataType* type = &common::storage_type_of(*field->type());
      while (type->id() == arrow::Type::DICTIONARY) {
        type = &common::storage_type_of(
            *static_cast<const arrow::DictionaryType&>(*type).value_type());
      }
      // A time zone is a text results copy too (into cells_changed, beside the value).
      if (type->id() == arrow::Type::TIMESTAMP &&
          !arrow::util::ValidateUTF8(static_cast<const arrow::TimestampType&>(*type).timezone())) {
        return malformed("column " + quoted_column(column->name()) +
                         (field == column.get()
                              ? std::string()
                              : " has a nested field " + quoted_column(field->name()) + " that") +
                         " has a time zone that is not UTF-8, which Arrow requires of time zones");
      }
      for (const auto& child : type->fields()) stack.push_back(child.get());
    }
  }
  return arrow::Status::OK();
}

bool is_malformed_input(const arrow::Status& status) noexcept {
  const auto& detail = status.detail();
  return detail != nullptr && std::strcmp(detail->type_id(), MalformedInput::kTypeId) == 0;
}

}  // namespace telva_arrow::c_data
