// Spool files: round trips through the anonymous IPC stream files, the unnamed-file guarantees,
// and the failures a spool file meets (missing directory, full disk, unreadable handles), each of
// which must return `Read` and leave no file and no descriptor behind.
#include "telva_arrow/spool/spool.hpp"

#include <arrow/api.h>
#include <arrow/extension_type.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/json/from_string.h>
#include <arrow/util/align_util.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/common/batch_ops.hpp"
#include "telva_arrow/spool/ipc_form.hpp"
#include "telva_arrow/spool/spool_body.hpp"
#include "telva_arrow/spool/spool_internal.hpp"
#include "telva_arrow/spool/spool_reader.hpp"
#include "telva_arrow/spool/spool_reader_internal.hpp"
#include "test_support.hpp"

namespace {

using telva_arrow::TableDiffError;
namespace spool = telva_arrow::spool;

std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& json) {
  auto result = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(result.ok()) << result.status().ToString();
  return result.ok() ? *result : nullptr;
}

std::shared_ptr<arrow::Array> dictionary_array(const std::string& indices,
                                               const std::string& values) {
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto result = arrow::DictionaryArray::FromArrays(type, json_array(arrow::int32(), indices),
                                                   json_array(arrow::utf8(), values));
  EXPECT_TRUE(result.ok()) << result.status().ToString();
  return *result;
}

// `levels` lists around an Int32 leaf; the leaf sits at level `levels`.
std::shared_ptr<arrow::Array> nested_lists(int levels, std::shared_ptr<arrow::Array> leaf) {
  std::shared_ptr<arrow::Array> array = std::move(leaf);
  for (int i = 0; i < levels; ++i) {
    // Two rows: the first holds every child row, the second is empty.
    auto offsets = json_array(arrow::int32(), "[0, " + std::to_string(array->length()) + ", " +
                                                  std::to_string(array->length()) + "]");
    array = *arrow::ListArray::FromArrays(*offsets, *array);
  }
  return array;
}

std::vector<std::shared_ptr<arrow::RecordBatch>> read_all(arrow::RecordBatchReader& reader) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const auto status = reader.ReadNext(&batch);
    EXPECT_TRUE(status.ok()) << status.ToString();
    if (!status.ok() || !batch) break;
    batches.push_back(batch);
  }
  return batches;
}

spool::OpenedSpool open_or_fail(const std::shared_ptr<arrow::Schema>& schema) {
  auto opened = spool::open(schema);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
  return std::move(opened).value();
}

spool::SpoolFile spool_batches(const std::shared_ptr<arrow::Schema>& schema,
                               const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto opened = open_or_fail(schema);
  for (const auto& batch : batches) {
    const auto status = opened.writer->write(*batch, "write to");
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message());
  }
  const auto finished = opened.writer->finish();
  EXPECT_TRUE(finished.ok()) << (finished.ok() ? "" : finished.error().message());
  return std::move(opened.file);
}

std::vector<std::shared_ptr<arrow::RecordBatch>> reopen_and_read(const spool::SpoolFile& file) {
  auto reader = spool::reopen(file);
  EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error().message());
  if (!reader.ok()) return {};
  return read_all(**reader);
}

void expect_same_batches(const std::vector<std::shared_ptr<arrow::RecordBatch>>& got,
                         const std::vector<std::shared_ptr<arrow::RecordBatch>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i]->Equals(*want[i], /*check_metadata=*/true)) << "batch " << i;
    EXPECT_TRUE(got[i]->ValidateFull().ok()) << "batch " << i;
  }
}

// The whole content of a spool file, read without moving its shared position.
std::shared_ptr<arrow::Buffer> file_bytes(const spool::SpoolFile& file) {
  struct stat st{};
  EXPECT_EQ(::fstat(file.handle().get(), &st), 0);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  EXPECT_EQ(::pread(file.handle().get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  return arrow::Buffer::FromString(std::move(bytes));
}

int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Points TMPDIR at a fresh empty directory (or at `path`) for the scope, then restores it.
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    char pattern[] = "/tmp/varnel-spool-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made;
    owned_ = true;
    set();
  }
  explicit ScopedTmpdir(std::string path) : path_(std::move(path)) { set(); }
  ~ScopedTmpdir() {
    if (had_previous_) {
      ::setenv("TMPDIR", previous_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (owned_) ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  void set() {
    if (const char* previous = std::getenv("TMPDIR")) {
      had_previous_ = true;
      previous_ = previous;
    }
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
  bool owned_ = false;
};

std::shared_ptr<arrow::Schema> mixed_schema() {
  auto metadata = arrow::key_value_metadata({"origin"}, {"spool test"});
  return arrow::schema(
      {
          arrow::field("id", arrow::int64(), false),
          arrow::field("name", arrow::utf8())
              ->WithMetadata(arrow::key_value_metadata({"k"}, {"v"})),
          arrow::field("tag", arrow::dictionary(arrow::int32(), arrow::utf8())),
          arrow::field("big", arrow::large_utf8()),
          arrow::field("view", arrow::utf8_view()),
          arrow::field("pairs", arrow::map(arrow::utf8(), arrow::int64())),
          arrow::field("point",
                       arrow::struct_({arrow::field("x", arrow::float64()),
                                       arrow::field("when", arrow::timestamp(arrow::TimeUnit::MICRO,
                                                                             "UTC"))})),
      },
      metadata);
}

std::shared_ptr<arrow::RecordBatch> mixed_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                const std::string& ids, const std::string& names,
                                                std::shared_ptr<arrow::Array> tags,
                                                const std::string& bigs, const std::string& views,
                                                const std::string& pairs,
                                                const std::string& points) {
  std::vector<std::shared_ptr<arrow::Array>> columns = {
      json_array(arrow::int64(), ids),
      json_array(arrow::utf8(), names),
      std::move(tags),
      json_array(arrow::large_utf8(), bigs),
      json_array(arrow::utf8_view(), views),
      json_array(schema->field(5)->type(), pairs),
      json_array(schema->field(6)->type(), points),
  };
  const auto rows = columns[0]->length();
  return arrow::RecordBatch::Make(schema, rows, columns);
}

TEST(SpoolFile, RoundTripsEveryBatchAndEveryReopenStartsFromTheFirst) {
  const auto schema = mixed_schema();
  // The dictionary changes between batches, so the stream carries a replacement dictionary.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {
      mixed_batch(schema, "[1, 2, 3]", R"(["a", null, "ccc"])",
                  dictionary_array("[0, 1, null]", R"(["x", "y"])"), R"(["p", "q", null])",
                  R"(["short", "a string longer than twelve bytes", null])",
                  R"([[["k", 1]], null, []])",
                  R"([{"x": 1.5, "when": 0}, null, {"x": -0.0, "when": 1}])"),
      mixed_batch(schema, "[]", "[]", dictionary_array("[]", "[]"), "[]", "[]", "[]", "[]"),
      mixed_batch(schema, "[4]", R"([""])", dictionary_array("[1]", R"(["z", "w"])"), R"([""])",
                  R"([""])", R"([[["a", null], ["b", 2]]])", R"([{"x": null, "when": null}])"),
  };
  const auto file = spool_batches(schema, batches);

  for (int round = 0; round < 2; ++round) {
    auto reader = spool::reopen(file);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    EXPECT_TRUE((*reader)->schema()->Equals(*schema, /*check_metadata=*/true));
    expect_same_batches(read_all(**reader), batches);
    // After its end a reader keeps reporting the end.
    std::shared_ptr<arrow::RecordBatch> after;
    ASSERT_TRUE((*reader)->ReadNext(&after).ok());
    EXPECT_EQ(after, nullptr);
  }

  // Arrow's own stream reader, a separate decoder, reads the file as a standard IPC stream.
  auto arrow_reader = arrow::ipc::RecordBatchStreamReader::Open(
      std::make_shared<arrow::io::BufferReader>(file_bytes(file)));
  ASSERT_TRUE(arrow_reader.ok()) << arrow_reader.status().ToString();
  EXPECT_TRUE((*arrow_reader)->schema()->Equals(*schema, /*check_metadata=*/true));
  expect_same_batches(read_all(**arrow_reader), batches);
}

// A buffer owning a vector of exactly its bytes, so that the sanitizer sees any read past them.
class ExactBuffer final : public arrow::Buffer {
 public:
  explicit ExactBuffer(std::vector<std::uint8_t> bytes)
      : arrow::Buffer(nullptr, 0), bytes_(std::move(bytes)) {
    data_ = bytes_.data();
    size_ = capacity_ = static_cast<std::int64_t>(bytes_.size());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::shared_ptr<arrow::Buffer> exact_buffer(std::vector<std::uint8_t> bytes) {
  return std::make_shared<ExactBuffer>(std::move(bytes));
}

TEST(SpoolFile, SlicedUnionsAtAnyDepthRoundTrip) {
  // Arrow's IPC writer reads the type ids of a union with an offset past their buffer; the
  // spool writer hands it such columns at offset 0.
  constexpr std::int64_t kRows = 200;
  std::vector<std::uint8_t> type_ids(kRows);
  std::vector<std::uint8_t> dense_offsets(kRows * 4);
  arrow::Int64Builder ints;
  arrow::StringBuilder texts;
  for (std::int64_t i = 0; i < kRows; ++i) {
    type_ids[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 2);
    const auto offset = static_cast<std::int32_t>(i / 2);
    std::memcpy(dense_offsets.data() + 4 * i, &offset, 4);
    ASSERT_TRUE(ints.Append(i).ok());
    ASSERT_TRUE(texts.Append(std::to_string(i)).ok());
  }
  std::shared_ptr<arrow::Array> int_child, text_child;
  ASSERT_TRUE(ints.Finish(&int_child).ok());
  ASSERT_TRUE(texts.Finish(&text_child).ok());
  const arrow::FieldVector members = {arrow::field("i", arrow::int64()),
                                      arrow::field("s", arrow::utf8())};
  const auto sparse = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::sparse_union(members), kRows, {nullptr, exact_buffer(type_ids)},
                             {int_child->data(), text_child->data()}));
  const auto dense = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::dense_union(members), kRows,
                             {nullptr, exact_buffer(type_ids), exact_buffer(dense_offsets)},
                             {int_child->data(), text_child->data()}));
  ASSERT_TRUE(sparse->ValidateFull().ok());
  ASSERT_TRUE(dense->ValidateFull().ok());
  const std::shared_ptr<arrow::Array> in_struct = *arrow::StructArray::Make(
      arrow::ArrayVector{sparse, dense}, std::vector<std::string>{"sparse", "dense"});
  const auto in_list =
      *arrow::ListArray::FromArrays(*json_array(arrow::int32(), "[0, 60, 60, 150, 200]"), *dense);

  const auto schema =
      arrow::schema({arrow::field("sparse", sparse->type()), arrow::field("dense", dense->type()),
                     arrow::field("struct", in_struct->type())});
  const auto batch = arrow::RecordBatch::Make(schema, kRows, {sparse, dense, in_struct});
  std::vector<std::shared_ptr<arrow::RecordBatch>> slices = {
      batch->Slice(23, 100), batch->Slice(0, 23), batch->Slice(199)};
  const auto file = spool_batches(schema, slices);
  expect_same_batches(reopen_and_read(file), slices);

  const auto list_schema = arrow::schema({arrow::field("list", in_list->type())});
  const std::vector<std::shared_ptr<arrow::RecordBatch>> lists = {
      arrow::RecordBatch::Make(list_schema, 4, {in_list})->Slice(1, 2)};
  expect_same_batches(reopen_and_read(spool_batches(list_schema, lists)), lists);
}

// An extension type over any storage, registered while a test reads it back from a spool file.
constexpr const char* kTagged = "varnel_test.spool_tagged";

std::shared_ptr<arrow::Array> tagged(const std::shared_ptr<arrow::Array>& storage) {
  return varnel_test::wrap_in_extension(kTagged, storage);
}

TEST(SpoolFile, SlicedUnionsOfExtensionRunsRoundTrip) {
  // The compact copy of a sliced union goes through Arrow's concatenation, which copies a
  // run-end encoded array with a builder and has none for its extension values.
  ASSERT_TRUE(arrow::RegisterExtensionType(
                  std::make_shared<varnel_test::NamedExtensionType>(kTagged, arrow::null()))
                  .ok());
  struct Unregister {
    ~Unregister() { (void)arrow::UnregisterExtensionType(kTagged); }
  } unregister;
  constexpr std::int32_t kRows = 300;
  arrow::Int32Builder ends;
  arrow::Int64Builder values;
  arrow::StringBuilder texts;
  std::vector<std::uint8_t> type_ids(kRows);
  std::vector<std::uint8_t> dense_offsets(kRows * 4);
  for (std::int32_t i = 0; i < kRows; ++i) {
    if (i % 3 == 2) {
      ASSERT_TRUE(ends.Append(i + 1).ok());
      ASSERT_TRUE(values.Append(i / 3).ok());
    }
    ASSERT_TRUE(texts.Append("t" + std::to_string(i)).ok());
    type_ids[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 2);
    const std::int32_t offset = i / 2;
    std::memcpy(dense_offsets.data() + 4 * i, &offset, 4);
  }
  std::shared_ptr<arrow::Array> run_ends, run_values, text_values;
  ASSERT_TRUE(ends.Finish(&run_ends).ok());
  ASSERT_TRUE(values.Finish(&run_values).ok());
  ASSERT_TRUE(texts.Finish(&text_values).ok());
  const auto runs = *arrow::RunEndEncodedArray::Make(kRows, run_ends, tagged(run_values));
  const auto texts_tagged = tagged(text_values);
  const auto dense = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::dense_union({arrow::field("r", runs->type()),
                                                 arrow::field("s", texts_tagged->type())}),
                             kRows, {nullptr, exact_buffer(type_ids), exact_buffer(dense_offsets)},
                             {runs->data(), texts_tagged->data()}));
  ASSERT_TRUE(dense->ValidateFull().ok()) << dense->ValidateFull().ToString();
  const std::shared_ptr<arrow::Array> in_struct =
      *arrow::StructArray::Make(arrow::ArrayVector{dense}, std::vector<std::string>{"u"});
  const auto schema = arrow::schema({arrow::field("dense", dense->type()),
                                     arrow::field("tagged", tagged(dense)->type()),
                                     arrow::field("struct", in_struct->type())});
  const auto batch = arrow::RecordBatch::Make(schema, kRows, {dense, tagged(dense), in_struct});
  const std::vector<std::shared_ptr<arrow::RecordBatch>> slices = {
      batch->Slice(23, 100), batch->Slice(0, 23), batch->Slice(299)};
  expect_same_batches(reopen_and_read(spool_batches(schema, slices)), slices);
}

TEST(SpoolFile, ASliceOfALargeUnionIsWrittenWithItsOwnRows) {
  // The intake spools a large batch slice by slice; each slice's compact copy holds the rows its
  // union reaches, not a copy of the whole children per slice.
  constexpr std::int32_t kRows = 20'000;
  std::vector<std::uint8_t> type_ids(kRows);
  std::vector<std::int32_t> offsets(kRows);
  arrow::Int64Builder ints;
  arrow::StringBuilder texts;
  for (std::int32_t i = 0; i < kRows; ++i) {
    type_ids[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 2);
    offsets[static_cast<std::size_t>(i)] = i / 2;
    ASSERT_TRUE(i % 2 == 0 ? ints.Append(i).ok() : texts.Append(std::to_string(i)).ok());
  }
  const auto dense = arrow::MakeArray(arrow::ArrayData::Make(
      arrow::dense_union({arrow::field("i", arrow::int64()), arrow::field("s", arrow::utf8())}),
      kRows, {nullptr, arrow::Buffer::FromVector(type_ids), arrow::Buffer::FromVector(offsets)},
      {ints.Finish().ValueOrDie()->data(), texts.Finish().ValueOrDie()->data()}));
  ASSERT_TRUE(dense->ValidateFull().ok());
  const std::shared_ptr<arrow::Array> in_struct =
      *arrow::StructArray::Make(arrow::ArrayVector{dense}, std::vector<std::string>{"u"});
  const auto schema = arrow::schema(
      {arrow::field("dense", dense->type()), arrow::field("struct", in_struct->type())});
  const auto slice =
      arrow::RecordBatch::Make(schema, kRows, {dense, in_struct})->Slice(10'001, 100);

  auto writable = spool::ipc_writable(*slice);
  ASSERT_TRUE(writable.ok()) << writable.status().ToString();
  ASSERT_NE(*writable, nullptr);
  for (const auto* unions :
       {(*writable)->column_data(0).get(), (*writable)->column_data(1)->child_data[0].get()}) {
    EXPECT_EQ(unions->child_data[0]->length + unions->child_data[1]->length, 100);
  }
  expect_same_batches(reopen_and_read(spool_batches(schema, {slice})), {slice});
}

TEST(SpoolFile, StreamWithoutBatchesEndsAtOnce) {
  const auto schema = mixed_schema();
  const auto file = spool_batches(schema, {});
  auto reader = spool::reopen(file);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<arrow::RecordBatch> batch;
    ASSERT_TRUE((*reader)->ReadNext(&batch).ok());
    EXPECT_EQ(batch, nullptr);
  }
}

// Arrow C++'s stream reader refuses schemas nested past about 124 levels; the diff accepts a leaf
// at level 128 and must reach its own depth check with deeper ones, so both go through a spool
// file, here beside dictionary columns at the top and deep inside the nesting.
TEST(SpoolFile, RoundTripsColumnsNestedPastArrowsSchemaReadingLimit) {
  for (const int levels : {128, 129}) {
    SCOPED_TRACE(levels);
    auto inner_tags =
        *arrow::StructArray::Make({dictionary_array("[1, 0, null]", R"(["in", "out"])"),
                                   json_array(arrow::int32(), "[7, null, 9]")},
                                  std::vector<std::string>{"tag", "n"});
    const auto deep = nested_lists(levels - 1, inner_tags);
    const auto plain = nested_lists(levels, json_array(arrow::int32(), "[1, null]"));
    const auto schema =
        arrow::schema({arrow::field("deep", deep->type()), arrow::field("plain", plain->type()),
                       arrow::field("tag", arrow::dictionary(arrow::int32(), arrow::utf8()))});
    const auto batch =
        arrow::RecordBatch::Make(schema, 2, {deep, plain, dictionary_array("[0, 0]", R"(["t"])")});
    const auto file = spool_batches(schema, {batch, batch});
    expect_same_batches(reopen_and_read(file), {batch, batch});
  }
}

// Dictionary batches as another writer emits them: a delta extending a dictionary, a replacement,
// and a dictionary nested in a list of structs. The expected values come from pyarrow.
TEST(SpoolReader, DecodesDictionaryDeltasAndReplacementsOfAnotherWriter) {
  const std::string stream_path = varnel_test::fixture_path("spool_dictionary_stream.arrows");
  auto oracle_file = arrow::io::ReadableFile::Open(stream_path);
  ASSERT_TRUE(oracle_file.ok()) << oracle_file.status().ToString();
  auto oracle = arrow::ipc::RecordBatchStreamReader::Open(*oracle_file);
  ASSERT_TRUE(oracle.ok()) << oracle.status().ToString();
  const auto schema = (*oracle)->schema();
  const auto expected = read_all(**oracle);

  const int fd = ::open(stream_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const spool::SpoolFile file(spool::FileHandle(fd), schema);
  const auto got = reopen_and_read(file);
  expect_same_batches(got, expected);

  std::ifstream lines(varnel_test::fixture_path("spool_dictionary_stream.txt"));
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line) && i < got.size(); ++i) {
    std::string repr = std::to_string(got[i]->num_rows()) + " [";
    const auto& column = static_cast<const arrow::DictionaryArray&>(*got[i]->column(1));
    const auto& values = static_cast<const arrow::StringArray&>(*column.dictionary());
    for (std::int64_t row = 0; row < column.length(); ++row) {
      if (row > 0) repr += ", ";
      repr += column.IsNull(row) ? "None" : "'" + values.GetString(column.GetValueIndex(row)) + "'";
    }
    EXPECT_EQ(repr + "]", line);
  }
  EXPECT_EQ(i, 4u);
}

// Arrow's stream writer writes a batch's dictionary again only when it differs from the last one
// by value, and by value -0.0 is 0.0 and one NaN any other.
TEST(SpoolFile, FloatDictionariesThatDifferOnlyInBitsRoundTripBitForBit) {
  struct Width {
    std::shared_ptr<arrow::DataType> floats, bits;
    const char* zero_nan;           // 0.0 and a NaN
    const char* negative_zero_nan;  // -0.0 and a NaN with another payload
  };
  const std::vector<Width> widths = {
      {arrow::float64(), arrow::uint64(), "[0, 9221120237041090560]",
       "[9223372036854775808, 9221120237041090851]"},
      {arrow::float32(), arrow::uint32(), "[0, 2143289344]", "[2147483648, 2143289635]"},
      {arrow::float16(), arrow::uint16(), "[0, 32256]", "[32768, 32257]"},
  };
  const auto dictionary = [&](const Width& width, const char* bits) {
    const auto values = *json_array(width.bits, bits)->View(width.floats);
    return *arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), width.floats),
                                               json_array(arrow::int32(), "[0, 1, null, 0]"),
                                               values);
  };
  const auto batch = [&](bool negative) {
    arrow::FieldVector fields;
    arrow::ArrayVector columns;
    for (const auto& width : widths) {
      const auto plain = dictionary(width, negative ? width.negative_zero_nan : width.zero_nan);
      const auto in_struct =
          *arrow::StructArray::Make(arrow::ArrayVector{plain}, std::vector<std::string>{"f"});
      fields.push_back(arrow::field("d" + width.floats->ToString(), plain->type()));
      fields.push_back(arrow::field("s" + width.floats->ToString(), in_struct->type()));
      columns.push_back(plain);
      columns.push_back(in_struct);
    }
    return arrow::RecordBatch::Make(arrow::schema(fields), 4, columns);
  };
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {batch(false), batch(true),
                                                                    batch(false)};
  const auto got = reopen_and_read(spool_batches(batches.front()->schema(), batches));
  ASSERT_EQ(got.size(), batches.size());
  // Each column's indices and its dictionary as unsigned integers, directly or inside its struct
  // (NaN never equals itself, so the batches are not compared as floats).
  const auto dictionary_array = [](const arrow::RecordBatch& b, int column) {
    auto array = b.column(column);
    if (array->type_id() == arrow::Type::STRUCT) {
      array = static_cast<const arrow::StructArray&>(*array).field(0);
    }
    return std::static_pointer_cast<arrow::DictionaryArray>(array);
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i]->schema()->Equals(*batches[i]->schema()));
    EXPECT_TRUE(got[i]->ValidateFull().ok());
    for (int column = 0; column < batches[i]->num_columns(); ++column) {
      SCOPED_TRACE(batches[i]->schema()->field(column)->name() + " of batch " + std::to_string(i));
      const auto bits = widths[static_cast<std::size_t>(column / 2)].bits;
      const auto read = dictionary_array(*got[i], column);
      const auto written = dictionary_array(*batches[i], column);
      EXPECT_TRUE(read->indices()->Equals(*written->indices()));
      const auto read_bits = *read->dictionary()->View(bits);
      EXPECT_TRUE(read_bits->Equals(**written->dictionary()->View(bits))) << read_bits->ToString();
    }
  }
}

// --- Reading into bodies of the reader's own ----------------------------------------------------

// Every buffer of `data`, its children's and its dictionary's.
void collect_buffers(const arrow::ArrayData& data, std::vector<const arrow::Buffer*>& out) {
  for (const auto& buffer : data.buffers) {
    if (buffer != nullptr) out.push_back(buffer.get());
  }
  for (const auto& child : data.child_data) collect_buffers(*child, out);
  if (data.dictionary != nullptr) collect_buffers(*data.dictionary, out);
}

std::vector<const arrow::Buffer*> all_buffers(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<const arrow::Buffer*> out;
  for (const auto& batch : batches) {
    for (const auto& column : batch->column_data()) collect_buffers(*column, out);
  }
  return out;
}

std::vector<std::shared_ptr<arrow::RecordBatch>> two_mixed_batches(
    const std::shared_ptr<arrow::Schema>& schema) {
  return {
      mixed_batch(schema, "[1, 2, 3]", R"(["a", null, "ccc"])",
                  dictionary_array("[0, 1, null]", R"(["x", "y"])"), R"(["p", "q", null])",
                  R"(["short", "a string longer than twelve bytes", null])",
                  R"([[["k", 1]], null, []])",
                  R"([{"x": 1.5, "when": 0}, null, {"x": -0.0, "when": 1}])"),
      mixed_batch(schema, "[4, 5]", R"(["", "e"])", dictionary_array("[1, 0]", R"(["z", "w"])"),
                  R"(["", "f"])", R"(["", "g"])", R"([[["a", null], ["b", 2]], null])",
                  R"([{"x": null, "when": null}, null])"),
  };
}

// Re-reads hand out batches whose buffers lie in bodies of the reader's own, aligned for their
// values, which stay valid after the reader is gone.
TEST(SpoolFile, ReopenReadsBatchesIntoAlignedBodiesThatOutliveTheReader) {
  const auto schema = mixed_schema();
  const auto batches = two_mixed_batches(schema);
  ScopedTmpdir tmpdir;
  const int descriptors = open_descriptors();
  {
    const auto file = spool_batches(schema, batches);
    std::vector<std::shared_ptr<arrow::RecordBatch>> got;
    {
      auto reader = spool::reopen(file);
      ASSERT_TRUE(reader.ok()) << reader.error().message();
      EXPECT_EQ(open_descriptors(), descriptors + 2);  // the file's handle and the reader's
      got = read_all(**reader);
    }
    EXPECT_EQ(open_descriptors(), descriptors + 1);
    expect_same_batches(got, batches);
    for (const auto& batch : got) {
      for (int c = 0; c < batch->num_columns(); ++c) {
        EXPECT_TRUE(
            arrow::util::CheckAlignment(*batch->column_data(c), arrow::util::kValueAlignment));
        std::vector<const arrow::Buffer*> buffers;
        collect_buffers(*batch->column_data(c), buffers);
        for (const arrow::Buffer* buffer : buffers) EXPECT_TRUE(spool::in_spool_body(*buffer)) << c;
      }
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

std::vector<std::shared_ptr<arrow::RecordBatch>> counting_batches(int count, std::int64_t rows) {
  const auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int b = 0; b < count; ++b) {
    arrow::Int64Builder builder;
    EXPECT_TRUE(builder.Reserve(rows).ok());
    for (std::int64_t i = 0; i < rows; ++i) builder.UnsafeAppend(b * rows + i);
    batches.push_back(arrow::RecordBatch::Make(schema, rows, {*builder.Finish()}));
  }
  return batches;
}

// A reader reads each body into the storage of a body whose batches were all dropped, and never
// into one still in use: reading a whole file holds only the live batches and a few free bodies,
// and a batch kept while the reader goes on keeps its values.
TEST(SpoolFile, AReaderRecyclesTheBodiesOfDroppedBatchesOnly) {
  const auto batches = counting_batches(64, 16'384);  // 64 bodies of 128 KiB: 8 MiB
  ScopedTmpdir tmpdir;
  const auto file = spool_batches(batches[0]->schema(), batches);
  for (const bool keep_every_other : {false, true}) {
    SCOPED_TRACE(keep_every_other ? "every other batch kept" : "every batch dropped");
    auto reader = spool::reopen(file);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    std::vector<std::shared_ptr<arrow::RecordBatch>> kept;
    std::set<const std::uint8_t*> storage;
    for (int b = 0; b < 64; ++b) {
      std::shared_ptr<arrow::RecordBatch> batch;
      ASSERT_TRUE((*reader)->ReadNext(&batch).ok());
      ASSERT_NE(batch, nullptr);
      ASSERT_TRUE(batch->Equals(*batches[b]));
      storage.insert(batch->column_data(0)->buffers[1]->data());
      if (keep_every_other && b % 2 == 0) kept.push_back(std::move(batch));
    }
    // The kept bodies, and one taking turns with the others.
    EXPECT_EQ(storage.size(), keep_every_other ? 33u : 1u);
    for (std::size_t k = 0; k < kept.size(); ++k) EXPECT_TRUE(kept[k]->Equals(*batches[2 * k]));
  }
}

// The offsets at which each message of a spool file starts, and the file's size last.
std::vector<std::int64_t> message_starts(const arrow::Buffer& bytes) {
  std::vector<std::int64_t> starts;
  std::int64_t at = 0;
  while (at + 8 <= bytes.size()) {
    starts.push_back(at);
    std::int32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 4, 4);  // after the continuation marker
    if (length == 0) break;                          // the end-of-stream marker
    auto body = spool::internal::body_length(*arrow::SliceBuffer(
        std::make_shared<arrow::Buffer>(bytes.data(), bytes.size()), at + 8, length));
    EXPECT_TRUE(body.ok()) << body.status().ToString();
    at += 8 + length + body.ValueOr(0);
  }
  starts.push_back(bytes.size());
  return starts;
}

// With several threads a reader reads a large body in pieces on helper threads: the same batches,
// and a file cut short inside a body read so is still an error naming where it ends.
TEST(SpoolPieceReads, LargeBodiesReadOnHelperThreadsAreTheSame) {
  const auto batches = counting_batches(3, 1'000'000);  // bodies of 8 MB
  ScopedTmpdir tmpdir;
  auto opened = open_or_fail(batches[0]->schema());
  for (const auto& batch : batches) ASSERT_TRUE(opened.writer->write(*batch, "write to").ok());
  ASSERT_TRUE(opened.writer->finish().ok());
  for (const std::uint64_t threads : {1, 2, 4, 8}) {
    SCOPED_TRACE(threads);
    auto reader = spool::reopen(opened.file, threads);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    expect_same_batches(read_all(**reader), batches);
  }
  const std::vector<std::int64_t> starts = message_starts(*file_bytes(opened.file));
  const std::int64_t cut = starts[2] + 3 * (std::int64_t{1} << 20) + 12'345;
  ASSERT_EQ(::ftruncate(opened.file.handle().get(), cut), 0);
  auto reader = spool::reopen(opened.file, 4);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  std::shared_ptr<arrow::RecordBatch> batch;
  ASSERT_TRUE((*reader)->ReadNext(&batch).ok());
  const arrow::Status status = (*reader)->ReadNext(&batch);
  EXPECT_TRUE(status.IsIOError()) << status.ToString();
  EXPECT_NE(status.message().find("the spool file ends at byte " + std::to_string(cut)),
            std::string::npos)
      << status.ToString();
}

// What a result keeps must not hold a spool body: `owned_batch` copies the columns that have a
// buffer in one, wherever it sits, and keeps every other column and a batch without any as they
// are.
TEST(SpoolFile, OwnedBatchesHoldNoSpoolBodyAndEqualTheirSources) {
  const telva_arrow::common::ForeignMemory in_body = [](const arrow::Buffer& buffer) {
    return spool::in_spool_body(buffer);
  };
  const auto schema = mixed_schema();
  const auto batches = two_mixed_batches(schema);
  ScopedTmpdir tmpdir;
  std::vector<std::shared_ptr<arrow::RecordBatch>> detached;
  const auto file = spool_batches(schema, batches);
  for (const auto& batch : reopen_and_read(file)) {
    // A read batch with one column taken from memory: that column is kept, the others copied.
    auto mixed = batch->SetColumn(0, schema->field(0), batches[detached.size()]->column(0));
    ASSERT_TRUE(mixed.ok()) << mixed.status().ToString();
    auto out = telva_arrow::common::owned_batch(*mixed, in_body);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ((*out)->column_data(0), batches[detached.size()]->column_data(0));
    detached.push_back(*out);
  }
  expect_same_batches(detached, batches);
  for (const arrow::Buffer* buffer : all_buffers(detached)) {
    EXPECT_FALSE(spool::in_spool_body(*buffer));
  }
  for (const auto& batch : batches) {
    auto same = telva_arrow::common::owned_batch(batch, in_body);
    ASSERT_TRUE(same.ok()) << same.error().message();
    EXPECT_EQ(*same, batch);
  }
}

// --- A file cut short ------------------------------------------------------------------------

// A spool file cut short anywhere, before a reader opens it or under a reader that is reading it
// (another process can reach an unnamed file through /proc), gives an error: never a signal, and
// never a stream that silently ends early.
TEST(SpoolFile, AFileCutShortIsAnErrorWhereverItEnds) {
  const auto batches = counting_batches(4, 16'384);
  ScopedTmpdir tmpdir;
  const auto written = spool_batches(batches[0]->schema(), batches);
  const auto bytes = file_bytes(written);
  const std::vector<std::int64_t> starts = message_starts(*bytes);
  ASSERT_EQ(starts.size(), 7u);  // schema, four batches, end marker, size
  struct Cut {
    const char* where;
    std::int64_t size;
  };
  const std::vector<Cut> cuts = {
      {"empty", 0},
      {"inside the schema message", starts[0] + 12},
      {"after the schema message", starts[1]},
      {"inside a batch's metadata", starts[2] + 20},
      {"inside a body", (starts[2] + starts[3]) / 2},
      {"at a message boundary", starts[3]},
      {"before the end marker", starts[5]},
      {"inside the end marker", starts[5] + 4},
  };
  for (const Cut& cut : cuts) {
    for (const int read_first : {0, 1}) {
      SCOPED_TRACE(std::string(cut.where) + (read_first ? ", under a reader" : ", before"));
      if (read_first == 1 && cut.size <= starts[2]) continue;  // the reader has read past it
      // A file of its own with the same content, cut here.
      auto copy = open_or_fail(batches[0]->schema());
      for (const auto& batch : batches) ASSERT_TRUE(copy.writer->write(*batch, "write to").ok());
      ASSERT_TRUE(copy.writer->finish().ok());
      const int fd = copy.file.handle().get();
      std::vector<std::shared_ptr<arrow::RecordBatch>> got;
      std::unique_ptr<spool::SpoolReader> reader;
      if (read_first == 1) {
        auto opened = spool::reopen(copy.file);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        reader = std::move(*opened);
        std::shared_ptr<arrow::RecordBatch> batch;
        ASSERT_TRUE(reader->ReadNext(&batch).ok());
        got.push_back(batch);
      }
      ASSERT_EQ(::ftruncate(fd, cut.size), 0);
      if (reader == nullptr) {
        auto opened = spool::reopen(copy.file);
        if (!opened.ok()) {
          EXPECT_EQ(opened.error().kind(), TableDiffError::Kind::Read);
          EXPECT_NE(opened.error().message().find("could not read a spool file"),
                    std::string::npos);
          continue;
        }
        reader = std::move(*opened);
      }
      arrow::Status status;
      while (true) {
        std::shared_ptr<arrow::RecordBatch> batch;
        status = reader->ReadNext(&batch);
        if (!status.ok() || batch == nullptr) break;
        got.push_back(batch);
      }
      EXPECT_TRUE(status.IsIOError()) << status.ToString();
      EXPECT_NE(status.message().find("the spool file ends at byte " + std::to_string(cut.size)),
                std::string::npos)
          << status.ToString();
      expect_same_batches(got, std::vector(batches.begin(), batches.begin() + got.size()));
    }
  }
}

TEST(SpoolFile, HasNoNameInTheTemporaryDirectoryOnEitherCreationPath) {
  const auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  const auto batch = arrow::RecordBatch::Make(schema, 3, {json_array(arrow::int64(), "[1, 2, 3]")});
  const mode_t umask_now = ::umask(0022);
  ::umask(umask_now);
  using spool::internal::UnnamedFiles;
  for (const auto unnamed : {UnnamedFiles::Allowed, UnnamedFiles::Refused}) {
    SCOPED_TRACE(unnamed == UnnamedFiles::Allowed ? "unnamed file" : "named file removed at once");
    ScopedTmpdir tmpdir;
    const int descriptors = open_descriptors();
    {
      auto opened = spool::internal::open(schema, unnamed);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_TRUE(entries(tmpdir.path()).empty());
      EXPECT_EQ(open_descriptors(), descriptors + 2);  // the reading and the writing handle

      const int fd = opened->file.handle().get();
      EXPECT_GE(fd, 3);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      struct stat st{};
      ASSERT_EQ(::fstat(fd, &st), 0);
      EXPECT_EQ(st.st_nlink, 0u);
      // Only the file that had a name, however briefly, needed to be private.
      EXPECT_EQ(st.st_mode & 0777, unnamed == UnnamedFiles::Allowed ? (0666 & ~umask_now) : 0600u);

      ASSERT_TRUE(opened->writer->write(*batch, "write to").ok());
      ASSERT_TRUE(opened->writer->finish().ok());
      opened->writer.reset();
      EXPECT_EQ(open_descriptors(), descriptors + 1);
      {
        auto reader = spool::reopen(opened->file);
        ASSERT_TRUE(reader.ok()) << reader.error().message();
        EXPECT_EQ(open_descriptors(), descriptors + 2);
        expect_same_batches(read_all(**reader), {batch});
      }
      EXPECT_TRUE(entries(tmpdir.path()).empty());
    }
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

TEST(SpoolFile, NeverTakesTheNumberOfAClosedStandardStream) {
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(0);
  auto opened = spool::open(arrow::schema({}));
  const int fd = opened.ok() ? opened->file.handle().get() : -1;
  opened = telva_base::fail(TableDiffError::empty_key());  // closes everything before stdin is back
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_GE(fd, 3);
}

TEST(SpoolFile, MissingTemporaryDirectoryFailsToCreateAndNamesIt) {
  const std::string missing = "/tmp/varnel-no-such-dir/below";
  ScopedTmpdir tmpdir(missing);
  const int descriptors = open_descriptors();
  auto opened = spool::open(arrow::schema({arrow::field("n", arrow::int64())}));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), TableDiffError::Kind::Read);
  EXPECT_EQ(
      opened.error().message(),
      "failed to read table data: could not create a spool file in the temporary directory (" +
          missing +
          ", overridable with TMPDIR); it may be out of space: No such file or directory (errno "
          "2)");
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(SpoolFile, RefusedSchemaFailsToStartWritingAndLeavesNoHandle) {
  // A dictionary inside another dictionary's values: the IPC field paths cannot address it.
  const auto inner = arrow::dictionary(arrow::int8(), arrow::utf8());
  const auto schema =
      arrow::schema({arrow::field("d", arrow::dictionary(arrow::int8(), arrow::list(inner)))});
  const int descriptors = open_descriptors();
  auto opened = spool::open(schema);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), TableDiffError::Kind::Read);
  EXPECT_NE(opened.error().message().find("could not start writing to a spool file"),
            std::string::npos)
      << opened.error().message();
  EXPECT_NE(opened.error().message().find("NotImplemented"), std::string::npos);
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(SpoolFile, ReopenFailuresNameTheirStepAndCloseTheDuplicate) {
  const auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  const int descriptors = open_descriptors();
  {
    // A handle that cannot seek.
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const spool::FileHandle write_end(pipe_ends[1]);
    const spool::SpoolFile file(spool::FileHandle(pipe_ends[0]), schema);
    auto reader = spool::reopen(file);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().kind(), TableDiffError::Kind::Read);
    EXPECT_NE(reader.error().message().find("could not rewind a spool file"), std::string::npos);
    EXPECT_NE(reader.error().message().find("Illegal seek (errno 29)"), std::string::npos);
    EXPECT_EQ(open_descriptors(), descriptors + 2);
  }
  {
    // A writer dropped before it flushed anything leaves an empty file: no schema message.
    auto opened = open_or_fail(schema);
    opened.writer.reset();
    auto reader = spool::reopen(opened.file);
    ASSERT_FALSE(reader.ok());
    EXPECT_NE(reader.error().message().find("could not read a spool file"), std::string::npos);
    EXPECT_NE(reader.error().message().find("schema message"), std::string::npos);
    EXPECT_EQ(open_descriptors(), descriptors + 1);
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

// --- Running out of space --------------------------------------------------------------------

std::shared_ptr<arrow::RecordBatch> wide_batch(std::int64_t rows) {
  arrow::Int64Builder builder;
  EXPECT_TRUE(builder.Reserve(rows).ok());
  for (std::int64_t i = 0; i < rows; ++i) builder.UnsafeAppend(i * 7919);
  auto values = *builder.Finish();
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::int64())}), rows,
                                  {values});
}

// Writes until the file system refuses, then drops everything; returns the first write error.
TableDiffError fill_spool_file() {
  const auto batch = wide_batch(4096);  // 32 KiB per batch
  auto opened = open_or_fail(batch->schema());
  for (int i = 0; i < 4096; ++i) {
    const auto status = opened.writer->write(*batch, "write table data to");
    if (!status.ok()) return status.error();
  }
  const auto finished = opened.writer->finish();
  if (!finished.ok()) return finished.error();
  ADD_FAILURE() << "128 MiB fitted into the small file system";
  return TableDiffError::empty_key();
}

void expect_out_of_space(const TableDiffError& error, const std::string& dir,
                         const std::string& cause) {
  EXPECT_EQ(error.kind(), TableDiffError::Kind::Read);
  EXPECT_EQ(error.message().rfind(
                "failed to read table data: could not write table data to a spool file in "
                "the temporary directory (" +
                    dir + ", overridable with TMPDIR); it may be out of space: IOError: ",
                0),
            0u)
      << error.message();
  EXPECT_NE(error.message().find(cause), std::string::npos) << error.message();
}

// A real full disk: a 256 KiB tmpfs mounted in a mount namespace private to one thread, so
// nothing is visible outside the test and nothing outlives it. Needs the right to mount.
TEST(SpoolFile, FullDiskGivesReadAndFreesEverything) {
  ScopedTmpdir tmpdir;
  std::string skipped;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", tmpdir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
      skipped = std::string("cannot mount a private tmpfs here: ") + std::strerror(errno);
      return;
    }
    struct statvfs before{};
    ASSERT_EQ(::statvfs(tmpdir.path().c_str(), &before), 0);
    const int descriptors = open_descriptors();
    expect_out_of_space(fill_spool_file(), tmpdir.path(), "No space left on device");
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(entries(tmpdir.path()).empty());
    struct statvfs after{};
    ASSERT_EQ(::statvfs(tmpdir.path().c_str(), &after), 0);
    EXPECT_EQ(after.f_bfree, before.f_bfree);  // the anonymous file's space is released
    ::umount2(tmpdir.path().c_str(), MNT_DETACH);
  });
  worker.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The same failure from the file-size limit, which needs no privilege: the kernel refuses the
// write that crosses it (EFBIG), as it refuses one on a full disk.
TEST(SpoolFile, FileSizeLimitGivesReadAndLeavesNoDescriptor) {
  ScopedTmpdir tmpdir;
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);  // as CPython does at start-up
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const int descriptors = open_descriptors();
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const TableDiffError error = fill_spool_file();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  expect_out_of_space(error, tmpdir.path(), "File too large");
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_TRUE(entries(tmpdir.path()).empty());
}

}  // namespace
