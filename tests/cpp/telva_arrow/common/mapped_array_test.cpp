#include "telva_arrow/common/mapped_array.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace telva_arrow::common {
namespace {

// Whether each page of [data, data + bytes) is resident, as the kernel reports it.
std::vector<bool> resident_pages(const void* data, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags((bytes + page - 1) / page);
  EXPECT_EQ(mincore(const_cast<void*>(data), bytes, flags.data()), 0);
  std::vector<bool> resident;
  for (const unsigned char f : flags) resident.push_back((f & 1) != 0);
  return resident;
}

TEST(MappedArray, GrowthByRemappingKeepsEveryElement) {
  MappedArray<std::uint64_t> array;
  EXPECT_TRUE(array.empty());
  // 24 MiB: the mapping moves several times on the way.
  constexpr std::size_t n = 3 << 20;
  for (std::size_t i = 0; i < n / 2; ++i) array.push_back(i * 2654435761u);
  std::uint64_t* rest = array.extend(n - n / 2);
  for (std::size_t i = n / 2; i < n; ++i) rest[i - n / 2] = i * 2654435761u;
  ASSERT_EQ(array.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(array[i], i * 2654435761u) << i;

  MappedArray<std::uint64_t> moved = std::move(array);
  EXPECT_EQ(moved.size(), n);
  EXPECT_EQ(moved[n - 1], (n - 1) * 2654435761u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  moved.push_back(7);
  EXPECT_EQ(moved[0], 7u);
}

// A released range leaves the process (the pages it wholly covers are no longer resident and
// read as zeros); the pages it covers only in part, and everything outside it, keep their data.
TEST(MappedArray, ReleaseHandsBackOnlyWholePagesInsideTheRange) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t per_page = page / sizeof(std::uint64_t);
  MappedArray<std::uint64_t> array;
  const std::size_t n = 8 * per_page;
  std::uint64_t* data = array.extend(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = i + 1;
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(data) % page, 0u);
  EXPECT_EQ(resident_pages(data, n * sizeof(std::uint64_t)), std::vector<bool>(8, true));

  // From the middle of page 1 to the middle of page 5: pages 2, 3 and 4 go.
  array.release(per_page + per_page / 2, 5 * per_page + 1);
  EXPECT_EQ(resident_pages(data, n * sizeof(std::uint64_t)),
            (std::vector<bool>{true, true, false, false, false, true, true, true}));
  for (std::size_t i = 0; i < n; ++i) {
    const bool gone = i >= 2 * per_page && i < 5 * per_page;
    ASSERT_EQ(array[i], gone ? 0u : i + 1) << i;
  }
  // A range inside one page releases nothing; an empty or reversed one neither.
  array.release(6 * per_page + 1, 7 * per_page - 1);
  array.release(7 * per_page, 7 * per_page);
  array.release(8 * per_page, 6 * per_page);
  EXPECT_EQ(array[6 * per_page + 2], 6 * per_page + 3);
  EXPECT_EQ(array[7 * per_page], 7 * per_page + 1);
}

}  // namespace
}  // namespace telva_arrow::common
