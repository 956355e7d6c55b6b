/*
 * Adds up how many bytes of an array's buffers its rows reach, nested children included. The walk
 * keeps a stack of windows: each one popped adds the bytes of its own buffers and pushes the
 * windows its slots reach in the children, until the stack is empty. Offsets and type ids are read
 * without bounds checks, so the data must have passed the intake's checks first. Nothing remembers
 * which buffers were seen, so a buffer reached through two children is counted twice.
 */
#include "telva_arrow/intake/referenced_bytes.hpp"

#include <arrow/array/data.h>
#include <arrow/type.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "telva_arrow/common/storage_type.hpp"

namespace telva_arrow::intake {
namespace {

// The slots [begin, end) of one array, counted in its buffers, its own offset included.
struct Window {
  const arrow::ArrayData* data;
  std::int64_t begin;
  std::int64_t end;
};

// Windows count slots from the start of the buffers, so an array with offset 4 and length 10
// becomes [4, 14).
Window whole(const arrow::ArrayData& data) {
  return {&data, data.offset, data.offset + data.length};
}

bool has_buffer(const arrow::ArrayData& data, std::size_t index) {
  return index < data.buffers.size() && data.buffers[index] != nullptr;
}

// The bytes of a bitmap that hold the bits [begin, end), as Arrow's measure counts them.
std::int64_t bitmap_bytes(std::int64_t begin, std::int64_t end) {
  // Rounds the end up and the start down to whole bytes: bits [5, 12) give 19 / 8 - 5 / 8 = 2
  // bytes.
  return (end + 7) / 8 - begin / 8;
}

// Leaves out the array's own offset, as window bounds already include it; `runs` adds the offset
// of the run ends itself. The buffer must be present.
template <typename T>
const T* values_of(const arrow::ArrayData& data, std::size_t index) {
  return reinterpret_cast<const T*>(data.buffers[index]->data());
}

class Walk {
 public:
  // The explicit stack keeps deep nesting off the call stack. The total carries over from one run
  // to the next, so each measure needs a fresh walk.
  std::uint64_t run(const arrow::ArrayData& data) {
    stack_.push_back(whole(data));
    while (!stack_.empty()) {
      const Window top = stack_.back();
      stack_.pop_back();
      visit(top);
    }
    return total_;
  }

 private:
  void add(std::int64_t bytes) {
    // A negative count would wrap to a huge unsigned one, so it is taken as 0.
    total_ += static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
  }

  void visit(const Window& w) {
    using arrow::Type;
    const arrow::ArrayData& data = *w.data;
    const std::int64_t slots = w.end - w.begin;
    const arrow::DataType& type = common::storage_type_of(*data.type);
    // Null arrays, unions and run-end encoded arrays have no validity bitmap in Arrow's layout.
    if (type.id() != Type::NA && type.id() != Type::SPARSE_UNION &&
        type.id() != Type::DENSE_UNION && type.id() != Type::RUN_END_ENCODED &&
        has_buffer(data, 0)) {
      add(bitmap_bytes(w.begin, w.end));
    }
    switch (type.id()) {
      case Type::NA:
        return;
      case Type::BOOL:
        if (has_buffer(data, 1)) add(bitmap_bytes(w.begin, w.end));
        return;
      case Type::STRING:
      case Type::BINARY:
        return binary<std::int32_t>(w);
      case Type::LARGE_STRING:
      case Type::LARGE_BINARY:
        return binary<std::int64_t>(w);
      case Type::STRING_VIEW:
      case Type::BINARY_VIEW:
        add(slots * static_cast<std::int64_t>(sizeof(arrow::BinaryViewType::c_type)));
        // A view may point anywhere in the data buffers, which follow validity and views from
        // index 2 on, so they count whole however small the window is.
        for (std::size_t i = 2; i < data.buffers.size(); ++i) {
          if (data.buffers[i] != nullptr) add(data.buffers[i]->size());
        }
        return;
      case Type::LIST:
      case Type::MAP:
        return list<std::int32_t>(w);
      case Type::LARGE_LIST:
        return list<std::int64_t>(w);
      case Type::LIST_VIEW:
        // One offset and one size a slot. Lists may lie in any order and overlap, so the first and
        // last offsets do not bound what is reached and the child counts whole.
        add(2 * slots * static_cast<std::int64_t>(sizeof(std::int32_t)));
        stack_.push_back(whole(*data.child_data[0]));
        return;
      case Type::LARGE_LIST_VIEW:
        add(2 * slots * static_cast<std::int64_t>(sizeof(std::int64_t)));
        stack_.push_back(whole(*data.child_data[0]));
        return;
      case Type::FIXED_SIZE_LIST: {
        const std::int64_t size = static_cast<const arrow::FixedSizeListType&>(type).list_size();
        // With lists of 3, slots [2, 4) reach child slots [6, 12); `push_child` then adds the
        // child's own offset.
        push_child(data, 0, w.begin * size, w.end * size);
        return;
      }
      case Type::STRUCT:
        // Arrow does not apply a struct's offset to its children's data, so the window, which
        // includes that offset, carries over unchanged.
        for (std::size_t i = 0; i < data.child_data.size(); ++i)
          push_child(data, i, w.begin, w.end);
        return;
      case Type::SPARSE_UNION:
        add(slots);
        for (std::size_t i = 0; i < data.child_data.size(); ++i)
          push_child(data, i, w.begin, w.end);
        return;
      case Type::DENSE_UNION:
        return dense_union(w, static_cast<const arrow::UnionType&>(type));
      case Type::RUN_END_ENCODED:
        return run_end_encoded(w);
      case Type::DICTIONARY: {
        const auto& index = static_cast<const arrow::FixedWidthType&>(
            *static_cast<const arrow::DictionaryType&>(type).index_type());
        add(slots * index.byte_width());
        if (data.dictionary != nullptr) stack_.push_back(whole(*data.dictionary));
        return;
      }
      default:
        if (const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(&type)) {
          add(slots * fixed->bit_width() / 8);
        }
        return;
    }
  }

  void push_child(const arrow::ArrayData& data, std::size_t index, std::int64_t begin,
                  std::int64_t end) {
    const arrow::ArrayData& child = *data.child_data[index];
    stack_.push_back({&child, child.offset + begin, child.offset + end});
  }

  template <typename Offset>
  void binary(const Window& w) {
    const arrow::ArrayData& data = *w.data;
    if (!has_buffer(data, 1)) return;
    // One offset a slot, as Arrow's measure counts them.
    add((w.end - w.begin) * static_cast<std::int64_t>(sizeof(Offset)));
    const Offset* offsets = values_of<Offset>(data, 1);
    // `offsets[w.end]` is where the last slot's data ends: with 32-bit offsets 0, 3, 7 and window
    // [1, 2), 4 bytes of offsets and 7 - 3 = 4 of data are counted.
    add(static_cast<std::int64_t>(offsets[w.end]) - static_cast<std::int64_t>(offsets[w.begin]));
  }

  template <typename Offset>
  void list(const Window& w) {
    const arrow::ArrayData& data = *w.data;
    if (!has_buffer(data, 1)) return;
    add((w.end - w.begin) * static_cast<std::int64_t>(sizeof(Offset)));
    const Offset* offsets = values_of<Offset>(data, 1);
    push_child(data, 0, offsets[w.begin], offsets[w.end]);
  }

  void dense_union(const Window& w, const arrow::UnionType& type) {
    const arrow::ArrayData& data = *w.data;
    const std::int64_t slots = w.end - w.begin;
    add(slots * static_cast<std::int64_t>(1 + sizeof(std::int32_t)));
    if (slots == 0) return;
    // The range of each child the window's offsets reach.
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
    // A child that no slot names keeps `kNone` as its low end and is not visited.
    std::vector<std::pair<std::int64_t, std::int64_t>> reached(data.child_data.size(), {kNone, 0});
    const auto* codes = values_of<std::int8_t>(data, 1);
    const auto* offsets = values_of<std::int32_t>(data, 2);
    const auto& child_ids = type.child_ids();
    for (std::int64_t i = w.begin; i < w.end; ++i) {
      // Type ids need not be child positions, so `child_ids` maps one to the other. Offsets 4 and
      // 7 into one child give the range [4, 8), with the slots between them counted too.
      auto& [low, high] =
          reached[static_cast<std::size_t>(child_ids[static_cast<std::size_t>(codes[i])])];
      low = std::min<std::int64_t>(low, offsets[i]);
      high = std::max<std::int64_t>(high, offsets[i] + 1);
    }
    for (std::size_t i = 0; i < reached.size(); ++i) {
      if (reached[i].first != kNone) push_child(data, i, reached[i].first, reached[i].second);
    }
  }

  void run_end_encoded(const Window& w) {
    const arrow::ArrayData& data = *w.data;
    const arrow::ArrayData& ends = *data.child_data[0];
    // The search for the last run looks up slot `w.end - 1`, which an empty window does not have.
    if (w.begin == w.end || ends.length == 0) return;
    switch (ends.type->id()) {
      case arrow::Type::INT16:
        return runs<std::int16_t>(w, ends);
      case arrow::Type::INT32:
        return runs<std::int32_t>(w, ends);
      default:
        return runs<std::int64_t>(w, ends);
    }
  }

  // The runs that hold the window's slots, found as readers find them: by a binary search over
  // the run ends, which the checks read whole.
  template <typename End>
  void runs(const Window& w, const arrow::ArrayData& ends) {
    const End* run_ends = values_of<End>(ends, 1) + ends.offset;
    const End* last = run_ends + ends.length;
    // Run ends are exclusive and count slots from before the array's offset, as the window does.
    // With ends 3, 5, 9 and window [3, 6), the first end above 3 is run 1 and the first above 5 is
    // run 2, so runs [1, 3) are counted.
    const std::int64_t first_run = std::upper_bound(run_ends, last, w.begin,
                                                    [](std::int64_t slot, End end) {
                                                      return slot < static_cast<std::int64_t>(end);
                                                    }) -
                                   run_ends;
    // The `+ 1` makes the bound exclusive, and `min` holds it to the number of runs when no run
    // end lies past the window's last slot.
    const std::int64_t end_run = std::min<std::int64_t>(
        std::upper_bound(
            run_ends, last, w.end - 1,
            [](std::int64_t slot, End end) { return slot < static_cast<std::int64_t>(end); }) -
            run_ends + 1,
        ends.length);
    if (first_run >= end_run) return;
    add((end_run - first_run) * static_cast<std::int64_t>(sizeof(End)));
    // The values child has one slot a run, so its window is in runs.
    push_child(*w.data, 1, first_run, end_run);
  }

  std::vector<Window> stack_;
  std::uint64_t total_ = 0;
};

}  // namespace

std::uint64_t referenced_bytes(const arrow::ArrayData& data) {
  return Walk().run(data);
}

}  // namespace telva_arrow::intake
