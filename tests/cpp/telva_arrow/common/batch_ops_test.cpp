// Concatenation of batch lists, the unsharing of small views of large buffers, and copies out of
// memory a result must not keep.
#include "telva_arrow/common/batch_ops.hpp"

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/compute/cast.h>
#include <arrow/extension_type.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/common/storage_type.hpp"
#include "telva_base/check.hpp"

namespace {

using telva_arrow::common::concat_or_empty;
using telva_arrow::common::empty_array;
using telva_arrow::common::empty_batch;
using telva_arrow::common::owned_batch;
using telva_arrow::common::unshared;
using telva_arrow::common::unshared_batch;

// The parse is checked with EXPECT because an ASSERT cannot be used in a function that returns a
// value. Dereferencing a failed Result ends the process, so the type and the parser's message have
// to be reported before the return.
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& json) {
  auto result = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(result.ok()) << type->ToString() << ": " << result.status().ToString();
  return *result;
}

// Follows the parent links that slicing leaves behind until it reaches a buffer without one, the
// allocation that is really kept alive. Two buffers share memory when their roots are the same
// object. A null buffer, such as an absent validity bitmap, comes back as null.
std::shared_ptr<arrow::Buffer> root_of(std::shared_ptr<arrow::Buffer> buffer) {
  while (buffer && buffer->parent()) buffer = buffer->parent();
  return buffer;
}

TEST(ConcatOrEmpty, NoBatchesGiveTheEmptyBatchOfTheSchema) {
  // The metadata and the dictionary column are there because both are easy to lose when a batch is
  // built from nothing but a schema.
  const auto schema =
      arrow::schema({arrow::field("a", arrow::int64()),
                     arrow::field("d", arrow::dictionary(arrow::int8(), arrow::utf8()))},
                    arrow::key_value_metadata({"m"}, {"1"}));
  auto batch = concat_or_empty(schema, {});
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  EXPECT_EQ((*batch)->num_rows(), 0);
  // Schema comparison ignores metadata unless asked, so without this flag a dropped "m" entry
  // would go unnoticed.
  EXPECT_TRUE((*batch)->schema()->Equals(*schema, /*check_metadata=*/true));
  ASSERT_EQ((*batch)->num_columns(), 2);
  EXPECT_TRUE((*batch)->column(1)->type()->Equals(*schema->field(1)->type()));
  EXPECT_TRUE((*batch)->ValidateFull().ok());
}

TEST(ConcatOrEmpty, FieldlessSchemaCountsTheRowsOfEveryBatch) {
  const auto schema = arrow::schema({});
  // With no columns there is no array whose length could give the row count, so it has to come
  // from the batches' own num_rows: 3 + 0 + 4 = 7. The zero-row batch in the middle must neither
  // stop the sum nor change it.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {
      arrow::RecordBatch::Make(schema, 3, arrow::ArrayVector{}),
      arrow::RecordBatch::Make(schema, 0, arrow::ArrayVector{}),
      arrow::RecordBatch::Make(schema, 4, arrow::ArrayVector{})};
  auto batch = concat_or_empty(schema, batches);
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  EXPECT_EQ((*batch)->num_rows(), 7);
  EXPECT_EQ((*batch)->num_columns(), 0);
}

TEST(ConcatOrEmpty, KeepsRowOrderAcrossBatchesWithDifferentDictionaries) {
  const auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
  const auto schema =
      arrow::schema({arrow::field("n", arrow::int64()), arrow::field("d", dict_type)});
  // Builds a two-column batch from JSON text. The row count is taken from the "n" column, so the
  // indices text must list as many entries as the ns text.
  const auto make = [&](const std::string& ns, const std::string& indices,
                        const std::string& values) {
    auto d = *arrow::DictionaryArray::FromArrays(dict_type, json_array(arrow::int32(), indices),
                                                 json_array(arrow::utf8(), values));
    auto n = json_array(arrow::int64(), ns);
    return arrow::RecordBatch::Make(schema, n->length(), {n, d});
  };
  // The same index means a different word in each batch: 0 is "x" in the first, "z" in the second
  // and "y" in the third. Joining the indices without remapping them would therefore give wrong
  // words; the last batch's [1, null] over ["y", "x"] must decode to "x" and null.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {
      make("[1, 2]", "[0, 1]", R"(["x", "y"])"), make("[3]", "[0]", R"(["z"])"),
      make("[4, 5]", "[1, null]", R"(["y", "x"])")};
  auto batch = concat_or_empty(schema, batches);
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  ASSERT_TRUE((*batch)->ValidateFull().ok());
  EXPECT_TRUE((*batch)->column(0)->Equals(json_array(arrow::int64(), "[1, 2, 3, 4, 5]")));
  // Decoding to plain strings makes the check independent of the order in which the merged
  // dictionary holds its words.
  auto decoded = arrow::compute::Cast(*(*batch)->column(1), arrow::utf8());
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE((*decoded)->Equals(json_array(arrow::utf8(), R"(["x", "y", "z", "x", null])")));

  // One batch is handed on without copying its columns.
  auto single = concat_or_empty(schema, {&batches[0], 1});
  ASSERT_TRUE(single.ok());
  // This compares pointers, not contents: the very same array object has to come back.
  EXPECT_EQ((*single)->column(0), batches[0]->column(0));

  // A batch narrower than the schema is a broken invariant of the caller.
  const auto narrow = arrow::RecordBatch::Make(arrow::schema({schema->field(0)}), 1,
                                               {json_array(arrow::int64(), "[1]")});
  // The valid batch comes first and the narrow one second, so the width of later batches has to be
  // looked at too. The failure is expected as an exception, not as an error inside the returned
  // result.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> mixed = {batches[0], narrow};
  EXPECT_THROW((void)concat_or_empty(schema, mixed), telva_base::InternalError);
}

// --- empty arrays --------------------------------------------------------------------------------

// An extension type over any storage, registered so that the C data round trip keeps it.
constexpr const char* kWrapped = "varnel_test.wrapped";

// Wrapped types share one extension name whatever their storage is, which lets a single
// registration in the fixture below serve them all.
std::shared_ptr<arrow::DataType> wrapped(std::shared_ptr<arrow::DataType> storage) {
  return std::make_shared<varnel_test::NamedExtensionType>(kWrapped, std::move(storage));
}

using Wrapper = std::function<std::shared_ptr<arrow::DataType>(std::shared_ptr<arrow::DataType>)>;

// Every way one type can hold another, each member beside a plain sibling where it has one.
std::vector<Wrapper> every_nesting() {
  // Each entry takes its type by value and moves it into the new type, so a caller that passes a
  // shared pointer by copy keeps its own.
  return {
      [](auto t) { return arrow::list(std::move(t)); },
      [](auto t) { return arrow::large_list(std::move(t)); },
      [](auto t) { return arrow::list_view(std::move(t)); },
      [](auto t) { return arrow::large_list_view(std::move(t)); },
      [](auto t) { return arrow::fixed_size_list(std::move(t), 3); },
      [](auto t) { return arrow::map(arrow::utf8(), std::move(t)); },
      [](auto t) { return arrow::map(std::move(t), arrow::int8()); },
      [](auto t) {
        return arrow::struct_({arrow::field("r", std::move(t)), arrow::field("n", arrow::int32())});
      },
      [](auto t) {
        // The type codes differ from the child positions on purpose: code 3 selects child 0 and
        // code 7 selects child 1. Code that used a type code directly as a child index would run
        // past the two children.
        return arrow::sparse_union(
            {arrow::field("a", std::move(t)), arrow::field("b", arrow::int8())}, {3, 7});
      },
      [](auto t) {
        // Here the nested type is the second child, with type code 5 at position 1, whereas the
        // sparse union above has it first. Between them the two unions exercise both positions.
        return arrow::dense_union(
            {arrow::field("a", arrow::utf8()), arrow::field("b", std::move(t))}, {0, 5});
      },
      [](auto t) { return arrow::run_end_encoded(arrow::int16(), std::move(t)); },
      [](auto t) { return arrow::run_end_encoded(arrow::int64(), std::move(t)); },
      [](auto t) { return arrow::dictionary(arrow::int16(), std::move(t)); },
      [](auto t) { return wrapped(std::move(t)); },
  };
}

std::vector<std::shared_ptr<arrow::DataType>> every_leaf() {
  // The two dictionary types count as leaves so that the nestings can be put around them; the
  // second has extension values over a view layout. The member-less struct and unions at the end
  // have no children at all, a case that code reading a first child or a first type code would get
  // wrong.
  return {
      arrow::null(),
      arrow::boolean(),
      arrow::int8(),
      arrow::uint8(),
      arrow::int16(),
      arrow::uint16(),
      arrow::int32(),
      arrow::uint32(),
      arrow::int64(),
      arrow::uint64(),
      arrow::float16(),
      arrow::float32(),
      arrow::float64(),
      arrow::decimal32(7, 2),
      arrow::decimal64(12, 3),
      arrow::decimal128(20, 4),
      arrow::decimal256(40, 5),
      arrow::date32(),
      arrow::date64(),
      arrow::time32(arrow::TimeUnit::SECOND),
      arrow::time64(arrow::TimeUnit::NANO),
      arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
      arrow::duration(arrow::TimeUnit::MILLI),
      arrow::month_interval(),
      arrow::day_time_interval(),
      arrow::month_day_nano_interval(),
      arrow::binary(),
      arrow::utf8(),
      arrow::large_binary(),
      arrow::large_utf8(),
      arrow::binary_view(),
      arrow::utf8_view(),
      arrow::fixed_size_binary(5),
      arrow::dictionary(arrow::int8(), arrow::utf8()),
      arrow::dictionary(arrow::uint32(), wrapped(arrow::binary_view())),
      // Types without members or children.
      arrow::struct_(arrow::FieldVector{}),
      arrow::sparse_union(arrow::FieldVector{}),
      arrow::dense_union(arrow::FieldVector{}),
  };
}

// Every leaf, every nesting of every leaf, and every nesting of every nesting of a few leaves
// that stand for the layouts (none, bits, fixed width, offsets, views, dictionary, no members).
std::vector<std::shared_ptr<arrow::DataType>> every_type() {
  const auto nestings = every_nesting();
  std::vector<std::shared_ptr<arrow::DataType>> types = every_leaf();
  // Returns the given type inside each nesting in turn, leaving out the pairs that the check below
  // rejects. The inner type is passed on by copy, so it can be reused for the next nesting.
  const auto nest = [&](const std::shared_ptr<arrow::DataType>& inner) {
    std::vector<std::shared_ptr<arrow::DataType>> out;
    for (const auto& nesting : nestings) {
      auto type = nesting(inner);
      // A dictionary's values may not be a dictionary (under an extension type neither), and
      // Arrow's C data interface carries no run-end encoded array directly inside another, nor an
      // extension type directly over one.
      const auto inner_storage = telva_arrow::common::storage_type_of(inner)->id();
      // The first half finds a type placed directly inside its own kind, looking through an
      // extension type as well: for a dictionary around an extension over a dictionary, the outer
      // id matches inner_storage. The second half limits the skip to three kinds, so a list of
      // lists still passes.
      if ((type->id() == inner->id() || type->id() == inner_storage) &&
          (type->id() == arrow::Type::DICTIONARY || type->id() == arrow::Type::RUN_END_ENCODED ||
           type->id() == arrow::Type::EXTENSION)) {
        continue;
      }
      out.push_back(std::move(type));
    }
    return out;
  };
  // This walks a fresh list of leaves instead of the types vector, because pushing into a vector
  // while iterating over it would invalidate the iterators.
  for (const auto& leaf : every_leaf()) {
    for (auto& type : nest(leaf)) types.push_back(std::move(type));
  }
  const std::vector<std::shared_ptr<arrow::DataType>> layouts = {
      arrow::null(),
      arrow::boolean(),
      arrow::int32(),
      arrow::utf8(),
      arrow::utf8_view(),
      arrow::dictionary(arrow::int8(), arrow::utf8()),
      arrow::dense_union(arrow::FieldVector{})};
  for (const auto& leaf : layouts) {
    // Just the doubly nested types are added here. The singly nested ones are already present from
    // the loop above, since each of these layouts is also one of the leaves.
    for (const auto& inner : nest(leaf)) {
      for (auto& type : nest(inner)) types.push_back(std::move(type));
    }
  }
  return types;
}

// Every node has each child its type names, and a dictionary its values.
void expect_whole(const arrow::ArrayData& data) {
  // An extension type has no fields of its own, while the array's data carries the children of its
  // storage. The expected number of children is therefore read from the storage type.
  const arrow::DataType& storage = telva_arrow::common::storage_type_of(*data.type);
  ASSERT_EQ(data.child_data.size(), static_cast<std::size_t>(storage.num_fields()))
      << data.type->ToString();
  for (const auto& child : data.child_data) {
    // A failed ASSERT returns from this call alone, which is enough to keep the recursion from
    // dereferencing a null child. The calling test is marked as failed but goes on running.
    ASSERT_NE(child, nullptr) << data.type->ToString();
    expect_whole(*child);
  }
  // The values of a dictionary array sit in their own member and not among child_data, so the loop
  // above does not reach them.
  if (storage.id() == arrow::Type::DICTIONARY) {
    ASSERT_NE(data.dictionary, nullptr) << data.type->ToString();
    expect_whole(*data.dictionary);
  }
}

class EmptyArrays : public ::testing::Test {
 protected:
  // Arrow looks extension types up by name in a registry shared by the whole process. Without this
  // entry an import would return the plain storage type, and the type comparison after the C data
  // round trip would fail.
  static void SetUpTestSuite() {
    ASSERT_TRUE(arrow::RegisterExtensionType(
                    std::make_shared<varnel_test::NamedExtensionType>(kWrapped, arrow::null()))
                    .ok());
  }
  // Taking the name out again leaves the shared registry as it was, so that a later registration
  // under the same name does not fail.
  static void TearDownTestSuite() { ASSERT_TRUE(arrow::UnregisterExtensionType(kWrapped).ok()); }
};

// Arrow's own arrays of nulls leave out the children of a union under an extension type, read a
// type code of a union without members and give a run-end encoded child a validity bitmap; the
// empty array of every type must be whole, valid, and come back the same through the C data
// interface and through an IPC stream, as members and spool files take it.
TEST_F(EmptyArrays, EveryTypeAtEveryNestingIsWholeValidAndRoundTrips) {
  for (const auto& type : every_type()) {
    SCOPED_TRACE(type->ToString());
    auto array = empty_array(type);
    // The empty array and batch functions report failure through status(), while concat_or_empty,
    // unshared and owned_batch do so through error().
    ASSERT_TRUE(array.ok()) << array.status().ToString();
    ASSERT_EQ((*array)->length(), 0);
    ASSERT_TRUE((*array)->type()->Equals(*type));
    expect_whole(*(*array)->data());
    ASSERT_TRUE((*array)->ValidateFull().ok()) << (*array)->ValidateFull().ToString();

    // Export fills both structs and import takes over what they own, so neither is released here.
    // A failed export returns from the test before the structs are read.
    ArrowArray c_array;
    ArrowSchema c_schema;
    ASSERT_TRUE(arrow::ExportArray(**array, &c_array, &c_schema).ok());
    auto imported = arrow::ImportArray(&c_array, &c_schema);
    ASSERT_TRUE(imported.ok()) << imported.status().ToString();
    EXPECT_TRUE((*imported)->type()->Equals(*type)) << (*imported)->type()->ToString();
    EXPECT_TRUE((*imported)->ValidateFull().ok()) << (*imported)->ValidateFull().ToString();
    EXPECT_TRUE((*imported)->Equals(**array));

    const auto schema = arrow::schema({arrow::field("c", type)});
    auto batch = empty_batch(schema);
    ASSERT_TRUE(batch.ok()) << batch.status().ToString();
    auto sink = *arrow::io::BufferOutputStream::Create();
    auto writer = arrow::ipc::MakeStreamWriter(sink, schema);
    ASSERT_TRUE(writer.ok()) << writer.status().ToString();
    ASSERT_TRUE((*writer)->WriteRecordBatch(**batch).ok());
    // Closing writes the end-of-stream marker and has to come before the sink is finished, because
    // finishing closes the sink and hands over its bytes.
    ASSERT_TRUE((*writer)->Close().ok());
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(
        std::make_shared<arrow::io::BufferReader>(*sink->Finish()));
    ASSERT_TRUE(reader.ok()) << reader.status().ToString();
    std::shared_ptr<arrow::RecordBatch> read;
    ASSERT_TRUE((*reader)->ReadNext(&read).ok());
    // ReadNext succeeds with a null batch at the end of a stream. This check tells a batch of zero
    // rows that was really written from a stream that holds no batch.
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->ValidateFull().ok()) << read->ValidateFull().ToString();
    EXPECT_EQ(read->num_rows(), 0);
    // An IPC stream gives a dictionary of extension values back as an extension type over a
    // dictionary; every other type comes back as it went.
    if (read->schema()->Equals(*schema)) {
      EXPECT_TRUE(read->Equals(**batch));
    }
  }
}

// --- unshared ------------------------------------------------------------------------------------

TEST(Unshared, TenRowSliceOfAMillionRowColumnGetsItsOwn128ByteAllocation) {
  constexpr std::int64_t kRows = 1'000'000;
  std::shared_ptr<arrow::Buffer> values = *arrow::AllocateBuffer(kRows * 8);
  // Arrow pads allocations to a multiple of 64 bytes. Here 8,000,000 is already 125,000 times 64,
  // so the capacity equals the requested size.
  ASSERT_EQ(values->capacity(), 8'000'000);
  auto* raw = reinterpret_cast<std::int64_t*>(values->mutable_data());
  // Distinct values make a copy taken from the wrong position visible: the slice at row 500,000
  // has to start with 1,500,000.
  for (std::int64_t i = 0; i < kRows; ++i) raw[i] = i * 3;
  const auto column = std::make_shared<arrow::Int64Array>(kRows, values);
  const auto slice = column->Slice(500'000, 10);

  auto copy = unshared(slice);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  // A successful call may still hold a null array, which means that nothing needed copying. The
  // pointer has to be checked before it is dereferenced.
  ASSERT_NE(*copy, nullptr);
  EXPECT_TRUE((*copy)->Equals(*slice));
  const auto& buffer = (*copy)->data()->buffers[1];
  EXPECT_EQ(buffer->size(), 80);
  // Ten rows of eight bytes use 80 bytes, which are padded up to the next multiple of 64, giving
  // 128.
  EXPECT_EQ(buffer->capacity(), 128);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % 128, 0u);
  // Equal contents do not show that memory was let go. Comparing roots also catches a result that
  // is merely another slice of the large buffer.
  EXPECT_NE(root_of(buffer), values);
  EXPECT_EQ((*copy)->offset(), 0);
}

// A buffer is copied when twice its used bytes plus 64 is less than its allocation.
TEST(Unshared, CopiesOnlyBuffersUsingLessThanAboutHalfTheirAllocation) {
  // The cases sit on both sides of the limit. 100 used gives 264, not less than 256, so it is
  // kept; 96 used gives 256, which is less than 257 but not less than 256; 0 used gives 64, less
  // than 65, so even an empty view is copied.
  struct Case {
    std::int64_t used;
    std::int64_t allocated;
    bool copied;
  };
  for (const Case c :
       {Case{100, 256, false}, Case{96, 257, true}, Case{96, 256, false}, Case{0, 65, true}}) {
    SCOPED_TRACE(std::to_string(c.used) + " of " + std::to_string(c.allocated));
    // The buffer made from this vector points into it without owning it, so the vector has to
    // outlive the arrays built in this pass of the loop. As uint8 takes one byte per row, the used
    // figure is both a length and a size.
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(c.allocated), 7);
    const auto allocation = std::make_shared<arrow::Buffer>(memory.data(), c.allocated);
    const auto data = arrow::ArrayData::Make(
        arrow::uint8(), c.used, {nullptr, arrow::SliceBuffer(allocation, 0, c.used)}, 0);
    auto copy = unshared(arrow::MakeArray(data));
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    EXPECT_EQ(*copy != nullptr, c.copied);
    if (*copy) {
      EXPECT_TRUE((*copy)->Equals(*arrow::MakeArray(data)));
      // Rounds up to a multiple of 64: for 96 used, 159 / 64 is 2, giving 128; for 0 used, 63 / 64
      // is 0, so the copy has no capacity at all.
      EXPECT_EQ((*copy)->data()->buffers[1]->capacity(), (c.used + 63) / 64 * 64);
    }
  }
}

TEST(Unshared, NeverCopiesADictionaryArrayAndKeepsABatchThatNeedsNoCopy) {
  std::string indices = "[";
  for (int i = 0; i < 10'000; ++i) indices += (i ? ", " : "") + std::to_string(i % 3);
  indices += "]";
  const auto dictionary = *arrow::DictionaryArray::FromArrays(
      arrow::dictionary(arrow::int32(), arrow::utf8()), json_array(arrow::int32(), indices),
      json_array(arrow::utf8(), R"(["a", "b", "c"])"));
  // Two int32 indices take 8 of about 40,000 bytes, far below the copying limit for plain arrays.
  // The null result thus comes from the column being a dictionary array, not from its size.
  auto copy = unshared(dictionary->Slice(5'000, 2));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*copy, nullptr);

  const auto schema =
      arrow::schema({arrow::field("n", arrow::int64()), arrow::field("d", dictionary->type())});
  const auto compact = arrow::RecordBatch::Make(
      schema, 2, {json_array(arrow::int64(), "[1, 2]"), dictionary->Slice(5'000, 2)});
  auto same = unshared_batch(compact);
  ASSERT_TRUE(same.ok());
  // When no column is replaced, the same batch object is returned instead of a new one around the
  // same columns.
  EXPECT_EQ(*same, compact);

  const auto wide =
      arrow::RecordBatch::Make(schema, 10'000, {json_array(arrow::int64(), indices), dictionary});
  // In this slice the int64 column uses 16 of its 80,000 bytes and needs a copy, while the
  // dictionary column beside it must stay. The last check compares the index buffers by pointer to
  // show that it did.
  auto copied = unshared_batch(wide->Slice(9'990, 2));
  ASSERT_TRUE(copied.ok());
  EXPECT_NE(*copied, wide);
  EXPECT_TRUE((*copied)->Equals(*wide->Slice(9'990, 2)));
  EXPECT_EQ((*copied)->column_data(1)->buffers[1],
            wide->Slice(9'990, 2)->column_data(1)->buffers[1]);
}

// Every layout the engine may hold: a small slice of a large column at an even and at an odd
// offset is still the same array after unsharing, valid, and no longer holds the large
// allocations its reached bytes came from.
TEST(Unshared, SmallSlicesOfEveryLayoutStayEqualAndValid) {
  constexpr int kRows = 4'000;
  // Rows whose number leaves 3 when divided by 7 become null. Of the slices taken below, rows
  // 2,000 to 2,004 leave 5, 6, 0, 1 and 2 and hold no null, while rows 2,003 to 2,007 include the
  // null at 2,005.
  const auto item = [](int i, const std::string& value) {
    return i % 7 == 3 ? std::string("null") : value;
  };
  struct Column {
    std::shared_ptr<arrow::DataType> type;
    std::function<std::string(int)> value;
    bool copies;  // whether a small slice must come out as a copy
  };
  const auto sparse =
      arrow::sparse_union({arrow::field("i", arrow::int32()), arrow::field("s", arrow::utf8())});
  const auto dense =
      arrow::dense_union({arrow::field("i", arrow::int32()), arrow::field("s", arrow::utf8())});
  // Union rows are written as a pair of type code and value, with integers in odd rows and strings
  // in even ones. They do not go through item because a union has no validity bitmap of its own.
  // The null type has no buffers, so there is nothing to copy and its flag is false.
  const std::vector<Column> columns = {
      {arrow::int64(), [&](int i) { return item(i, std::to_string(i * 11)); }, true},
      {arrow::boolean(), [&](int i) { return item(i, i % 2 ? "true" : "false"); }, true},
      {arrow::float16(), [&](int i) { return item(i, std::to_string(i % 100) + ".5"); }, true},
      {arrow::decimal128(20, 2), [&](int i) { return item(i, "\"" + std::to_string(i) + ".25\""); },
       true},
      {arrow::fixed_size_binary(3),
       [&](int i) { return item(i, "\"a" + std::to_string(i % 90 + 10) + "\""); }, true},
      {arrow::utf8(), [&](int i) { return item(i, "\"s" + std::to_string(i) + "\""); }, true},
      {arrow::large_binary(), [&](int i) { return item(i, "\"b" + std::to_string(i) + "\""); },
       true},
      {arrow::utf8_view(),
       [&](int i) { return item(i, "\"a longer view text number " + std::to_string(i) + "\""); },
       true},
      {arrow::list(arrow::int32()),
       [&](int i) { return item(i, "[" + std::to_string(i) + ", null]"); }, true},
      {arrow::large_list(arrow::utf8()), [&](int i) { return item(i, "[\"x\"]"); }, true},
      {arrow::fixed_size_list(arrow::int16(), 2),
       [&](int i) { return item(i, "[1, " + std::to_string(i % 300) + "]"); }, true},
      {arrow::list_view(arrow::int8()),
       [&](int i) { return item(i, "[" + std::to_string(i % 100) + "]"); }, true},
      {arrow::map(arrow::utf8(), arrow::int64()),
       [&](int i) { return item(i, "[[\"k\", " + std::to_string(i) + "]]"); }, true},
      {arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())}),
       [&](int i) { return item(i, "{\"a\": " + std::to_string(i) + ", \"b\": \"t\"}"); }, true},
      {sparse,
       [&](int i) { return i % 2 ? "[0, " + std::to_string(i) + "]" : std::string("[1, \"u\"]"); },
       true},
      {dense,
       [&](int i) { return i % 2 ? "[0, " + std::to_string(i) + "]" : std::string("[1, \"u\"]"); },
       true},
      {arrow::null(), [](int) { return std::string("null"); }, false},
  };
  for (const Column& column : columns) {
    SCOPED_TRACE(column.type->ToString());
    std::string json = "[";
    for (int i = 0; i < kRows; ++i) json += (i ? ", " : "") + column.value(i);
    json += "]";
    const auto array = json_array(column.type, json);
    ASSERT_TRUE(array != nullptr);
    // Validity and boolean values are packed eight to a byte. Row 2,000 starts exactly at byte
    // 250, while row 2,003 starts three bits into that byte, so a copy has to deal with a leading
    // bit offset.
    for (const std::int64_t offset : {std::int64_t{2'000}, std::int64_t{2'003}}) {
      SCOPED_TRACE(offset);
      const auto slice = array->Slice(offset, 5);
      auto copy = unshared(slice);
      ASSERT_TRUE(copy.ok()) << copy.error().message();
      EXPECT_EQ(*copy != nullptr, column.copies);
      if (!*copy) continue;
      EXPECT_TRUE((*copy)->Equals(*slice)) << (*copy)->ToString() << "\n" << slice->ToString();
      EXPECT_TRUE((*copy)->ValidateFull().ok()) << (*copy)->ValidateFull().ToString();
      EXPECT_EQ((*copy)->null_count(), slice->null_count());
      // The copy may keep a small offset so that bitmaps can be copied in whole bytes, but it has
      // to be less than one byte's worth of rows.
      EXPECT_LT((*copy)->offset(), 8);
      for (const auto& buffer : (*copy)->data()->buffers) {
        if (buffer) {
          // This is the copying rule turned round, measured against the root because a slice
          // reports just its own extent. For example, 40 used bytes allow an allocation of up to
          // 144.
          EXPECT_GE(buffer->size() * 2 + 64, root_of(buffer)->capacity());
        }
      }
    }
  }
}

// Collects the allocations behind an array at every depth, dictionary values included; buffers cut
// from one allocation count once. The set holds bare pointers, so the array must stay alive while
// the set is in use. Children are dereferenced unchecked and must not be null.
void add_roots(const arrow::ArrayData& data, std::set<const arrow::Buffer*>& roots) {
  for (const auto& buffer : data.buffers) {
    if (buffer) roots.insert(root_of(buffer).get());
  }
  for (const auto& child : data.child_data) add_roots(*child, roots);
  if (data.dictionary) add_roots(*data.dictionary, roots);
}

// A result must keep nothing of memory named foreign (an input's own): a few rows of a large
// foreign column come out as copies of those rows, dictionaries and children included, equal to
// what they were; a column without foreign memory, and a batch without any, are kept as they are.
TEST(OwnedBatch, AFewRowsOfForeignColumnsCopyThoseRowsAtEveryDepth) {
  constexpr int kRows = 4'000;
  const std::vector<std::pair<std::shared_ptr<arrow::DataType>, std::function<std::string(int)>>>
      columns = {
          {arrow::int64(), [](int i) { return std::to_string(i); }},
          {arrow::utf8(), [](int i) { return "\"text " + std::to_string(i) + "\""; }},
          {arrow::list(arrow::utf8()),
           [](int i) { return "[\"a\", \"" + std::to_string(i) + "\"]"; }},
          {arrow::struct_({arrow::field("n", arrow::int32()), arrow::field("s", arrow::utf8())}),
           [](int i) { return "{\"n\": " + std::to_string(i) + ", \"s\": \"x\"}"; }},
          {arrow::dictionary(arrow::int32(), arrow::utf8()),
           [](int i) { return "\"word " + std::to_string(i % 1'000) + "\""; }},
      };
  for (const auto& [type, value] : columns) {
    SCOPED_TRACE(type->ToString());
    std::string json = "[";
    for (int i = 0; i < kRows; ++i) json += (i ? ", " : "") + (i % 7 == 3 ? "null" : value(i));
    json += "]";
    const auto input = json_array(type, json);
    ASSERT_TRUE(input != nullptr);
    std::set<const arrow::Buffer*> input_roots;
    add_roots(*input->data(), input_roots);
    // A buffer counts as foreign when the allocation it was cut from belongs to the input, so
    // slices are recognised too. The walk uses bare pointers, as the callback receives a
    // reference; each parent is kept alive by the buffer below it.
    const telva_arrow::common::ForeignMemory foreign = [&](const arrow::Buffer& buffer) {
      const arrow::Buffer* at = &buffer;
      while (at->parent()) at = at->parent().get();
      return input_roots.contains(at);
    };
    const auto own = json_array(arrow::int64(), "[1, 2, 3, 4, 5]");
    const auto schema =
        arrow::schema({arrow::field("c", type), arrow::field("own", arrow::int64())});
    // Rows 2,001 to 2,005 are taken, the last of which is null, so the copy has to carry validity
    // from an offset that is not a multiple of eight.
    const auto batch = arrow::RecordBatch::Make(schema, 5, {input->Slice(2'001, 5), own});
    auto out = owned_batch(batch, foreign);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE((*out)->Equals(*batch)) << (*out)->ToString() << "\n" << batch->ToString();
    EXPECT_TRUE((*out)->ValidateFull().ok()) << (*out)->ValidateFull().ToString();
    // The column without foreign memory must keep the same data object, even though its neighbour
    // in the batch is replaced.
    EXPECT_EQ((*out)->column_data(1), own->data());
    std::set<const arrow::Buffer*> out_roots;
    add_roots(*(*out)->column_data(0), out_roots);
    std::int64_t bytes = 0;
    for (const arrow::Buffer* root : out_roots) {
      EXPECT_FALSE(input_roots.contains(root));
      // Adding up whole root capacities exposes a copy that took more than the five rows. For the
      // dictionary, a thousand words of 7,890 characters and 1,001 four-byte offsets come to about
      // 11,900 bytes, which explains its higher limit.
      bytes += root->capacity();
    }
    // Five rows, the dictionary's thousand words whole.
    EXPECT_LT(bytes, type->id() == arrow::Type::DICTIONARY ? 16'384 : 1'024);
    // A second pass finds no foreign memory in the result, so it must hand back the same batch
    // object without copying again.
    auto same = owned_batch(*out, foreign);
    ASSERT_TRUE(same.ok()) << same.error().message();
    EXPECT_EQ(*same, *out);
  }
}

}  // namespace
