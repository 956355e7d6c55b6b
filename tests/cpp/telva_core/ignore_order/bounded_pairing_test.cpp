// The bounded pairing search against the exhaustive one: on generated inputs built to sit near the
// candidate distance, with ties, NaN, 1 / 1.0 / True, nested dicts and lists, sets, tuples, custom
// objects and resolver tokens, both must give byte-identical reports (or the same error), at one
// thread and at several, with the production pass budget and with one that forces many passes.
#include "telva_core/ignore_order/bounded_pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "telva_core/diff/diff_with_resolver.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/ignore_order/pair_bounds.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "value_builders.hpp"

namespace telva_core::ignore_order {
namespace {

using namespace varnel_test::vb;  // NOLINT(build/namespaces)
using diff::options::DiffOptions;
using Search = PairingOptions::Search;

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Random values whose pair distances crowd around the candidate limit: records drawn from a few
// key sets over small pools of scalars, so that many pairs differ in the same number of leaves.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Whether values may hold tuples, tokens and non-string keys, which keep a list on the
  // exhaustive search.
  bool context_bound = true;

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  Value scalar() {
    switch (below(17)) {
      case 0:
        return i(0);
      case 1:
        return i(1);
      case 2:
        return i(2);
      case 3:
        return f(2.0);
      case 4:
        return f(1.0);
      case 5:
        return b(true);
      case 6:
        return b(false);
      case 7:
        return none();
      case 8:
        return f(kNan);
      case 9:
        return f(-0.0);
      case 10:
        return s("x");
      case 11:
        return s("y");
      case 12:
        return i(static_cast<std::int64_t>(below(5)) + 100);
      case 13:
        return pow2(70, chance(0.5));
      case 14:
        return varnel_test::vb::datetime(
            2020, 1, 1, static_cast<int>(below(3)), 0, 0, 0,
            chance(0.5) ? std::optional<std::int32_t>(3600) : std::nullopt);
      case 15:
        return varnel_test::vb::date(2020, 1, 1 + static_cast<int>(below(2)));
      default:
        return varnel_test::vb::timedelta(static_cast<std::int64_t>(below(3)), 0);
    }
  }

  Value value(int depth) {
    std::size_t pick = below(100);
    if (depth <= 0 || pick < 62) return scalar();
    if (pick < 74) return record(depth - 1);
    if (pick < 84) {
      std::vector<Value> items;
      const std::size_t n = below(4);
      for (std::size_t k = 0; k < n; ++k) items.push_back(chance(0.7) ? scalar() : record(0));
      return Value::list(std::move(items));
    }
    if (pick < 88) {
      std::vector<Value> items;
      for (std::size_t k = below(3); k > 0; --k) items.push_back(scalar());
      return Value::set(std::move(items));
    }
    if (!context_bound && pick >= 88) pick = 91 + pick % 6;
    if (pick < 91) return tuple(scalar(), scalar());
    if (pick < 95) {
      const std::uint64_t address = 0x1000 + below(4);
      return classed(ClassKind::Custom, "P", "c1", address,
                     entries(entry("x", scalar()), entry("y", scalar())));
    }
    if (pick < 97) return dict(entry(i(static_cast<std::int64_t>(below(2))), scalar()));
    return opaque("Thing", below(2) == 0 ? "a1" : "a2");
  }

  // A dict over one of a few key sets.
  Value record(int depth) {
    static const std::vector<std::vector<const char*>> kKeySets = {
        {"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {"a", "b", "c"}, {"a", "c", "e", "f"}, {"b"}};
    const auto& keys = kKeySets[below(kKeySets.size())];
    std::vector<ObjectEntry> es;
    for (const char* k : keys) es.push_back(entry(k, value(depth)));
    return Value::object(Object::from_pairs(std::move(es)));
  }

  // A copy of `v` with some leaves changed, keys dropped or added.
  Value mutate(const Value& v, int depth) {
    if (v.is_object() && v.as_object().object_class() == nullptr && chance(0.8)) {
      std::vector<ObjectEntry> es;
      for (const ObjectEntry& e : v.as_object().entries()) {
        if (chance(0.05)) continue;
        es.push_back(ObjectEntry{e.key.clone(),
                                 chance(0.25) ? mutate(e.value, depth - 1) : e.value.clone()});
      }
      if (chance(0.05)) es.push_back(entry("z", scalar()));
      return Value::object(Object::from_pairs(std::move(es)));
    }
    if (v.kind() == ValueKind::List && chance(0.7)) {
      std::vector<Value> items;
      for (const Value& item : v.items())
        items.push_back(chance(0.3) ? mutate(item, depth) : item.clone());
      if (chance(0.2)) items.push_back(scalar());
      return Value::list(std::move(items));
    }
    return chance(0.8) ? scalar() : value(depth);
  }

  // Two lists of records: the second keeps, changes, drops, duplicates and adds items, shuffled.
  std::pair<Value, Value> lists(std::size_t n, int depth) {
    std::vector<Value> t1;
    std::vector<Value> t2;
    for (std::size_t k = 0; k < n; ++k) {
      Value item = chance(0.85) ? record(depth) : value(depth);
      const std::size_t fate = below(20);
      if (fate < 8) {
        t2.push_back(item.clone());
      } else if (fate < 16) {
        t2.push_back(mutate(item, depth));
      } else if (fate < 17) {
        t2.push_back(item.clone());
        t2.push_back(mutate(item, depth));
      } else if (fate < 18) {
        t2.push_back(record(depth));
      }
      if (chance(0.05)) t1.push_back(item.clone());
      t1.push_back(std::move(item));
    }
    std::shuffle(t2.begin(), t2.end(), rng_);
    return {Value::list(std::move(t1)), Value::list(std::move(t2))};
  }

 private:
  std::mt19937_64 rng_;
};

// Answers the token "a1" with a record and leaves "a2" unanswered.
diff::options::Resolver resolver(const std::shared_ptr<const Value>& answer) {
  return [answer](std::string_view identity) -> std::optional<diff::options::Resolution> {
    if (identity == "a1") return diff::options::Resolution::owned(answer);
    return std::nullopt;
  };
}

std::string outcome(const Value& t1, const Value& t2, std::size_t max_depth, Search search,
                    std::size_t threads, std::size_t pass_budget,
                    const std::shared_ptr<const Value>& answer) {
  DiffOptions options;
  options.max_depth = max_depth;
  options.ignore_order = true;
  options.pairing.search = search;
  options.pairing.threads = threads;
  options.pairing.pass_budget = pass_budget;
  auto r = diff::diff_with_resolver(t1, t2, options, resolver(answer));
  if (!r.ok()) {
    return std::string(r.error().is_max_depth() ? "max depth " : "utc ") + r.error().path();
  }
  return std::string(path::python_repr(r.value().to_value()));
}

TEST(BoundedPairing, SelectsWhatTheExhaustiveSearchSelects) {
  Generator gen(20240601);
  const auto answer = std::make_shared<const Value>(
      dict(entry("a", i(1)), entry("b", list(i(2), s("x"))), entry("c", none())));
  int differing = 0;
  for (int round = 0; round < 600; ++round) {
    gen.context_bound = round % 4 == 0;
    const std::size_t n = 1 + gen.below(round % 10 == 0 ? 60 : 14);
    const int depth = 1 + static_cast<int>(gen.below(3));
    auto [a, b] = gen.lists(n, depth);
    // Some rounds nest the lists inside a record, so that inner lists are paired while the outer
    // items are measured.
    Value t1 = std::move(a);
    Value t2 = std::move(b);
    if (round % 3 == 1) {
      auto [c, d] = gen.lists(3, 1);
      t1 = list(dict(entry("id", i(1)), entry("l", std::move(t1))), std::move(c));
      t2 = list(dict(entry("id", i(2)), entry("l", std::move(t2))), std::move(d));
    }
    const std::size_t max_depth = round % 7 == 0 ? 2 + gen.below(3) : 512;
    const std::string expected = outcome(t1, t2, max_depth, Search::Exhaustive, 1, 0, answer);
    const std::string one = outcome(t1, t2, max_depth, Search::Bounded, 1, 1, answer);
    const std::string many = outcome(t1, t2, max_depth, Search::Bounded, 4, 0, answer);
    const std::string automatic = outcome(t1, t2, max_depth, Search::Auto, 0, 0, answer);
    EXPECT_EQ(one, expected) << "round " << round << "\n"
                             << path::python_repr(t1) << "\n"
                             << path::python_repr(t2);
    EXPECT_EQ(many, expected) << "round " << round;
    EXPECT_EQ(automatic, expected) << "round " << round;
    if (expected.find("iterable_item") == std::string::npos) ++differing;
    if (HasFailure()) break;
  }
  // The inputs are meant to pair items, not merely to add and remove them.
  EXPECT_GT(differing, 100);
}

}  // namespace
}  // namespace telva_core::ignore_order
