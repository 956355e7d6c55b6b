// The identity of list items without their keys, against the keys themselves: random values drawn
// from a small domain, so that equal keys from unequal values are common (1 against 1.0 inside
// tuples, a naive against an aware datetime, times apart by microseconds, reordered and repeated
// list items, dicts against dict subclasses, NaNs, dict keys of one instant).
#include "telva_core/ignore_order/item_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "telva_core/ignore_order/hash.hpp"
#include "telva_core/ignore_order/memo_tables.hpp"
#include "telva_core/path.hpp"
#include "value_builders.hpp"

namespace telva_core::ignore_order::hash {
namespace {

using namespace varnel_test::vb;  // NOLINT(build/namespaces)
namespace vb = varnel_test::vb;

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}

  Value value(int depth) {
    const int kind = depth <= 0 ? pick(9) : pick(17);
    switch (kind) {
      case 0:
        return i(pick(3));
      case 1:
        return f(std::array<double, 5>{0.0, -0.0, 1.0, 2.0, std::nan("")}[pick(5)]);
      case 2:
        return b(pick(2) == 1);
      case 3:
        return s(std::string(1, static_cast<char>('a' + pick(2))));
      case 4:
        return none();
      case 5:
        // One instant, naive or aware; the subclass never counts.
        return pick(2) == 0 ? vb::datetime(2020, 1, 1, 12, 0, 0, 0, std::nullopt,
                                           pick(2) == 0 ? "" : "Stamp")
                            : vb::datetime(2020, 1, 1, 13, 0, 0, 0, 3600);
      case 6:
        return vb::time(12, 0, 0, pick(2) * 500000,
                        pick(2) == 0 ? std::nullopt : std::optional<std::int32_t>(0));
      case 7:
        return pick(2) == 0 ? date(2020, 1, pick(2) + 1) : timedelta(pick(2), pick(2));
      case 8:
        return pick(2) == 0 ? opaque("Thing", pick(2) == 0 ? "a1" : "a2")
                            : cycle("Node", pick(2) == 0 ? "c1" : "c2");
      case 9:
      case 10:
        return Value::list(items(depth), pick(4) == 0 ? named("Row") : std::nullopt);
      case 11:
      case 12:
        return Value::tuple(items(depth));
      case 13:
        return pick(2) == 0 ? Value::set(items(0)) : Value::frozenset(items(0));
      case 14:
      case 15: {
        std::vector<value::ObjectEntry> es;
        const int n = pick(3);
        for (int k = 0; k < n; ++k) {
          es.push_back(entry(std::string(1, static_cast<char>('k' + pick(3))), value(depth - 1)));
        }
        if (pick(4) == 0) {
          // Keys of one instant: the key map keeps one of them.
          es.push_back(entry(pick(2) == 0 ? vb::datetime(2020, 1, 1, 12)
                                          : vb::datetime(2020, 1, 1, 13, 0, 0, 0, 3600),
                             value(0)));
          if (pick(2) == 0) es.push_back(entry(i(pick(2)), value(0)));
        }
        switch (pick(4)) {
          case 0:
            return classed(ClassKind::DictSubclass, "Sub", "t1", std::nullopt, std::move(es));
          case 1:
            return classed(ClassKind::Custom, pick(2) == 0 ? "P" : "Q", "t2", 0x10, std::move(es));
          default:
            return Value::object(value::Object::from_pairs(std::move(es)));
        }
      }
      default:
        // Python-equal tuples of different scalar types, in both orders.
        return pick(2) == 0 ? tuple(i(1), i(2))
                            : (pick(2) == 0 ? tuple(f(1.0), i(2)) : tuple(i(2), i(1)));
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  std::vector<Value> items(int depth) {
    std::vector<Value> out;
    const int n = pick(4);
    for (int k = 0; k < n; ++k) out.push_back(value(depth - 1));
    // A repeat of an earlier item now and then.
    if (!out.empty() && pick(3) == 0) out.push_back(out[static_cast<std::size_t>(pick(n))].clone());
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(ItemHash, AgreesWithTheKeysAndRegistersTuplesAsKeyingDoes) {
  Draw draw(20250101);
  for (int round = 0; round < 200; ++round) {
    std::vector<Value> pool;
    for (int k = 0; k < 24; ++k) pool.push_back(draw.value(3));

    // The same values keyed the old way in a memo of their own.
    MemoTables keying;
    std::vector<ItemKey> keys;
    for (const Value& v : pool) keys.push_back(keyed(v, keying, false).first);

    MemoTables hashing;
    std::vector<std::uint64_t> scratch;
    std::vector<std::uint64_t> hashes;
    for (const Value& v : pool) hashes.push_back(item_hash(v, hashing, scratch));
    ASSERT_EQ(hashing.tuple_keys.size(), keying.tuple_keys.size());
    for (std::size_t t = 0; t < keying.tuple_keys.size(); ++t) {
      EXPECT_EQ(hashing.tuple_keys[t], keying.tuple_keys[t]) << "tuple id " << t;
    }

    for (std::size_t a = 0; a < pool.size(); ++a) {
      const std::string shown = std::string(path::python_repr(pool[a]));
      EXPECT_EQ(hashes[a], key_hash(keys[a])) << shown;
      EXPECT_EQ(keyed(pool[a], hashing, false).first, keys[a]) << shown;
      for (std::size_t b = 0; b < pool.size(); ++b) {
        const bool equal = keys[a] == keys[b];
        EXPECT_EQ(same_item(pool[a], pool[b], hashing), equal)
            << shown << " against " << path::python_repr(pool[b]);
        if (equal) {
          EXPECT_EQ(hashes[a], hashes[b]) << shown;
        }
      }
    }
    if (HasFailure()) break;
  }
}

TEST(ItemHash, ListsIgnoreOrderAndRepetitionButNotItemTypes) {
  MemoTables memo;
  std::vector<std::uint64_t> scratch;
  const auto h = [&](const Value& v) { return item_hash(v, memo, scratch); };
  EXPECT_EQ(h(list(i(1), i(2), i(1))), h(list(i(2), i(1))));
  EXPECT_TRUE(same_item(list(i(1), i(2), i(1)), list(i(2), i(1)), memo));
  EXPECT_NE(h(list(i(1))), h(list(f(1.0))));
  EXPECT_NE(h(list()), h(list(list())));
  EXPECT_NE(h(list(i(1))), h(set(i(1))));
  EXPECT_EQ(h(dict(entry("a", i(1)))), h(dict_subclass("Sub", "t", entry("a", i(1)))));
  EXPECT_NE(h(dict(entry("a", i(1)))), h(custom("P", "t", 0x10, entry("a", i(1)))));
}

}  // namespace
}  // namespace telva_core::ignore_order::hash
