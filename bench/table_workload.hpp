// The table benchmarks' workload: rows of 10 mixed columns, as a spool file yields them.
//
// Columns: id Int64 and code Utf8 (the key); qty Int32, price Float64, ratio Float32, name Utf8,
// created and updated Timestamp(us, "UTC"), region Dictionary(Int32, Utf8), flag Boolean (the
// values). Batches of 65,536 rows.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace varnel_bench {

inline constexpr std::int64_t kBatchRows = 65'536;

// Prints the error and ends the process, so code that builds a batch can wrap each Arrow call in
// it and needs no error path of its own.
inline void check(const arrow::Status& status) {
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    std::exit(1);
  }
}

// The order of fields matters: make_batch takes the timestamp types from positions 6 and 7 and
// hands over its columns by position.
inline std::shared_ptr<arrow::Schema> workload_schema() {
  return arrow::schema({
      arrow::field("id", arrow::int64()),
      arrow::field("code", arrow::utf8()),
      arrow::field("qty", arrow::int32()),
      arrow::field("price", arrow::float64()),
      arrow::field("ratio", arrow::float32()),
      arrow::field("name", arrow::utf8()),
      arrow::field("created", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
      arrow::field("updated", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
      arrow::field("region", arrow::dictionary(arrow::int32(), arrow::utf8())),
      arrow::field("flag", arrow::boolean()),
  });
}

// Rows with ids first_id .. first_id + rows - 1 and random other cells.
inline std::shared_ptr<arrow::RecordBatch> make_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                      std::int64_t first_id, std::int64_t rows,
                                                      std::mt19937_64& rng) {
  arrow::Int64Builder id;
  arrow::StringBuilder code, name;
  arrow::Int32Builder qty;
  arrow::DoubleBuilder price;
  arrow::FloatBuilder ratio;
  // Taking the type from the schema keeps the unit and time zone of the column equal to those the
  // batch declares.
  arrow::TimestampBuilder created(schema->field(6)->type(), arrow::default_memory_pool());
  arrow::TimestampBuilder updated(schema->field(7)->type(), arrow::default_memory_pool());
  arrow::StringDictionary32Builder region;  // the schema's Int32 indices
  arrow::BooleanBuilder flag;
  static const char* kRegions[] = {"north", "south", "east", "west", "central"};
  const char letters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string text;
  // The rows depend on the order of the draws, so adding, removing or moving one changes all later
  // cells for the same seed.
  for (std::int64_t i = 0; i < rows; ++i) {
    check(id.Append(first_id + i));
    text.assign(6, 'x');
    for (char& c : text) c = letters[rng() % 26];
    check(code.Append(text));
    check(qty.Append(static_cast<std::int32_t>(rng() % 1000)));
    check(price.Append(static_cast<double>(rng() % 100000) / 100.0));
    check(ratio.Append(static_cast<float>(rng() % 1000) / 7.0f));
    // Names have 8 to 24 letters. The x characters only set the length and are overwritten by the
    // next loop.
    text.assign(8 + rng() % 17, 'x');
    for (char& c : text) c = letters[rng() % 26];
    // About one name in 20 is null. The text has been drawn by then either way, so a null does not
    // shift the random sequence.
    check(rng() % 20 == 0 ? name.AppendNull() : name.Append(text));
    // Microseconds since the epoch, spread over 10^12 of them, about 11.6 days.
    const std::int64_t t =
        1'700'000'000'000'000 + static_cast<std::int64_t>(rng() % 1'000'000'000'000);
    check(created.Append(t));
    // The offset is under 86,400 seconds, so a row is updated less than a day after it was created
    // and never before.
    check(updated.Append(t + static_cast<std::int64_t>(rng() % 86'400'000'000)));
    // The builder lives for one batch and numbers regions as they first appear, so the same region
    // can have different indices in two batches.
    check(region.Append(kRegions[rng() % 5]));
    check(flag.Append(rng() % 2 == 0));
  }
  // Slots follow the schema's field order. RecordBatch::Make does not check the columns against
  // the schema, so a swapped pair would not be reported here.
  std::vector<std::shared_ptr<arrow::Array>> columns(10);
  check(id.Finish(&columns[0]));
  check(code.Finish(&columns[1]));
  check(qty.Finish(&columns[2]));
  check(price.Finish(&columns[3]));
  check(ratio.Finish(&columns[4]));
  check(name.Finish(&columns[5]));
  check(created.Finish(&columns[6]));
  check(updated.Finish(&columns[7]));
  check(region.Finish(&columns[8]));
  check(flag.Finish(&columns[9]));
  return arrow::RecordBatch::Make(schema, rows, columns);
}

}  // namespace varnel_bench
