#include "telva_arrow/c_data/batch_check.hpp"

#include <arrow/array/data.h>
#include <arrow/array/validate.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "telva_arrow/c_data/message_text.hpp"
#include "telva_arrow/common/storage_type.hpp"
#include "telva_arrow/common/type_display.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::c_data {

namespace {

// A window of slots of one array: [begin, end) counted in its buffers, its own offset included.
struct Window {
  const arrow::ArrayData* data;
  std::int64_t begin;
  std::int64_t end;
  std::int64_t depth;  // 0 for the column itself
};

Window whole(const arrow::ArrayData& data, std::int64_t depth) {
  return {&data, data.offset, data.offset + data.length, depth};
}

bool valid_at(const arrow::ArrayData& data, std::int64_t slot) {
  const auto& validity = data.buffers.empty() ? nullptr : data.buffers[0];
  return validity == nullptr || arrow::bit_util::GetBit(validity->data(), slot);
}

std::int64_t buffer_size(const arrow::ArrayData& data, std::size_t index) {
  if (index >= data.buffers.size() || data.buffers[index] == nullptr) return 0;
  return data.buffers[index]->size();
}

template <typename T>
const T* values_of(const arrow::ArrayData& data, std::size_t index) {
  return reinterpret_cast<const T*>(data.buffers[index]->data());
}

// The row checks look at every offset, index and text byte of an input once, so each keeps its
// common case to a loop of fixed length without an early exit, which the compiler turns into
// vector code; only a block that holds a suspect value is looked at again one slot at a time, by
// the same test that names the slot.
constexpr std::int64_t kBlock = 256;

// The first i in [from, to] with offsets[i] < offsets[i - 1], or -1 when they never go back.
template <typename Offset>
std::int64_t first_step_back(const Offset* offsets, std::int64_t from, std::int64_t to) {
  std::int64_t i = from;
  for (; i + kBlock - 1 <= to; i += kBlock) {
    unsigned back = 0;
    for (std::int64_t k = 0; k < kBlock; ++k) back |= offsets[i + k] < offsets[i + k - 1] ? 1U : 0U;
    if (back != 0) break;
  }
  for (; i <= to; ++i) {
    if (offsets[i] < offsets[i - 1]) return i;
  }
  return -1;
}

// The length of the ASCII prefix of [data, data + size): ASCII bytes are whole characters that no
// continuation byte follows, so text is valid UTF-8 exactly when what follows its ASCII prefix is.
std::int64_t ascii_prefix(const std::uint8_t* data, std::int64_t size) {
  std::int64_t i = 0;
#if defined(__SSE2__)
  // 64 bytes a step: four 16-byte loads, one test of their high bits.
  for (; i + 64 <= size; i += 64) {
    const auto* at = reinterpret_cast<const __m128i*>(data + i);
    const __m128i high =
        _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                     _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
    if (_mm_movemask_epi8(high) != 0) break;
  }
#endif
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < size && data[i] < 0x80) ++i;
  return i;
}

// Checks the windows of one column, and of everything they reach, with an explicit stack.
class RowsCheck {
 public:
  // `values`: whether values are judged too (the UTF-8 of text, a view's prefix against its
  // data), which reading them safely does not rely on.
  explicit RowsCheck(std::string_view column, bool values = true)
      : column_(column), values_(values) {
    arrow::util::InitializeUTF8();
  }

  TableStatus run(Window window) {
    stack_.push_back(window);
    while (!stack_.empty()) {
      const Window top = stack_.back();
      stack_.pop_back();
      TELVA_RETURN_NOT_OK(check(top));
    }
    return {};
  }

 private:
  template <typename... Args>
  telva_base::Failure<TableDiffError> fail(const Window& w, Args&&... args) const {
    std::string where = w.depth == 0 ? "its " + common::type_display(*w.data->type) + " array"
                                     : "the " + common::type_display(*w.data->type) + " array " +
                                           std::to_string(w.depth) +
                                           (w.depth == 1 ? " level down" : " levels down");
    return telva_base::fail(TableDiffError::read(text_of("column ", quoted_column(column_),
                                                         " is not valid Arrow data: ", where, " ",
                                                         std::forward<Args>(args)...)));
  }

  void push_child(const Window& w, std::size_t index, std::int64_t begin, std::int64_t end) {
    const arrow::ArrayData& child = *w.data->child_data[index];
    stack_.push_back({&child, child.offset + begin, child.offset + end, w.depth + 1});
  }

  TableStatus check(const Window& w) {
    using arrow::Type;
    const arrow::ArrayData& data = *w.data;
    switch (common::storage_type_of(*data.type).id()) {
      case Type::STRING:
        return check_binary<std::int32_t>(w, values_);
      case Type::BINARY:
        return check_binary<std::int32_t>(w, false);
      case Type::LARGE_STRING:
        return check_binary<std::int64_t>(w, values_);
      case Type::LARGE_BINARY:
        return check_binary<std::int64_t>(w, false);
      case Type::STRING_VIEW:
        return check_views(w, values_);
      case Type::BINARY_VIEW:
        return check_views(w, false);
      case Type::LIST:
        return check_list<std::int32_t>(w);
      case Type::LARGE_LIST:
        return check_list<std::int64_t>(w);
      case Type::MAP:
        TELVA_RETURN_NOT_OK(check_map_entries(w));
        return check_list<std::int32_t>(w);
      case Type::LIST_VIEW:
        return check_list_view<std::int32_t>(w);
      case Type::LARGE_LIST_VIEW:
        return check_list_view<std::int64_t>(w);
      case Type::FIXED_SIZE_LIST:
        return check_fixed_size_list(w);
      case Type::STRUCT:
        for (std::size_t i = 0; i < data.child_data.size(); ++i) {
          if (data.child_data[i]->length < w.end) {
            return fail(w, "has a child ", i, " shorter (", data.child_data[i]->length,
                        ") than its slots (", w.end, ")");
          }
          push_child(w, i, w.begin, w.end);
        }
        return {};
      case Type::SPARSE_UNION:
      case Type::DENSE_UNION:
        return check_union(w);
      case Type::RUN_END_ENCODED:
        return check_run_ends(w);
      case Type::DICTIONARY:
        return check_indices(w);
      default:
        // Fixed-width values: the layout step checked their buffers, and any bits they hold
        // are a value the encoding and the renderer accept.
        return {};
    }
  }

  // Offsets [begin, end] of buffer 1 lie within [0, limit] and never go back. An array without
  // an offsets buffer is empty and reaches nothing. The single offset of an empty window still
  // counts: the IPC writer slices the values at it.
  template <typename Offset>
  TableStatus check_offsets(const Window& w, std::int64_t limit, const char* what) {
    const arrow::ArrayData& data = *w.data;
    if (buffer_size(data, 1) == 0) {
      if (data.length == 0) return {};
      return fail(w, "has no offsets");
    }
    if (buffer_size(data, 1) < (w.end + 1) * static_cast<std::int64_t>(sizeof(Offset))) {
      return fail(w, "has an offsets buffer too small for its slots");
    }
    const Offset* offsets = values_of<Offset>(data, 1);
    if (offsets[w.begin] < 0 || offsets[w.begin] > limit) {
      return fail(w, "has an offset (", offsets[w.begin], ") outside its ", what, " (", limit, ")");
    }
    if (const std::int64_t i = first_step_back(offsets, w.begin + 1, w.end); i >= 0) {
      return fail(w, "has offsets that go back (", offsets[i - 1], " then ", offsets[i], ")");
    }
    if (offsets[w.end] > limit) {
      return fail(w, "has an offset (", offsets[w.end], ") past its ", what, " (", limit, ")");
    }
    return {};
  }

  template <typename Offset>
  TableStatus check_binary(const Window& w, bool utf8) {
    const arrow::ArrayData& data = *w.data;
    const std::int64_t bytes = buffer_size(data, 2);
    TELVA_RETURN_NOT_OK(check_offsets<Offset>(w, bytes, "data bytes"));
    if (!utf8 || w.begin == w.end) return {};
    const Offset* offsets = values_of<Offset>(data, 1);
    const std::uint8_t* chars = bytes == 0 ? nullptr : data.buffers[2]->data();
    const std::int64_t first = offsets[w.begin];
    const std::int64_t last = offsets[w.end];
    if (first == last) return {};
    // One pass over all the window's characters, and a look at the first byte of each value:
    // valid text split only between characters is valid text in every value. Values that start
    // inside the ASCII prefix start on a character, so only the ones after it are looked at.
    const std::int64_t ascii_end = first + ascii_prefix(chars + first, last - first);
    if (ascii_end == last) return {};
    bool whole_is_valid = arrow::util::ValidateUTF8(chars + ascii_end, last - ascii_end);
    const std::int64_t after_ascii =
        std::lower_bound(offsets + w.begin + 1, offsets + w.end, ascii_end) - offsets;
    for (std::int64_t i = after_ascii; whole_is_valid && i < w.end; ++i) {
      if (offsets[i] < last && (chars[offsets[i]] & 0xC0) == 0x80) whole_is_valid = false;
    }
    if (whole_is_valid) return {};
    // Null slots may hold anything: only the values are text.
    for (std::int64_t i = w.begin; i < w.end; ++i) {
      if (valid_at(data, i) && offsets[i + 1] > offsets[i] &&
          !arrow::util::ValidateUTF8(chars + offsets[i], offsets[i + 1] - offsets[i])) {
        return fail(w, "holds a value that is not UTF-8 at slot ", i);
      }
    }
    return {};
  }

  TableStatus check_views(const Window& w, bool utf8) {
    const arrow::ArrayData& data = *w.data;
    if (w.begin == w.end) return {};
    const auto* views = values_of<arrow::BinaryViewType::c_type>(data, 1);
    const std::int64_t data_buffers = static_cast<std::int64_t>(data.buffers.size()) - 2;
    for (std::int64_t i = w.begin; i < w.end; ++i) {
      if (!valid_at(data, i)) continue;
      const auto& view = views[i];
      const std::int32_t size = view.size();
      if (size < 0) return fail(w, "has a view of negative size (", size, ") at slot ", i);
      const std::uint8_t* chars = view.inlined.data.data();
      if (!view.is_inline()) {
        const std::int32_t index = view.ref.buffer_index;
        const std::int32_t offset = view.ref.offset;
        if (index < 0 || index >= data_buffers) {
          return fail(w, "has a view of a data buffer it lacks (", index, ") at slot ", i);
        }
        const std::int64_t bytes = buffer_size(data, static_cast<std::size_t>(index) + 2);
        if (offset < 0 || static_cast<std::int64_t>(offset) + size > bytes) {
          return fail(w, "has a view past its data buffer (offset ", offset, ", size ", size,
                      ", buffer ", bytes, " bytes) at slot ", i);
        }
        chars = data.buffers[static_cast<std::size_t>(index) + 2]->data() + offset;
        if (values_ && std::memcmp(view.ref.prefix.data(), chars, view.ref.prefix.size()) != 0) {
          return fail(w, "has a view whose prefix differs from its data at slot ", i);
        }
      }
      if (utf8 && !arrow::util::ValidateUTF8(chars, size)) {
        return fail(w, "holds a value that is not UTF-8 at slot ", i);
      }
    }
    return {};
  }

  template <typename Offset>
  TableStatus check_list(const Window& w) {
    const arrow::ArrayData& data = *w.data;
    const arrow::ArrayData& values = *data.child_data[0];
    TELVA_RETURN_NOT_OK(check_offsets<Offset>(w, values.length, "values"));
    if (buffer_size(data, 1) == 0) return {};
    const Offset* offsets = values_of<Offset>(data, 1);
    push_child(w, 0, offsets[w.begin], offsets[w.end]);
    return {};
  }

  // A map's entries and keys hold no null anywhere: Arrow's map array stops the process on one.
  TableStatus check_map_entries(const Window& w) {
    const arrow::ArrayData& entries = *w.data->child_data[0];
    if (entries.GetNullCount() != 0) return fail(w, "has null entries");
    if (!entries.child_data.empty() && entries.child_data[0]->GetNullCount() != 0) {
      return fail(w, "has null keys");
    }
    return {};
  }

  template <typename Offset>
  TableStatus check_list_view(const Window& w) {
    const arrow::ArrayData& data = *w.data;
    const arrow::ArrayData& values = *data.child_data[0];
    if (w.begin < w.end) {
      const Offset* offsets = values_of<Offset>(data, 1);
      const Offset* sizes = values_of<Offset>(data, 2);
      for (std::int64_t i = w.begin; i < w.end; ++i) {
        if (sizes[i] < 0) return fail(w, "has a negative size (", sizes[i], ") at slot ", i);
        // An empty view's offset still counts: readers slice the values at it.
        if (offsets[i] < 0 || offsets[i] > values.length - sizes[i]) {
          return fail(w, "has a view past its values (offset ", offsets[i], ", size ", sizes[i],
                      ", values ", values.length, ") at slot ", i);
        }
      }
    }
    // Views may reach any value, and the IPC writer writes them all.
    stack_.push_back(whole(values, w.depth + 1));
    return {};
  }

  TableStatus check_fixed_size_list(const Window& w) {
    const arrow::ArrayData& data = *w.data;
    const std::int64_t size =
        static_cast<const arrow::FixedSizeListType&>(common::storage_type_of(*data.type))
            .list_size();
    const arrow::ArrayData& values = *data.child_data[0];
    if (size > 0 && w.end > values.length / size) {
      return fail(w, "reaches past its values (", w.end, " lists of ", size, " from ",
                  values.length, " values)");
    }
    push_child(w, 0, w.begin * size, w.end * size);
    return {};
  }

  TableStatus check_union(const Window& w) {
    const arrow::ArrayData& data = *w.data;
    const auto& type = static_cast<const arrow::UnionType&>(common::storage_type_of(*data.type));
    const bool dense = type.id() == arrow::Type::DENSE_UNION;
    const auto& child_ids = type.child_ids();
    if (w.begin < w.end) {
      const auto* codes = values_of<std::int8_t>(data, 1);
      const std::int32_t* offsets = dense ? values_of<std::int32_t>(data, 2) : nullptr;
      for (std::int64_t i = w.begin; i < w.end; ++i) {
        const std::int8_t code = codes[i];
        if (code < 0 ||
            child_ids[static_cast<std::size_t>(code)] == arrow::UnionType::kInvalidChildId) {
          return fail(w, "has an unknown type id (", static_cast<int>(code), ") at slot ", i);
        }
        if (dense) {
          const auto child = static_cast<std::size_t>(child_ids[static_cast<std::size_t>(code)]);
          if (offsets[i] < 0 || offsets[i] >= data.child_data[child]->length) {
            return fail(w, "has an offset (", offsets[i], ") outside its child ", child, " (",
                        data.child_data[child]->length, ") at slot ", i);
          }
        }
      }
    }
    for (std::size_t i = 0; i < data.child_data.size(); ++i) {
      if (dense) {
        stack_.push_back(whole(*data.child_data[i], w.depth + 1));
      } else {
        if (data.child_data[i]->length < w.end) {
          return fail(w, "has a child ", i, " shorter (", data.child_data[i]->length,
                      ") than its slots (", w.end, ")");
        }
        push_child(w, i, w.begin, w.end);
      }
    }
    return {};
  }

  // Run ends are checked whole whatever the window: a reader finds a row's run by a binary search
  // over all of them.
  TableStatus check_run_ends(const Window& w) {
    const arrow::ArrayData& data = *w.data;
    const arrow::ArrayData& ends = *data.child_data[0];
    const arrow::ArrayData& values = *data.child_data[1];
    if (ends.GetNullCount() != 0) return fail(w, "has null run ends");
    if (values.length < ends.length) {
      return fail(w, "has fewer values (", values.length, ") than runs (", ends.length, ")");
    }
    switch (ends.type->id()) {
      case arrow::Type::INT16:
        TELVA_RETURN_NOT_OK(check_run_end_values<std::int16_t>(w, ends));
        break;
      case arrow::Type::INT32:
        TELVA_RETURN_NOT_OK(check_run_end_values<std::int32_t>(w, ends));
        break;
      default:
        TELVA_RETURN_NOT_OK(check_run_end_values<std::int64_t>(w, ends));
        break;
    }
    stack_.push_back(whole(values, w.depth + 1));
    return {};
  }

  template <typename End>
  TableStatus check_run_end_values(const Window& w, const arrow::ArrayData& ends) {
    const std::int64_t logical_end = w.data->offset + w.data->length;
    if (ends.length == 0) {
      if (logical_end == 0) return {};
      return fail(w, "has no runs for its ", logical_end, " slots");
    }
    const End* run_ends = values_of<End>(ends, 1) + ends.offset;
    if (run_ends[0] <= 0) return fail(w, "has a run end that is not positive (", run_ends[0], ")");
    for (std::int64_t i = 1; i < ends.length; ++i) {
      if (run_ends[i] <= run_ends[i - 1]) {
        return fail(w, "has run ends that do not grow (", run_ends[i - 1], " then ", run_ends[i],
                    ")");
      }
    }
    if (run_ends[ends.length - 1] < logical_end) {
      return fail(w, "has runs that end (", run_ends[ends.length - 1], ") before its slots (",
                  logical_end, ")");
    }
    return {};
  }

  TableStatus check_indices(const Window& w) {
    const arrow::ArrayData& data = *w.data;
    if (data.dictionary == nullptr) return fail(w, "has no dictionary");
    const std::int64_t size = data.dictionary->length;
    const auto& type =
        static_cast<const arrow::DictionaryType&>(common::storage_type_of(*data.type));
    switch (type.index_type()->id()) {
      case arrow::Type::INT8:
        return check_index_values<std::int8_t>(w, size);
      case arrow::Type::UINT8:
        return check_index_values<std::uint8_t>(w, size);
      case arrow::Type::INT16:
        return check_index_values<std::int16_t>(w, size);
      case arrow::Type::UINT16:
        return check_index_values<std::uint16_t>(w, size);
      case arrow::Type::INT32:
        return check_index_values<std::int32_t>(w, size);
      case arrow::Type::UINT32:
        return check_index_values<std::uint32_t>(w, size);
      case arrow::Type::INT64:
        return check_index_values<std::int64_t>(w, size);
      default:
        return check_index_values<std::uint64_t>(w, size);
    }
  }

  template <typename Index>
  TableStatus check_index_values(const Window& w, std::int64_t size) {
    if (w.begin == w.end) return {};
    const Index* indices = values_of<Index>(*w.data, 1);
    std::int64_t from = w.begin;
    if (size > 0) {
      // Negative indices read as unsigned lie above the largest index of their type, and so
      // above any index a dictionary can hold.
      using Unsigned = std::make_unsigned_t<Index>;
      const auto largest = static_cast<Unsigned>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(size) - 1,
                                  static_cast<std::uint64_t>(std::numeric_limits<Index>::max())));
      for (; from + kBlock <= w.end; from += kBlock) {
        unsigned outside = 0;
        for (std::int64_t k = 0; k < kBlock; ++k) {
          outside |= static_cast<Unsigned>(indices[from + k]) > largest ? 1U : 0U;
        }
        // A null slot may hold any index: the block is looked at slot by slot.
        if (outside != 0)
          TELVA_RETURN_NOT_OK(check_index_slots(w, indices, from, from + kBlock, size));
      }
    }
    return check_index_slots(w, indices, from, w.end, size);
  }

  template <typename Index>
  TableStatus check_index_slots(const Window& w, const Index* indices, std::int64_t begin,
                                std::int64_t end, std::int64_t size) {
    for (std::int64_t i = begin; i < end; ++i) {
      const Index index = indices[i];
      const bool negative = std::is_signed_v<Index> && index < 0;
      if ((negative || static_cast<std::uint64_t>(index) >= static_cast<std::uint64_t>(size)) &&
          valid_at(*w.data, i)) {
        return fail(w, "has an index (", +index, ") outside its dictionary (", size,
                    " values) at slot ", i);
      }
    }
    return {};
  }

  std::string_view column_;
  bool values_;
  std::vector<Window> stack_;
};

// Every dictionary below `data`, at any depth, dictionaries of dictionaries included.
std::vector<std::pair<const arrow::ArrayData*, std::int64_t>> dictionaries_in(
    const arrow::ArrayData& data) {
  std::vector<std::pair<const arrow::ArrayData*, std::int64_t>> found;
  std::vector<std::pair<const arrow::ArrayData*, std::int64_t>> stack{{&data, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->dictionary != nullptr) {
      found.emplace_back(node->dictionary.get(), depth + 1);
      stack.emplace_back(node->dictionary.get(), depth + 1);
    }
    for (const auto& child : node->child_data) stack.emplace_back(child.get(), depth + 1);
  }
  return found;
}

}  // namespace

TableStatus check_column_layout(const arrow::RecordBatch& batch, int column) {
  const arrow::ArrayData& data = *batch.column_data(column);
  const std::string& name = batch.schema()->field(column)->name();
  if (data.length != batch.num_rows()) {
    return telva_base::fail(
        TableDiffError::read("column " + quoted_column(name) + " is not valid Arrow data: it has " +
                             std::to_string(data.length) + " rows where the batch has " +
                             std::to_string(batch.num_rows())));
  }
  // Arrow's structural validation reads no value beyond the first and last offsets, and judges
  // no value; its full validation, which would, is replaced by the row checks here.
  if (auto valid = arrow::internal::ValidateArray(data); !valid.ok()) {
    return telva_base::fail(TableDiffError::read("column " + quoted_column(name) +
                                                 " is not valid Arrow data: " + valid.message()));
  }
  for (const auto& [dictionary, depth] : dictionaries_in(data)) {
    TELVA_RETURN_NOT_OK(RowsCheck(name).run(whole(*dictionary, depth)));
  }
  return {};
}

TableStatus check_column_rows(const arrow::RecordBatch& batch, int column, std::int64_t begin,
                              std::int64_t end) {
  TELVA_DCHECK(0 <= begin && begin <= end && end <= batch.num_rows(), "row window in the batch");
  const arrow::ArrayData& data = *batch.column_data(column);
  return RowsCheck(batch.schema()->field(column)->name())
      .run({&data, data.offset + begin, data.offset + end, 0});
}

TableStatus recheck_column_rows(const arrow::RecordBatch& batch, int column, std::int64_t begin,
                                std::int64_t end) {
  TELVA_DCHECK(0 <= begin && begin <= end && end <= batch.num_rows(), "row window in the batch");
  const arrow::ArrayData& data = *batch.column_data(column);
  return RowsCheck(batch.schema()->field(column)->name(), false)
      .run({&data, data.offset + begin, data.offset + end, 0});
}

std::vector<const arrow::ArrayData*> column_dictionaries(const arrow::RecordBatch& batch,
                                                         int column) {
  std::vector<const arrow::ArrayData*> out;
  for (const auto& [dictionary, depth] : dictionaries_in(*batch.column_data(column))) {
    out.push_back(dictionary);
  }
  return out;
}

TableStatus recheck_dictionary(const arrow::RecordBatch& batch, int column,
                               const arrow::ArrayData& dictionary) {
  for (const auto& [found, depth] : dictionaries_in(*batch.column_data(column))) {
    if (found == &dictionary) {
      return RowsCheck(batch.schema()->field(column)->name(), false).run(whole(*found, depth));
    }
  }
  return {};
}

TableStatus check_batch_layout(const arrow::RecordBatch& batch) {
  for (int i = 0; i < batch.num_columns(); ++i) TELVA_RETURN_NOT_OK(check_column_layout(batch, i));
  return {};
}

TableStatus check_batch_rows(const arrow::RecordBatch& batch, std::int64_t begin,
                             std::int64_t end) {
  for (int i = 0; i < batch.num_columns(); ++i) {
    TELVA_RETURN_NOT_OK(check_column_rows(batch, i, begin, end));
  }
  return {};
}

}  // namespace telva_arrow::c_data
