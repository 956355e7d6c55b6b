#include "telva_arrow/c_data/batch_check.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "telva_arrow/arrow_test_support.hpp"
#include "telva_arrow/c_data/batch_validation.hpp"

namespace telva_arrow::c_data {
namespace {

using varnel_test::arr;
using varnel_test::batch_of;

std::shared_ptr<arrow::Array> list_with_offsets(const std::vector<std::int32_t>& offsets,
                                                std::int64_t length, std::int64_t offset = 0) {
  auto values = arr(arrow::int64(), "[1, 2, 3, 4]");
  auto data = arrow::ArrayData::Make(
      arrow::list(arrow::int64()), length,
      {nullptr, arrow::Buffer::FromString(std::string(reinterpret_cast<const char*>(offsets.data()),
                                                      offsets.size() * sizeof(std::int32_t)))},
      {values->data()}, 0, offset);
  return arrow::MakeArray(data);
}

// A window sees what its rows reach and nothing else: slices of one batch can be checked apart.
TEST(BatchCheck, RowWindowsCheckWhatTheirRowsReach) {
  // Rows 0 and 1 are fine; row 2's offsets go back.
  auto batch = batch_of({list_with_offsets({0, 1, 3, 2, 4}, 4)});
  ASSERT_TRUE(check_batch_layout(*batch).ok());
  EXPECT_TRUE(check_batch_rows(*batch, 0, 2).ok());
  EXPECT_TRUE(check_batch_rows(*batch, 3, 4).ok());
  auto failed = check_batch_rows(*batch, 1, 3);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), TableDiffError::Kind::Read);
  EXPECT_EQ(failed.error().text(),
            "column \"c0\" is not valid Arrow data: its List(item: Int64) array has offsets that "
            "go back (3 then 2)");
  EXPECT_FALSE(validate_batch(*batch).ok());
}

TEST(BatchCheck, TheOneOffsetOfAnEmptyListCounts) {
  EXPECT_TRUE(validate_batch(*batch_of({list_with_offsets({4}, 0)})).ok());
  EXPECT_FALSE(validate_batch(*batch_of({list_with_offsets({5}, 0)})).ok());
  EXPECT_FALSE(validate_batch(*batch_of({list_with_offsets({0, 0, 9}, 1, 1)})).ok());
}

TEST(BatchCheck, AFixedSizeListCountsItsOffsetAgainstItsValues) {
  auto values = arr(arrow::int16(), "[1, 2, 3, 4]");
  auto type = arrow::fixed_size_list(arrow::int16(), 2);
  auto inside = arrow::ArrayData::Make(type, 1, {nullptr}, {values->data()}, 0, 1);
  EXPECT_TRUE(validate_batch(*batch_of({arrow::MakeArray(inside)})).ok());
  auto past = arrow::ArrayData::Make(type, 1, {nullptr}, {values->data()}, 0, 2);
  auto status = validate_batch(*batch_of({arrow::MakeArray(past)}));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text().find("reaches past its values"), std::string::npos);
}

// Well-formed values outside their type's usual range are the encoding's business, not the
// boundary's.
TEST(BatchCheck, ValuesOutsideTheUsualRangePass) {
  auto batch = batch_of({
      arr(arrow::date64(), "[1, -1, 86400001]"),
      arr(arrow::time32(arrow::TimeUnit::SECOND), "[86400, -1, 2147483647]"),
      arr(arrow::time64(arrow::TimeUnit::NANO), "[86400000000000, -5, 0]"),
  });
  EXPECT_TRUE(validate_batch(*batch).ok());
  // A decimal with more digits than its precision.
  auto wide = arr(arrow::decimal128(10, 1), R"(["123456789.1", "1.0", "0.0"])");
  auto narrow = wide->data()->Copy();
  narrow->type = arrow::decimal128(3, 1);
  EXPECT_TRUE(validate_batch(*batch_of({arrow::MakeArray(narrow)})).ok());
}

}  // namespace
}  // namespace telva_arrow::c_data
