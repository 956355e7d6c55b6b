// Import of C data interface schemas, arrays and streams, and the single-array stream export.
//
// Arrow C++'s own importer is the oracle wherever it can be: every type is imported both by it and
// by our importer with the Arrow import height lowered to 0, so that each nested node is built by
// our code, and the results must be equal, metadata included. Types deeper than Arrow accepts are
// checked against the type that was exported. Releases are counted on the producer's side: every
// path must release the producer's struct exactly once.
#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/extension_type.h>
#include <arrow/util/align_util.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/c_data/batch_validation.hpp"
#include "telva_arrow/c_data/c_array_import_internal.hpp"
#include "telva_arrow/c_data/c_schema_import_internal.hpp"
#include "telva_arrow/c_data/c_stream_export.hpp"
#include "telva_arrow/c_data/c_stream_import.hpp"

namespace {

namespace c_data = telva_arrow::c_data;
using varnel_test::arr;
using varnel_test::dict_arr;

std::shared_ptr<const arrow::KeyValueMetadata> meta(const std::string& key,
                                                    const std::string& value) {
  return arrow::key_value_metadata({key}, {value});
}

// A registered extension type over a nested storage type, to show that extension nodes built by
// our importer are the registered type.
class PointType : public arrow::ExtensionType {
 public:
  // The storage is fixed, and it is what `Deserialize` compares an imported storage type with.
  PointType()
      : arrow::ExtensionType(arrow::struct_(
            {arrow::field("x", arrow::float64()), arrow::field("y", arrow::float64())})) {}
  std::string extension_name() const override { return "varnel_test.point"; }
  bool ExtensionEquals(const arrow::ExtensionType& other) const override {
    // The type has no parameters, so an equal name is enough for equality.
    return other.extension_name() == extension_name();
  }
  std::shared_ptr<arrow::Array> MakeArray(std::shared_ptr<arrow::ArrayData> data) const override {
    return std::make_shared<arrow::ExtensionArray>(data);
  }
  // Arrow calls this when field metadata names the registered type. The serialized text is ignored
  // because there are no parameters to read back, but a storage type other than the struct of x
  // and y is refused.
  arrow::Result<std::shared_ptr<arrow::DataType>> Deserialize(
      std::shared_ptr<arrow::DataType> storage, const std::string&) const override {
    if (!storage->Equals(*storage_type())) return arrow::Status::Invalid("bad point storage");
    return std::make_shared<PointType>();
  }
  std::string Serialize() const override { return "{}"; }
};

// An extension type over any storage, not registered: an imported schema names it.
std::shared_ptr<arrow::Array> tagged(const std::shared_ptr<arrow::Array>& storage) {
  return varnel_test::wrap_in_extension("varnel_test.tagged", storage);
}

// Extension types are registered for the whole process, so `PointType` is registered once before
// the suite's tests and removed after them. Without it the point fields would come back as plain
// structs, and registering the same name twice fails.
class CDataImport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(arrow::RegisterExtensionType(std::make_shared<PointType>()).ok());
  }
  static void TearDownTestSuite() {
    ASSERT_TRUE(arrow::UnregisterExtensionType("varnel_test.point").ok());
  }
};

// Beside the nested kinds, the fields vary what is easily lost on the way: nullability, metadata
// on inner and outer fields, sorted keys, dictionary order, and union type codes (4 and 9) that
// differ from the child positions 0 and 1.
arrow::FieldVector fields_of_every_nested_kind() {
  auto point = std::make_shared<PointType>();
  return {
      arrow::field("list", arrow::list(arrow::field("element", arrow::int32(), false,
                                                    meta("inner", "yes")))),
      arrow::field("large_list", arrow::large_list(arrow::utf8()), false),
      arrow::field("list_view", arrow::list_view(arrow::int16())),
      arrow::field("large_list_view", arrow::large_list_view(arrow::binary())),
      arrow::field("fixed", arrow::fixed_size_list(arrow::float32(), 3)),
      arrow::field(
          "struct",
          arrow::struct_({arrow::field("a", arrow::int64(), false),
                          arrow::field("b", arrow::list(arrow::utf8()), true, meta("k", "v"))}),
          true, meta("outer", "1")),
      arrow::field("map", arrow::map(arrow::utf8(), arrow::list(arrow::int8()))),
      arrow::field("sorted_map", std::make_shared<arrow::MapType>(arrow::int32(), arrow::utf8(),
                                                                  /*keys_sorted=*/true)),
      arrow::field("sparse", arrow::sparse_union({arrow::field("i", arrow::int32()),
                                                  arrow::field("s", arrow::list(arrow::utf8()))},
                                                 {4, 9})),
      arrow::field("dense", arrow::dense_union({arrow::field("i", arrow::int32()),
                                                arrow::field("s", arrow::struct_({}))},
                                               {0, 1})),
      arrow::field("ree", arrow::run_end_encoded(arrow::int32(), arrow::list(arrow::utf8()))),
      arrow::field("dictionary", arrow::dictionary(arrow::int8(), arrow::list(arrow::utf8()),
                                                   /*ordered=*/true)),
      arrow::field("point", point),
      arrow::field("list_of_points", arrow::list(point)),
      // An extension nobody registered stays its storage with the metadata kept.
      arrow::field("unknown_extension", arrow::list(arrow::int32()), true,
                   arrow::key_value_metadata({"ARROW:extension:name", "ARROW:extension:metadata"},
                                             {"nobody.knows", "x"})),
  };
}

// A list type `levels` deep around Int64.
std::shared_ptr<arrow::DataType> nested_lists(int levels) {
  // Zero levels give plain Int64, two give a list of lists of Int64.
  std::shared_ptr<arrow::DataType> type = arrow::int64();
  for (int i = 0; i < levels; ++i) type = arrow::list(type);
  return type;
}

TEST_F(CDataImport, FieldsOfEveryKindMatchArrowsOwnImport) {
  for (const auto& field : fields_of_every_nested_kind()) {
    for (const std::int64_t arrow_height : {std::int64_t{0}, c_data::kArrowImportHeight}) {
      SCOPED_TRACE(field->ToString() + " height " + std::to_string(arrow_height));
      ArrowSchema exported;
      ASSERT_TRUE(arrow::ExportField(*field, &exported).ok());
      // Our import has to come first: `arrow::ImportField` below consumes the struct and releases
      // it.
      auto ours = c_data::import_field(exported, arrow_height);
      ASSERT_TRUE(ours.ok()) << ours.status().ToString();
      // The importer only reads: the struct is still the producer's to release.
      ASSERT_NE(exported.release, nullptr);
      auto theirs = arrow::ImportField(&exported);
      ASSERT_TRUE(theirs.ok()) << theirs.status().ToString();
      EXPECT_TRUE((*ours)->Equals(**theirs, /*check_metadata=*/true))
          << (*ours)->ToString(true) << " vs " << (*theirs)->ToString(true);
      // The comparison with the exported field also catches a loss that both importers might
      // share.
      EXPECT_TRUE((*ours)->Equals(*field, /*check_metadata=*/true));
    }
  }
}

TEST_F(CDataImport, SchemaKeepsItsMetadataAndRefusesNonStructRoots) {
  auto schema = arrow::schema(fields_of_every_nested_kind(), meta("table", "meta"));
  ArrowSchema exported;
  ASSERT_TRUE(arrow::ExportSchema(*schema, &exported).ok());
  auto ours = c_data::import_schema(exported, 0);
  ASSERT_TRUE(ours.ok()) << ours.status().ToString();
  EXPECT_TRUE((*ours)->Equals(*schema, /*check_metadata=*/true));
  // `import_schema` leaves ownership with the caller, so the test releases the struct by hand, and
  // only then is the same variable free for the next export.
  exported.release(&exported);

  // An Int64 root has no children to become columns, so it can be a valid type but not a schema.
  ASSERT_TRUE(arrow::ExportType(*arrow::int64(), &exported).ok());
  auto refused = c_data::import_schema(exported);
  EXPECT_EQ(refused.status().ToString(),
            "Invalid: Cannot import schema: ArrowSchema describes non-struct type Int64");
  exported.release(&exported);
}

TEST_F(CDataImport, TypesDeeperThanArrowsImporterAreImported) {
  // The result is compared with the exported field rather than with Arrow's import, which does not
  // take types this deep.
  for (const int levels : {63, 64, 128, 200}) {
    SCOPED_TRACE(levels);
    auto field = arrow::field("deep", nested_lists(levels), true, meta("m", "1"));
    ArrowSchema exported;
    ASSERT_TRUE(arrow::ExportField(*field, &exported).ok());
    auto tree = c_data::inspect_schema(exported);
    ASSERT_TRUE(tree.ok());
    // Height counts the steps down to the deepest leaf: a bare Int64 has 0 and every list adds 1.
    EXPECT_EQ(tree->height, levels);
    auto ours = c_data::import_field(exported);
    ASSERT_TRUE(ours.ok()) << ours.status().ToString();
    EXPECT_TRUE((*ours)->Equals(*field, /*check_metadata=*/true));
    exported.release(&exported);
  }
  ArrowSchema exported;
  // The importer has a depth limit of its own: 200 levels pass above and 300 are refused. The
  // refusal doesn't release the struct either, so that is done here.
  ASSERT_TRUE(arrow::ExportType(*nested_lists(300), &exported).ok());
  EXPECT_FALSE(c_data::import_field(exported).ok());
  exported.release(&exported);
}

TEST_F(CDataImport, InspectionMeasuresEachColumnAndRefusesMalformedTrees) {
  auto schema =
      arrow::schema({arrow::field("flat", arrow::int8()), arrow::field("two", nested_lists(2)),
                     arrow::field("dict", arrow::dictionary(arrow::int8(), nested_lists(1)))});
  ArrowSchema exported;
  ASSERT_TRUE(arrow::ExportSchema(*schema, &exported).ok());
  auto tree = c_data::inspect_schema(exported);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->height, 3);
  // Int8 has height 0 and two lists have 2. The dictionary column also has 2, because the step to
  // its values counts as a level, like the list inside them. The root is one more than its tallest
  // column, 3.
  EXPECT_EQ(tree->child_heights, (std::vector<std::int64_t>{0, 2, 2}));

  // A child reached twice (a shared node, or a cycle back to an ancestor) is no tree.
  ArrowSchema* first = exported.children[0];
  ArrowSchema* second = exported.children[1];
  exported.children[1] = first;
  EXPECT_FALSE(c_data::inspect_schema(exported).ok());
  exported.children[1] = second;
  ArrowSchema** grandchildren = second->children;
  // The second column gets the root as its child. An inspection that followed children without
  // noticing nodes it had met would not come to an end here.
  ArrowSchema* cycle[] = {&exported};
  second->children = cycle;
  EXPECT_FALSE(c_data::inspect_schema(exported).ok());
  second->children = grandchildren;
  // Null children and formats.
  exported.children[0] = nullptr;
  EXPECT_FALSE(c_data::inspect_schema(exported).ok());
  exported.children[0] = first;
  // The format belongs to the producer, so the pointer is set aside and restored rather than
  // replaced for good.
  const char* format = first->format;
  first->format = nullptr;
  EXPECT_FALSE(c_data::inspect_schema(exported).ok());
  first->format = format;
  // Passing again after the last repair shows that each refusal came from its own change and not
  // from one left behind.
  ASSERT_TRUE(c_data::inspect_schema(exported).ok());
  exported.release(&exported);
  // A released struct is recognised by its null `release` callback, and nothing else in it may be
  // read.
  EXPECT_EQ(c_data::inspect_schema(exported).status().ToString(),
            "Invalid: Cannot import released ArrowSchema");
}

// Counts the releases of exported root structs by wrapping their release callback.
struct ReleaseCounter {
  // The state is static because a C release callback is a plain function pointer and can't capture
  // anything. Only one wrapped array can be alive at a time, and the tests set `releases` to 0
  // before each wrap.
  static inline int releases = 0;
  static inline void (*original)(ArrowArray*) = nullptr;
  static inline void* original_private = nullptr;

  // Has to run after the export and before the import, since the import moves the struct together
  // with whatever callback it holds then.
  static void wrap(ArrowArray* array) {
    original = array->release;
    original_private = array->private_data;
    array->release = &counted;
    array->private_data = nullptr;
  }
  static void counted(ArrowArray* array) {
    ++releases;
    // The producer's callback finds its data through `private_data`, so the original pointer is
    // put back first. `array` may be the consumer's moved copy at another address, which is why
    // nothing here refers to the exported variable.
    array->private_data = original_private;
    original(array);
  }
};

// The arrays mix values with nulls, and several hold empty lists, so that validity bitmaps, empty
// ranges and nested children are all covered.
std::vector<std::shared_ptr<arrow::Array>> arrays_of_every_nested_kind() {
  auto strings = arrow::list(arrow::utf8());
  // In the union literals each row is a pair of type code and value, so `[9, ["x"]]` picks the
  // child with code 9, not the one at position 9.
  std::vector<std::shared_ptr<arrow::Array>> arrays = {
      arr(arrow::list(arrow::int32()), R"([[1, 2], null, [], [3]])"),
      arr(arrow::large_list(arrow::utf8()), R"([["a"], null, ["b", "c"]])"),
      arr(arrow::list_view(arrow::int16()), R"([[1], null, [2, 3]])"),
      arr(arrow::fixed_size_list(arrow::float32(), 2), R"([[1, 2], null, [3, 4]])"),
      arr(arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", strings)}),
          R"([{"a": 1, "b": ["x"]}, null, {"a": null, "b": null}])"),
      arr(arrow::map(arrow::utf8(), strings), R"([[["k", ["v"]]], null, []])"),
      arr(arrow::sparse_union({arrow::field("i", arrow::int32()), arrow::field("s", strings)},
                              {4, 9}),
          R"([[4, 1], [9, ["x"]], [4, null]])"),
      arr(arrow::dense_union({arrow::field("i", arrow::int32()), arrow::field("s", strings)},
                             {0, 1}),
          R"([[0, 1], [1, ["x", null]], [1, null]])"),
      dict_arr(arrow::dictionary(arrow::int8(), strings), "[0, null, 1, 0]",
               R"([["a"], ["b", "c"]])"),
  };
  // Run ends 1 and 4 give four rows from two stored values: row 0 is `["a"]` and rows 1 to 3 are
  // null.
  auto ree = arrow::RunEndEncodedArray::Make(4, arr(arrow::int32(), "[1, 4]"),
                                             arr(strings, R"([["a"], null])"));
  arrays.push_back(*ree);
  auto point = std::make_shared<PointType>();
  arrays.push_back(arrow::ExtensionType::WrapArray(
      point, arr(point->storage_type(), R"([{"x": 1, "y": 2}, null])")));
  return arrays;
}

TEST_F(CDataImport, ArraysOfEveryKindImportWithoutCopyingAndReleaseOnce) {
  // Each array is imported twice whole and twice as a slice, with the two import heights, and each
  // import gets a fresh export because importing uses it up.
  for (const auto& whole : arrays_of_every_nested_kind()) {
    // A slice, so that offsets reach every node.
    for (const auto& array : {whole, whole->Slice(1)}) {
      SCOPED_TRACE(array->type()->ToString() + " offset " + std::to_string(array->offset()));
      for (const std::int64_t arrow_height : {std::int64_t{0}, c_data::kArrowImportHeight}) {
        ArrowArray exported;
        ASSERT_TRUE(arrow::ExportArray(*array, &exported).ok());
        ReleaseCounter::releases = 0;
        ReleaseCounter::wrap(&exported);
        {
          auto imported = c_data::import_array(&exported, array->type(), arrow_height);
          ASSERT_TRUE(imported.ok()) << imported.status().ToString();
          // A null `release` marks the struct as moved: from here on the imported array is
          // responsible for the producer's memory.
          EXPECT_EQ(exported.release, nullptr);
          ASSERT_TRUE((*imported)->ValidateFull().ok()) << (*imported)->ValidateFull().ToString();
          EXPECT_TRUE((*imported)->Equals(*array)) << (*imported)->ToString();
          // A slice exports its own null count, so the importer must not take over the count of
          // the whole array.
          EXPECT_EQ((*imported)->null_count(), array->null_count());
          // The imported array still uses the producer's buffers, so a release at this point would
          // leave it pointing to freed memory.
          EXPECT_EQ(ReleaseCounter::releases, 0);
        }
        // The inner scope has ended and dropped the last reference, which is what sets off the one
        // release.
        EXPECT_EQ(ReleaseCounter::releases, 1);
      }
    }
  }
}

TEST_F(CDataImport, DeepArraysImportAndEqualTheirSource) {
  for (const int levels : {64, 128}) {
    SCOPED_TRACE(levels);
    auto type = nested_lists(levels);
    std::shared_ptr<arrow::Array> array = arr(arrow::int64(), "[1, null, 3]");
    for (int i = 0; i < levels; ++i) {
      // Every level has three rows: the first takes two elements of the level below, the second is
      // empty and the third takes the last one. The length therefore stays 3 however deep the
      // array grows.
      auto offsets = arr(arrow::int32(), "[0, 2, 2, " + std::to_string(array->length()) + "]");
      array = *arrow::ListArray::FromArrays(*offsets, *array);
    }
    ArrowArray exported;
    ASSERT_TRUE(arrow::ExportArray(*array, &exported).ok());
    ReleaseCounter::releases = 0;
    ReleaseCounter::wrap(&exported);
    {
      auto imported = c_data::import_array(&exported, type);
      ASSERT_TRUE(imported.ok()) << imported.status().ToString();
      EXPECT_TRUE((*imported)->Equals(*array));
    }
    EXPECT_EQ(ReleaseCounter::releases, 1);
  }
}

std::shared_ptr<arrow::Schema> struct_schema(const arrow::StructArray& array) {
  // The struct's children become the columns, as an imported record batch is a struct array on the
  // C side.
  arrow::FieldVector fields = array.type()->fields();
  return arrow::schema(fields);
}

TEST_F(CDataImport, RecordBatchesSliceByTheStructAndRefuseNullRows) {
  auto structs = std::static_pointer_cast<arrow::StructArray>(
      arr(arrow::struct_({arrow::field("id", arrow::int64()), arrow::field("s", arrow::utf8())}),
          R"([{"id": 1, "s": "a"}, {"id": 2, "s": "b"}, {"id": 3, "s": null}])"));
  auto schema = struct_schema(*structs);
  auto sliced = structs->Slice(1, 2);
  ArrowArray exported;
  // The struct is exported with offset 1 and length 2 and the importer has to apply both to the
  // columns, which gives rows 2 and 3 of the source.
  ASSERT_TRUE(arrow::ExportArray(*sliced, &exported).ok());
  auto batch = c_data::import_record_batch(&exported, schema);
  ASSERT_TRUE(batch.ok()) << batch.status().ToString();
  EXPECT_EQ((*batch)->num_rows(), 2);
  EXPECT_TRUE((*batch)->column(0)->Equals(*arr(arrow::int64(), "[2, 3]")));
  EXPECT_TRUE((*batch)->column(1)->Equals(*arr(arrow::utf8(), R"(["b", null])")));

  auto with_nulls = arr(structs->type(), R"([{"id": 1, "s": "a"}, null, {"id": 3, "s": null}])");
  // A null count of -1 means "not counted" in the C data interface. The importer then has to find
  // the null row in the bitmap instead of relying on the count.
  for (const bool unknown_count : {false, true}) {
    ASSERT_TRUE(arrow::ExportArray(*with_nulls, &exported).ok());
    if (unknown_count) exported.null_count = -1;
    ReleaseCounter::releases = 0;
    ReleaseCounter::wrap(&exported);
    auto refused = c_data::import_record_batch(&exported, schema);
    EXPECT_EQ(refused.status().message(), c_data::kNullableStructMessage);
    // A refusal consumes the struct as well, so the caller must not release it again.
    EXPECT_EQ(ReleaseCounter::releases, 1);
  }
  // Nulls only after the struct's slice are not rows of the batch.
  ASSERT_TRUE(arrow::ExportArray(*with_nulls->Slice(2), &exported).ok());
  // The slice keeps only the third row, but the bitmap still has the null at row 1. With the count
  // unknown, the importer has to look at the struct's own range and not at the whole bitmap.
  exported.null_count = -1;
  EXPECT_TRUE(c_data::import_record_batch(&exported, schema).ok());

  ASSERT_TRUE(arrow::ExportArray(*structs, &exported).ok());
  ReleaseCounter::releases = 0;
  ReleaseCounter::wrap(&exported);
  // One field for a struct with two children: the mismatch is an error, and the producer's struct
  // is still released once.
  auto wrong = c_data::import_record_batch(&exported, arrow::schema({schema->field(0)}));
  EXPECT_FALSE(wrong.ok());
  EXPECT_EQ(ReleaseCounter::releases, 1);
  // The failed import above already took the struct, so a second attempt finds it released.
  EXPECT_EQ(c_data::import_record_batch(&exported, schema).status().ToString(),
            "Invalid: Cannot import released ArrowArray");
}

// Memory that is not aligned for Int64 values, in a hand-made C array.
struct MisalignedInt64s {
  // The array is aligned to 8 bytes and has one byte to spare, so values written from `storage +
  // 1` are sure to be misaligned for Int64.
  alignas(8) std::uint8_t storage[8 * 4 + 1];
  const void* column_buffers[2];
  const void* root_buffers[1] = {nullptr};
  ArrowArray column{};
  // `children` and, after the constructor, `root` point into the object itself, so it must not be
  // copied or moved.
  ArrowArray* children[1] = {&column};
  ArrowArray root{};

  MisalignedInt64s() {
    for (std::int64_t i = 0; i < 4; ++i) {
      const std::int64_t value = 100 + i;
      // `memcpy` because storing through an `std::int64_t*` at this address would be undefined
      // behaviour.
      std::memcpy(storage + 1 + 8 * i, &value, sizeof value);
    }
    column_buffers[0] = nullptr;
    column_buffers[1] = storage + 1;
    // The memory belongs to this object, so releasing only has to mark the struct as released.
    auto no_release = [](ArrowArray* array) { array->release = nullptr; };
    // Length 4, null count 0, offset 0, two buffers (validity and values) and no children. The
    // root below has one buffer and one child.
    column = {4, 0, 0, 2, 0, column_buffers, nullptr, nullptr, no_release, nullptr};
    root = {4, 0, 0, 1, 1, root_buffers, children, nullptr, no_release, nullptr};
  }
};

TEST_F(CDataImport, MisalignedBuffersAreCopiedIntoAlignedMemory) {
  MisalignedInt64s input;
  auto batch =
      c_data::import_record_batch(&input.root, arrow::schema({arrow::field("v", arrow::int64())}));
  ASSERT_TRUE(batch.ok()) << batch.status().ToString();
  const auto* values = (*batch)->column(0)->data()->buffers[1]->data();
  // Checks the address itself, since an equality check alone could pass on misaligned values too.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values) % alignof(std::int64_t), 0u);
  EXPECT_TRUE((*batch)->column(0)->Equals(*arr(arrow::int64(), "[100, 101, 102, 103]")));
}

// Copies of buffers placed one byte past an aligned address, kept alive for a test.
class MisalignedCopies {
 public:
  // `size` must not be more than the source really holds. The returned pointer stays good until
  // the `MisalignedCopies` object goes away.
  const void* copy(const void* data, std::size_t size) {
    auto& storage = storage_.emplace_back(size + 16);
    // Rounds up to a multiple of 16, which skips at most 15 bytes; the one-byte shift takes the
    // sixteenth spare byte. A start at 0x1008 becomes 0x1010, and the copy begins at 0x1011.
    auto* base = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(storage.data()) + 15) & ~std::uintptr_t{15});
    std::memcpy(base + 1, data, size);
    return base + 1;
  }

 private:
  // When the outer vector grows, it moves the inner ones and their heap memory stays where it is,
  // so pointers handed out earlier remain valid.
  std::vector<std::vector<std::uint8_t>> storage_;
};

TEST_F(CDataImport, MisalignedBuffersOfEveryLayoutAreCopiedOnlyForTheRowsTheyReach) {
  // `buffer` is the position in the buffer list of the node that `path` leads to, and `bytes` is
  // the full length of that buffer, which is copied whole to a misaligned place.
  struct Case {
    std::shared_ptr<arrow::Array> column;
    std::vector<int> path;  // child indices from the column; -1 steps into the dictionary
    int buffer;
    std::size_t bytes;
  };
  constexpr std::int64_t kRows = 100'000;
  std::vector<std::int64_t> many(kRows);
  for (std::int64_t i = 0; i < kRows; ++i) many[static_cast<std::size_t>(i)] = i * 3;
  arrow::Int64Builder builder;
  ASSERT_TRUE(builder.AppendValues(many).ok());
  std::shared_ptr<arrow::Array> long_column;
  ASSERT_TRUE(builder.Finish(&long_column).ok());
  const auto views = arr(arrow::list_view(arrow::int16()), "[[1], [2, 3], null, [], [4, 5, 6]]");
  const auto texts = dict_arr(arrow::dictionary(arrow::int32(), arrow::utf8()), "[0, 1, 1, 0, 2]",
                              R"(["a", "bb", "ccc"])");
  // The sizes are entries times width. List views have 5 offsets and 5 sizes of four bytes and 6
  // child values of two; five strings have 5 + 1 offsets, and a dictionary of three strings has 3
  // + 1.
  const std::vector<Case> cases = {
      {long_column, {}, 1, kRows * 8},
      {views, {}, 1, 5 * 4},
      {views, {}, 2, 5 * 4},
      {views, {0}, 1, 6 * 2},
      {arr(arrow::utf8(), R"(["a", "bc", null, "def", ""])"), {}, 1, 6 * 4},
      {dict_arr(arrow::dictionary(arrow::int32(), arrow::int64()), "[0, 1, 1, 0, 2]", "[7, 8, 9]"),
       {},
       1,
       5 * 4},
      {dict_arr(arrow::dictionary(arrow::int32(), arrow::int64()), "[0, 1, 1, 0, 2]", "[7, 8, 9]"),
       {-1},
       1,
       3 * 8},
      {arr(arrow::struct_({arrow::field("d", arrow::float64())}),
           R"([{"d": 1.5}, {"d": 2.5}, null, {"d": -1}, {"d": 0}])"),
       {0},
       1,
       5 * 8},
      // A dictionary under an extension type is realigned as a plain one is.
      {texts, {-1}, 1, 4 * 4},
      {tagged(texts), {-1}, 1, 4 * 4},
      {tagged(texts), {}, 1, 5 * 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column->type()->ToString() + " buffer " + std::to_string(c.buffer));
    // Rows 1 to 3 of the batch (of 998 to 1000 for the long column).
    const std::int64_t begin = c.column->length() == kRows ? kRows - 1002 : 1;
    // The slice starts at row 1, or at row 98,998 of the long column, so the importer must work
    // from the offset and can't simply copy from the start of a buffer.
    const auto batch = varnel_test::batch_of({c.column})->Slice(begin, 3);
    ArrowArray exported;
    ASSERT_TRUE(arrow::ExportRecordBatch(*batch, &exported).ok());
    ArrowArray* node = exported.children[0];
    for (int step : c.path) node = step < 0 ? node->dictionary : node->children[step];
    // Declared before `imported`, so it is destroyed after it, and buffers that were not copied
    // still point to live memory.
    MisalignedCopies copies;
    auto** buffers = const_cast<const void**>(node->buffers);
    // Only the pointer of the chosen buffer is replaced; the node's other buffers stay where the
    // exporter put them.
    buffers[c.buffer] = copies.copy(buffers[c.buffer], c.bytes);

    auto imported = c_data::import_record_batch(&exported, batch->schema());
    ASSERT_TRUE(imported.ok()) << imported.status().ToString();
    ASSERT_TRUE((*imported)->ValidateFull().ok());
    // The engine's own check loads offsets and sizes as numbers (UBSan fails a misaligned load).
    EXPECT_TRUE(c_data::validate_batch(**imported).ok());
    EXPECT_TRUE((*imported)->Equals(*batch));
    // Looks at every buffer of the column, children and dictionary included, not just at the one
    // that was moved.
    EXPECT_TRUE(
        arrow::util::CheckAlignment(*(*imported)->column(0)->data(), arrow::util::kValueAlignment));
    // Only the rows' bytes were copied (a bitmap's whole bytes around them at most).
    const arrow::ArrayData* data = (*imported)->column(0)->data().get();
    // Takes the same steps through the imported data as the loop over the C structs, so it ends at
    // the buffer that was misaligned.
    for (int step : c.path) data = step < 0 ? data->dictionary.get() : data->child_data[step].get();
    if (c.column->length() == kRows) {
      // Three Int64 rows need 24 bytes, and the limit of 128 leaves room for rounding. A copy of
      // the whole column would be 800,000 bytes.
      EXPECT_LE(data->buffers[c.buffer]->size(), 16 * 8);
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data->buffers[c.buffer]->data()) % 8, 0u);
  }
}

TEST_F(CDataImport, MalformedArraysAreRefused) {
  // The outermost brackets are the array and the 40 inside them are the list levels, so the result
  // is a single row.
  const std::string json = "[" + std::string(40, '[') + "1" + std::string(40, ']') + "]";
  auto lists = arr(nested_lists(40), json);
  ArrowArray exported;
  ASSERT_TRUE(arrow::ExportArray(*lists, &exported).ok());
  ReleaseCounter::releases = 0;
  ReleaseCounter::wrap(&exported);
  // The node above Arrow's import height is ours to check: a wrong buffer count.
  exported.n_buffers = 1;
  auto refused = c_data::import_array(&exported, lists->type());
  // A list has two buffers, validity and offsets, so a count of 1 can't be right.
  EXPECT_NE(refused.status().message().find("Expected 2 buffers"), std::string::npos)
      << refused.status().ToString();
  EXPECT_EQ(ReleaseCounter::releases, 1);
}

// Counts the producer's struct gives, changed in place and put back before the producer's own
// release runs (which walks its children by their count). The consumer moves the root, so a
// change of the root is put back in the struct that is released.
struct ChangedCounts {
  static inline std::vector<std::pair<std::int64_t*, std::int64_t>> saved;
  static inline void (*original)(ArrowArray*) = nullptr;
  static inline const ArrowArray* exported_root = nullptr;
  static inline int releases = 0;

  static void set(std::int64_t* where, std::int64_t value) {
    // The old value is recorded before it is overwritten, and the release later needs it.
    saved.emplace_back(where, *where);
    *where = value;
  }
  static void wrap(ArrowArray* root) {
    // The address of the test's own struct is kept so that the release can tell a change of the
    // root from a change of a child.
    exported_root = root;
    original = root->release;
    root->release = &restore_then_release;
  }
  static void restore_then_release(ArrowArray* array) {
    ++releases;
    // Goes backwards, so that a count changed twice ends with its first, original value.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      const auto* byte = reinterpret_cast<const char*>(it->first);
      const auto* root = reinterpret_cast<const char*>(exported_root);
      std::int64_t* where = it->first;
      // A saved address inside the exported root is carried over to the same byte of the struct
      // being released, as the import has moved the root there. For example, `n_children` at byte
      // 32 of the test's struct becomes byte 32 of `array`. Children are reached through pointers
      // and did not move, so their addresses are used as they are.
      if (byte >= root && byte < root + sizeof(ArrowArray)) {
        where = reinterpret_cast<std::int64_t*>(reinterpret_cast<char*>(array) + (byte - root));
      }
      *where = it->second;
    }
    saved.clear();
    // The producer's own callback is put back before it is called, so that it finds the struct as
    // it made it.
    array->release = original;
    original(array);
  }
};

TEST_F(CDataImport, CountsAreComparedWithTheFormatBeforeTheirArraysAreRead) {
  // The producer's buffer and child arrays are exactly as long as its counts say, so a count far
  // past the format's must be refused before anything reads at it (under AddressSanitizer a read
  // of the array past its end fails the test).
  const auto batch =
      varnel_test::batch_of({arr(arrow::int64(), "[1, 2]"),
                             arr(arrow::utf8_view(), R"(["a", "a string longer than twelve"])"),
                             arr(arrow::list(arrow::int8()), "[[1], []]")});
  // Positive and far too large, so a test for negative counts would let it through; only a
  // comparison with what the type needs refuses it.
  constexpr std::int64_t kHuge = std::int64_t{1} << 62;
  struct Case {
    const char* what;
    // Picks the count to change inside a given export. It is a function because each case exports
    // a new struct with new addresses.
    std::int64_t* (*field)(ArrowArray&);
    std::string message;
  };
  // Most types fix their counts, such as 2 buffers for Int64 and 1 child for a list. A view may
  // have any number of data buffers, so its count is held against the limit of a 32-bit index,
  // 2147483648.
  const std::vector<Case> cases = {
      {"root children", [](ArrowArray& root) { return &root.n_children; },
       "Expected 3 children for an imported record batch, ArrowArray struct has " +
           std::to_string(kHuge)},
      {"root buffers", [](ArrowArray& root) { return &root.n_buffers; },
       "Expected 1 buffer for an imported struct array, ArrowArray struct has " +
           std::to_string(kHuge)},
      {"view buffers", [](ArrowArray& root) { return &root.children[1]->n_buffers; },
       "column \"c1\" is not a valid Arrow C array: its array has " + std::to_string(kHuge) +
           " buffers, more than a view's 32-bit buffer index reaches (2147483648 data buffers)"},
      {"list children", [](ArrowArray& root) { return &root.children[2]->n_children; },
       "column \"c2\" is not a valid Arrow C array: its array has " + std::to_string(kHuge) +
           " children where its type has 1"},
      {"int64 buffers", [](ArrowArray& root) { return &root.children[0]->n_buffers; },
       "column \"c0\" is not a valid Arrow C array: its array has " + std::to_string(kHuge) +
           " buffers where its type has 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArrowArray exported;
    ASSERT_TRUE(arrow::ExportRecordBatch(*batch, &exported).ok());
    ChangedCounts::releases = 0;
    // The root is edited and wrapped before the import sees it, so the importer meets the wrong
    // count while the release still finds the right one.
    ChangedCounts::set(c.field(exported), kHuge);
    ChangedCounts::wrap(&exported);
    auto refused = c_data::import_record_batch(&exported, batch->schema());
    EXPECT_EQ(refused.status().message(), c.message);
    // One release means the refusal gave the struct back, and that the restored counts let the
    // producer free everything.
    EXPECT_EQ(ChangedCounts::releases, 1);
  }
}

// A reader that yields two batches and then fails.
class FailingReader : public arrow::RecordBatchReader {
 public:
  explicit FailingReader(std::shared_ptr<arrow::RecordBatch> batch) : batch_(std::move(batch)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return batch_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    // The counter goes up before the comparison, so reads 1 and 2 deliver the batch and read 3
    // fails with "batch 3" in its text. The reader never signals a normal end.
    if (++reads_ > 2) return arrow::Status::IOError("the producer broke on batch ", reads_);
    *out = batch_;
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::RecordBatch> batch_;
  int reads_ = 0;
};

TEST_F(CDataImport, StreamsDeliverTheirBatchesAndTheProducersErrors) {
  auto batch = varnel_test::batch_of({arr(arrow::int64(), "[1, 2]")});
  ArrowArrayStream stream;
  ASSERT_TRUE(arrow::ExportRecordBatchReader(std::make_shared<FailingReader>(batch), &stream).ok());
  // Taking the stream moves it into the reader and leaves the caller's struct marked as released.
  auto reader = c_data::CStreamReader::take(&stream);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(stream.release, nullptr);
  auto raw = (*reader)->raw_schema();
  ASSERT_TRUE(raw.ok());
  // The schema is read from the producer's C struct, and each `next` call then needs it to give
  // the bare arrays their types.
  auto schema = c_data::import_schema(**raw);
  ASSERT_TRUE(schema.ok());
  for (int i = 0; i < 2; ++i) {
    auto next = (*reader)->next(*schema);
    ASSERT_TRUE(next.ok()) << next.status().ToString();
    EXPECT_TRUE((*next)->Equals(*batch));
  }
  auto failed = (*reader)->next(*schema);
  // C callbacks return only an error number, so finding the producer's words here shows that its
  // error text was fetched as well.
  EXPECT_NE(failed.status().ToString().find("the producer broke on batch 3"), std::string::npos)
      << failed.status().ToString();

  // The stream was moved by the first call, so a second one must not get at the producer again.
  EXPECT_EQ(c_data::CStreamReader::take(&stream).status().ToString(),
            "Invalid: Cannot import released Arrow Stream");
}

TEST_F(CDataImport, StreamCallbacksThatAreNullAreNeverCalled) {
  auto batch = varnel_test::batch_of({arr(arrow::int64(), "[1, 2]")});
  for (const bool schema_callback : {true, false}) {
    ArrowArrayStream stream;
    ASSERT_TRUE(
        arrow::ExportRecordBatchReader(std::make_shared<FailingReader>(batch), &stream).ok());
    // One callback is removed at a time. Taking the stream still succeeds, and the error comes
    // only when the missing callback is needed.
    if (schema_callback) {
      stream.get_schema = nullptr;
    } else {
      stream.get_next = nullptr;
    }
    auto reader = c_data::CStreamReader::take(&stream);
    ASSERT_TRUE(reader.ok());
    auto raw = (*reader)->raw_schema();
    if (schema_callback) {
      EXPECT_EQ(raw.status().ToString(), "Invalid: the Arrow C stream has no get_schema callback");
      // Without a schema there is nothing to call `next` with, so this case ends here.
      continue;
    }
    ASSERT_TRUE(raw.ok());
    auto schema = c_data::import_schema(**raw);
    ASSERT_TRUE(schema.ok());
    EXPECT_EQ((*reader)->next(*schema).status().ToString(),
              "Invalid: the Arrow C stream has no get_next callback");
  }
}

TEST_F(CDataImport, SingleArrayStreamsExportTheirFieldAndOneArray) {
  auto structs = arr(arrow::struct_({arrow::field("id", arrow::int64(), false, meta("f", "1"))}),
                     R"([{"id": 1}, {"id": 2}])");
  // The field stands for the whole table: its struct children become the columns and its metadata
  // becomes the schema's metadata.
  auto field = arrow::field("", structs->type(), false, meta("table", "t"));
  ArrowArrayStream stream;
  c_data::export_single_array_stream(field, structs, &stream);
  // Arrow's own reader takes over the stream, so the export is checked by an independent consumer
  // and `stream` is free to be filled again below.
  auto reader = arrow::ImportRecordBatchReader(&stream);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  auto expected_schema = arrow::schema(structs->type()->fields(), meta("table", "t"));
  EXPECT_TRUE((*reader)->schema()->Equals(*expected_schema, /*check_metadata=*/true));
  auto all = (*reader)->ToRecordBatches();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->num_rows(), 2);
  std::shared_ptr<arrow::RecordBatch> after;
  // After the one array the stream must report its end, an OK status with a null batch, instead of
  // giving the array again.
  ASSERT_TRUE((*reader)->ReadNext(&after).ok());
  EXPECT_EQ(after, nullptr);

  // Dropped unread: the release frees everything (the sanitizer build checks for leaks).
  c_data::export_single_array_stream(field, structs, &stream);
  stream.release(&stream);
}

}  // namespace
