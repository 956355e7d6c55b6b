// Proves the link against the Arrow C++ libraries of the pyarrow wheel: two record batches go
// through an IPC stream over a plain file descriptor and come back intact.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "telva_arrow/common/compute_init.hpp"

namespace {

// The row count comes from `ids`, so both vectors must have the same length. EXPECT is used
// because the ASSERT macros return without a value, which a function returning a batch can't do.
std::shared_ptr<arrow::RecordBatch> make_batch(const std::shared_ptr<arrow::Schema>& schema,
                                               const std::vector<int64_t>& ids,
                                               const std::vector<std::string>& names) {
  arrow::Int64Builder id_builder;
  arrow::StringBuilder name_builder;
  EXPECT_TRUE(id_builder.AppendValues(ids).ok());
  EXPECT_TRUE(name_builder.AppendValues(names).ok());
  auto id_array = id_builder.Finish().ValueOrDie();
  auto name_array = name_builder.Finish().ValueOrDie();
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(ids.size()), {id_array, name_array});
}

TEST(ArrowIpcStream, RoundTripsTwoBatchesThroughAFileDescriptor) {
  auto schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  // Batches of three and one rows, the last holding a two-byte UTF-8 character, so that lengths
  // and text bytes both have to survive.
  std::vector<std::shared_ptr<arrow::RecordBatch>> written = {
      make_batch(schema, {1, 2, 3}, {"a", "b", "c"}),
      make_batch(schema, {4}, {"\xc3\xa9"}),
  };

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // The file behind `tmpfile` is deleted once its stream closes. The duplicate is taken first and
  // keeps the contents reachable.
  const int fd = ::dup(fileno(file));
  std::fclose(file);
  ASSERT_GE(fd, 0);

  {
    // The sink closes the descriptor it is given, so it gets a second duplicate and `fd` stays
    // open for reading.
    auto sink = arrow::io::FileOutputStream::Open(::dup(fd)).ValueOrDie();
    auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
    for (const auto& batch : written) ASSERT_TRUE(writer->WriteRecordBatch(*batch).ok());
    ASSERT_TRUE(writer->Close().ok());
    ASSERT_TRUE(sink->Close().ok());
  }

  // Duplicated descriptors share one file position, which writing left at the end; without the
  // seek the reader would find no stream.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto source = arrow::io::ReadableFile::Open(fd).ValueOrDie();
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(source).ValueOrDie();
  ASSERT_TRUE(reader->schema()->Equals(*schema));
  std::vector<std::shared_ptr<arrow::RecordBatch>> read;
  // The end of the stream is an OK status with a null batch, not an error, so both are looked at
  // on each turn.
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    ASSERT_TRUE(reader->ReadNext(&batch).ok());
    if (!batch) break;
    read.push_back(batch);
  }
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_TRUE(read[i]->Equals(*written[i]));
  ASSERT_TRUE(source->Close().ok());
}

TEST(ArrowCompute, InitialisesOnceAndIsReusable) {
  ASSERT_TRUE(telva_arrow::common::ensure_compute_initialized().ok());
  ASSERT_TRUE(telva_arrow::common::ensure_compute_initialized().ok());
}

}  // namespace
