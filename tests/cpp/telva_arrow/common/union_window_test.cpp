// A column holding a union cut to its window: the rows read as the window's rows, every node on
// the way to a union starts at offset 0 and holds no child row before the first or after the last
// its rows reach, and nothing outside the window is read.
#include "telva_arrow/common/union_window.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"

namespace telva_arrow::common {
namespace {

using arrow::field;
using arrow::Type;
using varnel_test::arr;

// Without explicit type codes the members get their positions as codes, so [0, "a"] in the JSON
// rows picks "s" and [1, 4] picks "i". Both union layouts share this list, which lets the same
// rows build either.
const arrow::FieldVector& members() {
  static const arrow::FieldVector fields = {field("s", arrow::utf8()), field("i", arrow::int64())};
  return fields;
}

std::shared_ptr<arrow::DataType> dense() {
  return arrow::dense_union(members());
}
std::shared_ptr<arrow::DataType> sparse() {
  return arrow::sparse_union(members());
}

// Eleven rows, six picking "s" and five picking "i", with one null in each member. In the dense
// form row 3 is the null "s" at child row 2, so a window's start and a child's start differ.
const char* const kDenseRows =
    R"([[0, "a"], [1, 1], [0, "b"], [0, null], [1, 2], [1, 3], [0, "c"], [1, null], [0, "d"],
        [1, 4], [0, "e"]])";

// The buffer owns its own copy of the values, so a braced temporary may be passed.
std::shared_ptr<arrow::Buffer> bytes_buffer(const std::vector<std::uint8_t>& bytes) {
  return arrow::Buffer::FromVector(bytes);
}

std::shared_ptr<arrow::Buffer> offsets_buffer(const std::vector<std::int32_t>& offsets) {
  return arrow::Buffer::FromVector(offsets);
}

// A dense union whose rows point into its children out of order, some at one child row twice.
std::shared_ptr<arrow::Array> scattered_dense() {
  const auto texts = arr(arrow::utf8(), R"(["t0", "t1", null, "t3", "t4", "t5"])");
  const auto ints = arr(arrow::int64(), "[10, 11, 12, 13]");
  // The rows read t4, 12, t0, t4, 11, t5, 13, t1. Int row 0 and text rows 2 and 3 are never
  // picked. A window on row 3 alone reaches text row 4, so after the cut that child must hold one
  // row and the offset must be 0.
  return arrow::MakeArray(arrow::ArrayData::Make(
      dense(), 8,
      {nullptr, bytes_buffer({0, 1, 0, 0, 1, 0, 1, 0}), offsets_buffer({4, 2, 0, 4, 1, 5, 3, 1})},
      {texts->data(), ints->data()}));
}

std::shared_ptr<arrow::Array> runs_union() {
  const auto values = arr(arrow::utf8(), R"(["x", null, "y", "z"])");
  // Run ends 2, 3, 6 and 7 over x, null, y, z stand for the seven logical rows x, x, null, y, y,
  // y, z.
  const std::shared_ptr<arrow::Array> runs =
      *arrow::RunEndEncodedArray::Make(7, arr(arrow::int32(), "[2, 3, 6, 7]"), values);
  const auto texts = arr(arrow::utf8(), R"(["a", "b", "c", "d", "e", "f"])");
  std::vector<std::uint8_t> codes;
  std::vector<std::int32_t> offsets;
  std::int32_t seen[2] = {0, 0};
  for (int row = 0; row < 12; ++row) {
    // Even rows take the next run row and odd rows the next text. Twelve rows therefore use rows 0
    // to 5 of each child, and logical run row 6, "z", is never reached.
    const int code = row % 2 == 0 && seen[1] < 7 ? 1 : 0;
    codes.push_back(static_cast<std::uint8_t>(code));
    offsets.push_back(seen[code]++);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(
      arrow::dense_union({field("s", arrow::utf8()), field("r", runs->type())}), 12,
      {nullptr, bytes_buffer(codes), offsets_buffer(offsets)}, {texts->data(), runs->data()}));
}

struct Case {
  const char* name;
  std::shared_ptr<arrow::Array> array;
  // Arrow's full validation refuses a dense union whose rows point into a child out of order; the
  // intake's checks take it, as every reader reads it row by row.
  bool ordered = true;
};

std::vector<Case> cases() {
  const auto dense_rows = arr(dense(), kDenseRows);
  const auto sparse_rows = arr(sparse(), kDenseRows);
  // The slice leaves this child with offset 3 and 8 rows. The last case uses it as a member, and
  // its union offsets count from the slice's start, so the highest, 7, is the slice's last row.
  const auto sliced_sparse = sparse_rows->Slice(3);
  // A boolean array's value buffer serves as a validity bitmap in two cases, as both are packed
  // bits with true for a valid row. In the list view, null slot 2 claims rows 9 and 10, which must
  // not count as reached; the valid, non-empty views cover rows 0 to 7 out of order and with
  // overlap.
  return {
      {"dense union", dense_rows},
      {"dense union pointing out of order", scattered_dense(), false},
      {"sparse union", sparse_rows},
      {"dense union of runs", runs_union()},
      {"struct of unions",
       *arrow::StructArray::Make(
           arrow::ArrayVector{dense_rows, sparse_rows,
                              arr(arrow::int8(), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]")},
           arrow::FieldVector{field("d", dense()), field("p", sparse()), field("n", arrow::int8())},
           arr(arrow::boolean(),
               "[true, false, true, true, true, false, true, true, true, false, true]")
               ->data()
               ->buffers[1])},
      {"list of dense unions",
       arr(arrow::list(dense()),
           R"([[[0, "a"], [1, 1]], null, [], [[1, 2]], [[0, "b"], [0, "c"], [1, 3]], [[1, 4]],
               null, [[0, "d"]], [], [[0, "e"], [1, 5]]])")},
      {"large list of sparse unions",
       arr(arrow::large_list(sparse()),
           R"([[[0, "a"]], [], [[1, 1], [0, "b"]], null, [[1, 2], [1, 3], [0, "c"]], [[1, 4]]])")},
      {"fixed-size list of dense unions",
       arr(arrow::fixed_size_list(dense(), 2),
           R"([[[0, "a"], [1, 1]], null, [[0, "b"], [0, "c"]], [[1, 2], [1, 3]], [[0, "d"], [1, 4]]])")},
      {"map to dense unions",
       arr(arrow::map(arrow::utf8(), dense()),
           R"([[["k", [0, "a"]]], [], null, [["k", [1, 1]], ["l", [0, "b"]]], [["m", [1, 2]]]])")},
      {"list view of dense unions",
       arrow::MakeArray(arrow::ArrayData::Make(
           arrow::list_view(dense()), 5,
           {arr(arrow::boolean(), "[true, true, false, true, true]")->data()->buffers[1],
            offsets_buffer({6, 0, 9, 2, 0}), offsets_buffer({2, 3, 2, 0, 1})},
           {dense_rows->data()}, 1))},
      {"extension over a dense union", varnel_test::wrap_in_extension("t", dense_rows)},
      {"dense union of a sliced sparse union",
       arrow::MakeArray(arrow::ArrayData::Make(
           arrow::dense_union({field("p", sparse()), field("i", arrow::int64())}), 6,
           {nullptr, bytes_buffer({0, 1, 0, 0, 1, 0}), offsets_buffer({1, 0, 2, 5, 1, 7})},
           {sliced_sparse->data(), arr(arrow::int64(), "[7, 8]")->data()}))},
  };
}

// Whether row `row` of a node's window is valid (a list view's null slots may point anywhere).
bool valid(const arrow::ArrayData& data, std::int64_t row) {
  // With no bitmap every row is valid. Bits are counted from the start of the buffer, so the
  // node's offset is added to the window row.
  return data.buffers.empty() || data.buffers[0] == nullptr ||
         arrow::bit_util::GetBit(data.buffers[0]->data(), data.offset + row);
}

// Every node on the way to a union starts at offset 0, and each child holds exactly the rows from
// the first its parent's window reaches to the last.
void expect_tight(const arrow::ArrayData& data) {
  // Subtrees without a union are not checked, as they may keep their offset and spare child rows.
  // This also ends the recursion at the bottom of the function.
  if (!holds_union(*data.type)) return;
  // An extension array has the layout of its storage type, so the switch and the casts below work
  // on the storage type.
  const arrow::DataType& storage =
      data.type->id() == Type::EXTENSION
          ? *static_cast<const arrow::ExtensionType&>(*data.type).storage_type()
          : *data.type;
  // Run-end-encoded rows do not map one to one onto child rows, so the offset and length rules
  // here are not applied to them.
  if (storage.id() == Type::RUN_END_ENCODED) return;
  ASSERT_EQ(data.offset, 0) << storage.ToString();
  const std::int64_t n = data.length;
  switch (storage.id()) {
    case Type::DENSE_UNION: {
      const auto& type = static_cast<const arrow::UnionType&>(storage);
      const auto* codes = data.GetValues<std::int8_t>(1);
      const auto* offsets = data.GetValues<std::int32_t>(2);
      for (std::size_t c = 0; c < data.child_data.size(); ++c) {
        const std::int64_t length = data.child_data[c]->length;
        // The starting values mark a member that no row picks: high stays at -1, and the child
        // must then be empty. Otherwise low and high are the first and last child rows reached,
        // both inclusive.
        std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = -1;
        for (std::int64_t row = 0; row < n; ++row) {
          // Type codes need not equal child positions, so the code is translated through child_ids
          // before it is compared with c.
          if (type.child_ids()[static_cast<std::size_t>(codes[row])] != static_cast<int>(c))
            continue;
          low = std::min<std::int64_t>(low, offsets[row]);
          high = std::max<std::int64_t>(high, offsets[row]);
        }
        if (high < 0) {
          EXPECT_EQ(length, 0) << "member " << c << " of " << storage.ToString();
        } else {
          // Together the two checks allow no spare row at either end. Rows in between that nothing
          // picks may remain, as they do in the scattered union.
          EXPECT_EQ(low, 0) << "member " << c << " of " << storage.ToString();
          EXPECT_EQ(high, length - 1) << "member " << c << " of " << storage.ToString();
        }
      }
      break;
    }
    // Row i of these nodes sits at row i of each child, whether or not a union row picks that
    // child or a struct row is null, so the children are exactly as long as the window.
    case Type::SPARSE_UNION:
    case Type::STRUCT:
      for (const auto& child : data.child_data) EXPECT_EQ(child->length, n);
      break;
    // A null slot still takes up its list_size child rows: a window of three rows of size 2 needs
    // six child rows even when one is null.
    case Type::FIXED_SIZE_LIST:
      EXPECT_EQ(data.child_data[0]->length,
                n * static_cast<const arrow::FixedSizeListType&>(storage).list_size());
      break;
    case Type::LIST:
    case Type::MAP: {
      // A list of n rows has n + 1 offsets, and offsets[0] is read even when n is 0. The cut must
      // therefore supply at least one offset for the windows checked here; the test for lists that
      // come without offsets does not call this helper.
      const auto* offsets = data.GetValues<std::int32_t>(1);
      EXPECT_EQ(offsets[0], 0);
      EXPECT_EQ(offsets[n], data.child_data[0]->length);
      break;
    }
    case Type::LARGE_LIST: {
      const auto* offsets = data.GetValues<std::int64_t>(1);
      EXPECT_EQ(offsets[0], 0);
      EXPECT_EQ(offsets[n], data.child_data[0]->length);
      break;
    }
    case Type::LIST_VIEW: {
      const auto* offsets = data.GetValues<std::int32_t>(1);
      const auto* sizes = data.GetValues<std::int32_t>(2);
      // Here high is an exclusive end, so it starts at 0 rather than -1. For the whole list view
      // case low becomes 0 and high 8, which means the last three of the eleven child rows must be
      // gone.
      std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = 0;
      for (std::int64_t row = 0; row < n; ++row) {
        // Null and empty views are skipped because their offsets reach no child row.
        if (!valid(data, row) || sizes[row] == 0) continue;
        low = std::min<std::int64_t>(low, offsets[row]);
        high = std::max<std::int64_t>(high, offsets[row] + sizes[row]);
      }
      // When no view reaches a row, low still holds its huge starting value, so 0 stands in for it
      // and the child must be empty.
      EXPECT_EQ(high == 0 ? 0 : low, 0);
      EXPECT_EQ(high, data.child_data[0]->length);
      break;
    }
    default:
      // A node that holds a union but has no rule above fails here, so adding a case with a new
      // container type means adding its rule too.
      FAIL() << "unexpected node " << storage.ToString();
  }
  for (const auto& child : data.child_data) expect_tight(*child);
}

TEST(UnionWindow, EveryWindowKeepsItsRowsAndOnlyWhatTheyReach) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto validate = [&](const arrow::Array& array) {
      return c.ordered ? array.ValidateFull() : array.Validate();
    };
    ASSERT_TRUE(validate(*c.array).ok()) << validate(*c.array).ToString();
    ASSERT_TRUE(holds_union(*c.array->type()));
    const std::int64_t rows = c.array->length();
    // The windows are the whole column, both ends trimmed, one middle row, the last row, an empty
    // one and the tail from row 5. A case needs at least five rows, or rows - 5 turns negative;
    // with exactly five the tail is empty.
    for (const auto& [offset, length] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, rows}, {1, rows - 2}, {3, 1}, {rows - 1, 1}, {2, 0}, {5, rows - 5}}) {
      SCOPED_TRACE("rows " + std::to_string(offset) + " to " + std::to_string(offset + length));
      // Slicing changes the offset and length of the top node alone and leaves the children whole,
      // so the trimming that expect_tight looks for has to come from union_window.
      const auto window = c.array->Slice(offset, length);
      auto cut = union_window(window->data());
      ASSERT_TRUE(cut.ok()) << cut.status().ToString();
      const auto out = arrow::MakeArray(*cut);
      ASSERT_TRUE(validate(*out).ok()) << validate(*out).ToString();
      ASSERT_TRUE(out->type()->Equals(*c.array->type()));
      // Equals compares logical rows and ignores offsets and spare child rows, so it proves the
      // content while expect_tight proves the layout.
      EXPECT_TRUE(out->Equals(*window)) << out->ToString() << "\nexpected\n" << window->ToString();
      expect_tight(**cut);
    }
  }
}

TEST(UnionWindow, AColumnWithoutAUnionIsLeftAsItIs) {
  const std::shared_ptr<arrow::Array> runs = *arrow::RunEndEncodedArray::Make(
      3, arr(arrow::int32(), "[1, 3]"), arr(arrow::utf8(), R"(["a", "b"])"));
  for (const auto& array : arrow::ArrayVector{
           arr(arrow::list(arrow::int64()), "[[1], null, [2, 3]]"),
           arr(arrow::struct_({field("a", arrow::utf8())}), R"([{"a": "x"}, null])"), runs}) {
    const auto window = array->Slice(1);
    EXPECT_FALSE(holds_union(*array->type()));
    auto cut = union_window(window->data());
    ASSERT_TRUE(cut.ok());
    // Comparing pointers shows that the very same ArrayData comes back, with its offset of 1,
    // rather than an equal copy.
    EXPECT_EQ(cut->get(), window->data().get());
  }
}

TEST(UnionWindow, NodesWithoutRowsReadNoOffsets) {
  // A producer may hand over a list without rows with no offsets (no buffer, or one of no bytes),
  // here as the member of a dense union that no row of the window picks.
  const auto empty_list = [](std::shared_ptr<arrow::Buffer> offsets) {
    return arrow::ArrayData::Make(arrow::list(dense()), 0, {nullptr, std::move(offsets)},
                                  {arr(dense(), "[]")->data()}, 0);
  };
  const auto no_members = arrow::dense_union(arrow::FieldVector{});
  // The four inputs are a list with no offsets buffer, a list with an empty one, a union with no
  // members, and a two-row union whose rows both pick "i", leaving its list member unread.
  for (const auto& data :
       {empty_list(nullptr), empty_list(arrow::Buffer::FromString("")),
        arrow::ArrayData::Make(no_members, 0, {nullptr, bytes_buffer({}), offsets_buffer({})}, {},
                               0),
        arrow::ArrayData::Make(
            arrow::dense_union({field("l", arrow::list(dense())), field("i", arrow::int64())}), 2,
            {nullptr, bytes_buffer({1, 1}), offsets_buffer({0, 1})},
            {empty_list(nullptr), arr(arrow::int64(), "[4, 5]")->data()})}) {
    SCOPED_TRACE(data->type->ToString());
    ASSERT_TRUE(arrow::MakeArray(data)->ValidateFull().ok())
        << arrow::MakeArray(data)->ValidateFull().ToString();
    auto cut = union_window(data);
    ASSERT_TRUE(cut.ok()) << cut.status().ToString();
    const auto out = arrow::MakeArray(*cut);
    ASSERT_TRUE(out->ValidateFull().ok()) << out->ValidateFull().ToString();
    EXPECT_TRUE(out->Equals(*arrow::MakeArray(data)));
  }
}

TEST(UnionWindow, ReadsNothingOutsideTheWindowAndRefusesRowsNamingNoMember) {
  // Type ids before the window hold no type code, as uninitialised memory may.
  const auto texts = arr(arrow::utf8(), R"(["a", "b"])");
  const auto ints = arr(arrow::int64(), "[1]");
  // The first two entries of codes and offsets lie before the window: the array offset is 2 and
  // the length is two less than the number of codes.
  const auto make = [&](std::vector<std::uint8_t> codes, std::vector<std::int32_t> offsets) {
    const auto rows = static_cast<std::int64_t>(codes.size());
    return arrow::ArrayData::Make(dense(), rows - 2,
                                  {nullptr, bytes_buffer(codes), offsets_buffer(offsets)},
                                  {texts->data(), ints->data()}, 0, 2);
  };
  // Codes 99 and 77 and offsets -5 and 1000 sit outside the window. Its own rows are codes 0, 1, 0
  // at child rows 0, 0, 1, which read "a", 1, "b".
  const auto data = make({99, 77, 0, 1, 0}, {-5, 1000, 0, 0, 1});
  ASSERT_TRUE(arrow::MakeArray(data)->ValidateFull().ok());
  auto cut = union_window(data);
  ASSERT_TRUE(cut.ok()) << cut.status().ToString();
  EXPECT_TRUE(arrow::MakeArray(*cut)->Equals(*arr(dense(), R"([[0, "a"], [1, 1], [0, "b"]])")));

  // Rows that name no member, or point past theirs, are refused rather than read.
  EXPECT_FALSE(union_window(make({0, 0, 0, 5, 0}, {0, 0, 0, 0, 1})).ok());
  // Window row 1 picks "i" at child row 1, but ints has a single row, so the offset is one past
  // the end.
  EXPECT_FALSE(union_window(make({0, 0, 0, 1, 0}, {0, 0, 0, 1, 1})).ok());
}

}  // namespace
}  // namespace telva_arrow::common
