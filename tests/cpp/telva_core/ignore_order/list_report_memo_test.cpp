// Replaying the kept report of a list pair diffed before against diffing it afresh: nested lists
// whose levels hold further items beside the next level (scalars, records, tuples, sets, resolver
// tokens), changed at the bottom and at a few levels on the way, under max_depth limits that cut
// through them, must give the same report or the same error either way.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "telva_core/diff/diff_with_resolver.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "value_builders.hpp"

namespace telva_core::ignore_order {
namespace {

using namespace varnel_test::vb;  // NOLINT(build/namespaces)
using diff::options::DiffOptions;

class Nests {
 public:
  explicit Nests(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  Value extra() {
    switch (below(8)) {
      case 0:
        return s(below(2) == 0 ? "x" : "y");
      case 1:
        return dict(entry("a", i(static_cast<std::int64_t>(below(3)))), entry("b", list(i(1))));
      case 2:
        return tuple(i(1), f(2.0));
      case 3:
        return set(i(1), i(static_cast<std::int64_t>(below(3))));
      case 4:
        return opaque("Thing", below(2) == 0 ? "a1" : "a2");
      default:
        return i(static_cast<std::int64_t>(below(4)));
    }
  }

  // Two nests of `levels` lists: every level holds the next one and up to two extras; the second
  // nest differs at the bottom and, at a few levels, in an extra.
  std::pair<Value, Value> make(std::size_t levels) {
    Value a = list(i(1), extra());
    Value b = list(i(2), a.items()[1].clone());
    for (std::size_t k = 1; k < levels; ++k) {
      std::vector<Value> xs;
      std::vector<Value> ys;
      xs.push_back(std::move(a));
      ys.push_back(std::move(b));
      for (std::size_t n = below(3); n > 0; --n) {
        Value e = extra();
        ys.push_back(below(6) == 0 ? extra() : e.clone());
        xs.push_back(std::move(e));
      }
      if (below(2) == 0) std::swap(ys.front(), ys.back());
      a = Value::list(std::move(xs));
      b = Value::list(std::move(ys));
    }
    return {std::move(a), std::move(b)};
  }

 private:
  std::mt19937_64 rng_;
};

std::string outcome(const Value& t1, const Value& t2, std::size_t max_depth, bool replay,
                    const std::shared_ptr<const Value>& answer) {
  DiffOptions options;
  options.max_depth = max_depth;
  options.ignore_order = true;
  options.pairing.replay_reports = replay;
  const auto resolver =
      [answer](std::string_view identity) -> std::optional<diff::options::Resolution> {
    if (identity == "a1") return diff::options::Resolution::owned(answer);
    return std::nullopt;
  };
  auto r = diff::diff_with_resolver(t1, t2, options, resolver);
  if (!r.ok()) {
    return std::string(r.error().is_max_depth() ? "max depth " : "utc ") + r.error().path();
  }
  return std::string(path::python_repr(r.value().to_value()));
}

TEST(ListReportReplay, GivesWhatDiffingAfreshGives) {
  Nests gen(77);
  const auto answer = std::make_shared<const Value>(list(dict(entry("a", i(1))), i(3)));
  for (int round = 0; round < 300; ++round) {
    const std::size_t levels = 1 + gen.below(round % 10 == 0 ? 40 : 8);
    auto [t1, t2] = gen.make(levels);
    const std::size_t max_depth = round % 3 == 0 ? 1 + gen.below(levels + 2) : 512;
    const std::string fresh = outcome(t1, t2, max_depth, false, answer);
    EXPECT_EQ(outcome(t1, t2, max_depth, true, answer), fresh) << "round " << round << "\n"
                                                               << path::python_repr(t1) << "\n"
                                                               << path::python_repr(t2);
    if (HasFailure()) break;
  }
}

TEST(ListReportReplay, NestedListsDifferingAtTheBottom) {
  // The deepest nesting the default max_depth allows, as the benchmark row has it.
  const Value t1 = nested_list(511, i(1));
  const Value t2 = nested_list(511, i(2));
  std::string expected = "{'values_changed': {'root";
  for (int k = 0; k < 511; ++k) expected += "[0]";
  expected += "': {'new_value': 2, 'old_value': 1}}}";
  EXPECT_EQ(outcome(t1, t2, 512, true, nullptr), expected);
}

}  // namespace
}  // namespace telva_core::ignore_order
