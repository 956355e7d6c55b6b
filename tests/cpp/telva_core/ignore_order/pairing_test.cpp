/*
 * Pins down the rules by which added and removed items are paired: when pairing is allowed at all,
 * how distances are ordered, and which pairs are chosen. The selection cases feed offers into a
 * CandidateList and compare the partner picked for each added item.
 */
#include "telva_core/ignore_order/pairing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace telva_core::ignore_order::pairing {
namespace {

TEST(PairingRule, UnmatchedShareBoundary) {
  struct Case {
    std::size_t added, removed, keys1, keys2;
    bool allowed;
  };
  // The share is (added + removed) / (keys1 + keys2 + 1), and exactly 0.7 still passes. The added
  // one keeps the divisor above zero in the last row.
  const Case cases[] = {
      {3, 4, 5, 4, true},   // 7 / 10 is exactly 0.7
      {4, 4, 5, 5, false},  // 8 / 11
      {1, 0, 0, 1, true},   // 1 / 2
      {1, 1, 1, 1, true},   // 2 / 3
      {0, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairing_allowed(c.added, c.removed, c.keys1, c.keys2), c.allowed)
        << c.added << " " << c.removed << " " << c.keys1 << " " << c.keys2;
  }
}

TEST(Distance, TotalOrderAndBitEquality) {
  // Plain double comparison would call the two zeros equal; Distance keeps them apart.
  EXPECT_LT(Distance(-0.0), Distance(0.0));
  EXPECT_NE(Distance(-0.0), Distance(0.0));
  EXPECT_LT(Distance(0.0), Distance(0.1));
  EXPECT_LT(Distance(0.1), Distance(std::numeric_limits<double>::infinity()));
  EXPECT_LT(Distance(-1.0), Distance(-0.5));
  EXPECT_EQ(Distance(0.25), Distance(0.25));
}

using Partners = std::vector<std::optional<std::uint32_t>>;

struct Offer {
  double d;
  std::uint32_t added;
  std::uint32_t removed;
};

// The result is indexed by added item and holds the removed index or nullopt. select is called on
// an rvalue, so the list is given up there.
Partners run(const std::vector<Offer>& offers, std::size_t added, std::size_t removed) {
  CandidateList list;
  for (const auto& o : offers) list.offer(o.d, o.added, o.removed);
  return std::move(list).select(added, removed);
}

TEST(Selection, GreedyBySmallestDistanceWithLaterItemsFirstOnTies) {
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    std::size_t added, removed;
    Partners expected;
  };
  // In the third case 0.05 gives removed 0 to added 1, the 0.1 offer then finds removed 0 taken,
  // and added 0 falls back to removed 1 at 0.2. The limit of 0.3 is exclusive: the double just
  // below it still pairs.
  const std::vector<Case> cases = {
      {"all tied: the later added item takes the later removed item",
       {{0.1, 0, 0}, {0.1, 0, 1}, {0.1, 1, 0}, {0.1, 1, 1}},
       2,
       2,
       {0u, 1u}},
      {"smallest distance first", {{0.1, 0, 0}, {0.05, 1, 0}}, 2, 1, {std::nullopt, 0u}},
      {"a taken candidate leaves a larger one",
       {{0.1, 0, 0}, {0.2, 0, 1}, {0.05, 1, 0}},
       2,
       2,
       {1u, 0u}},
      {"0.3 is not a candidate", {{0.3, 0, 0}}, 1, 1, {std::nullopt}},
      {"just below 0.3 is", {{0.29999999999999993, 0, 0}}, 1, 1, {0u}},
      {"an added item pairs once", {{0.0, 0, 0}, {0.0, 0, 1}}, 1, 2, {1u}},
      {"no offers", {}, 2, 2, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.offers, c.added, c.removed), c.expected) << c.name;
}

}  // namespace
}  // namespace telva_core::ignore_order::pairing
