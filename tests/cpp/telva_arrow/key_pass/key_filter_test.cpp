/*
 * Builds a key filter from random key sets of 0 to 100,000 keys and checks both answers: a member
 * must be let through, while fewer than a tenth of 100,000 fresh random keys may be, and none when
 * the set is empty.
 */
#include "telva_arrow/key_pass/key_filter.hpp"

#include <gtest/gtest.h>

#include <random>

namespace telva_arrow::key_pass {
namespace {

u128 random_key(std::mt19937_64& rng) {
  return (static_cast<u128>(rng()) << 64) | rng();
}

TEST(KeyFilter, PassesEveryMemberAndTurnsMostOtherKeysAway) {
  std::mt19937_64 rng(11);
  for (std::size_t size : {0u, 1u, 3u, 4u, 5u, 1000u, 100'000u}) {
    KeySet keys;
    while (keys.size() < size) keys.insert(random_key(rng));
    const KeyFilter filter(keys);
    for (const u128& key : keys) ASSERT_TRUE(filter.may_contain(key)) << size;
    std::size_t passed = 0;
    const std::size_t probes = 100'000;
    for (std::size_t i = 0; i < probes; ++i) passed += filter.may_contain(random_key(rng));
    if (size == 0) {
      EXPECT_EQ(passed, 0u);
    } else {
      EXPECT_LT(passed, probes / 10) << size;  // at most 1/16 expected
    }
  }
}

}  // namespace
}  // namespace telva_arrow::key_pass
