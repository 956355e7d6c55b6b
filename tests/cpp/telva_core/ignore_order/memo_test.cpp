/*
 * Checks how ignore-order diffing asks a resolver about opaque and cycle tokens and what it does
 * with the answers. Some tests run a whole diff through diff_lines and compare the printed lines;
 * others call IgnoreOrderMemo::resolve directly. FakeResolver supplies the answers and counts the
 * questions, so a test can tell a cached answer from a repeated one. The counts outlive a run
 * while the cache does not, which is why some tests use a fresh FakeResolver and others go on
 * counting.
 */
#include "telva_core/ignore_order/memo.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diff_test_support.hpp"
// The shared builders, not the ignore-order tests' own ones next to this file.
#include "../../value_builders.hpp"

namespace {

using namespace varnel_test::vb;
using telva_core::diff::options::Resolution;
using telva_core::diff::options::Resolver;
using telva_core::ignore_order::IgnoreOrderMemo;
using varnel_test::diff_lines;
using Lines = std::vector<std::string>;

// A resolver that answers from a table and counts how often each identity is asked.
struct FakeResolver {
  std::map<std::string, std::shared_ptr<const Value>> owned;
  // Plain pointers, so the values pointed at must outlive every diff that uses the callback.
  std::map<std::string, const Value*> borrowed;
  std::map<std::string, int> calls;

  // The lambda captures this, so the FakeResolver must stay alive and in place while the callback
  // is in use. Entries added to the maps later are still seen, and an identity in both maps gets
  // the owned answer.
  Resolver callback() {
    return [this](std::string_view identity) -> std::optional<Resolution> {
      const std::string key(identity);
      // Counted before the lookups, so a question that ends in nullopt counts too.
      ++calls[key];
      if (auto it = owned.find(key); it != owned.end()) return Resolution::owned(it->second);
      if (auto it = borrowed.find(key); it != borrowed.end()) {
        return Resolution::borrowed(*it->second);
      }
      return std::nullopt;
    };
  }
};

std::shared_ptr<const Value> shared(Value v) {
  return std::make_shared<const Value>(std::move(v));
}

Value ten(const Value& v) {
  std::vector<Value> items;
  for (int k = 0; k < 10; ++k) items.push_back(v.clone());
  return Value::list(std::move(items));
}

TEST(IgnoreOrderMemo, AsksOncePerIdentityAndRun) {
  Value tokens = ten(opaque("Lock", "7f1"));
  Value fives = ten(i(5));

  FakeResolver unanswered;
  Lines changes;
  for (int k = 0; k < 10; ++k) {
    changes.push_back("type_changes root[" + std::to_string(k) + "] Lock -> int {} -> 5");
  }
  // The indexes are single digits, so all ten lines have equal length and the text decides, which
  // leaves them in index order.
  std::sort(changes.begin(), changes.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  EXPECT_EQ(diff_lines(tokens, fives, 512, unanswered.callback()), changes);
  // Ten tokens share one identity, yet it is asked once: a missing answer is remembered as well as
  // a given one.
  EXPECT_EQ(unanswered.calls, (std::map<std::string, int>{{"7f1", 1}}));

  FakeResolver answered;
  answered.owned["7f1"] = shared(i(5));
  EXPECT_EQ(diff_lines(tokens, fives, 512, answered.callback()), Lines{});
  EXPECT_EQ(answered.calls, (std::map<std::string, int>{{"7f1", 1}}));

  // Each run has its own cache.
  EXPECT_EQ(diff_lines(tokens, fives, 512, answered.callback()), Lines{});
  // One question from the run above plus one from this run; a cache shared between runs would have
  // left the count at 1.
  EXPECT_EQ(answered.calls["7f1"], 2);
}

TEST(IgnoreOrderMemo, EqualInputsNeverReachTheResolver) {
  FakeResolver r;
  Value t = list(opaque("Lock", "7f1"), dict(entry("c", cycle("Node", "7f2"))));
  // The same object stands on both sides. The resolver's tables are empty, but any question would
  // still leave an entry in calls.
  EXPECT_EQ(diff_lines(t, t, 512, r.callback()), Lines{});
  EXPECT_TRUE(r.calls.empty());
}

TEST(IgnoreOrderMemo, WithoutResolverTokensStayUnresolved) {
  EXPECT_EQ(diff_lines(dict(entry("a", opaque("Lock", "7f1"))), dict(entry("a", i(1)))),
            Lines{"type_changes root['a'] Lock -> int {} -> 1"});
  EXPECT_EQ(diff_lines(dict(entry("a", i(1))), dict(entry("a", cycle("Node", "7f2")))),
            Lines{"type_changes root['a'] int -> Node 1 -> {}"});
}

// The answers are lists, so the diff descends into them and reports under the token's own path:
// only index 1 differs, hence root['k'][1].
TEST(IgnoreOrderMemo, AnsweredTokensGoThroughTheWholeDispatch) {
  FakeResolver r;
  r.owned["a1"] = shared(list(i(1), i(2)));
  r.owned["a2"] = shared(list(i(1), i(3)));
  EXPECT_EQ(diff_lines(dict(entry("k", opaque("Seq", "a1"))), dict(entry("k", opaque("Seq", "a2"))),
                       512, r.callback()),
            Lines{"values_changed root['k'][1] 2 -> 3"});
  // Only one side answered: the answer is compared with the other side as it is.
  FakeResolver one;
  one.owned["a1"] = shared(s("x"));
  EXPECT_EQ(diff_lines(list(opaque("Seq", "a1")), list(s("y")), 512, one.callback()),
            Lines{"values_changed root[0] 'x' -> 'y'"});
}

TEST(IgnoreOrderMemo, CycleAnswersCountOnlyForTheSameClass) {
  // t2's attribute refers back to t2 itself; the caller answers with the object it holds.
  Value t2 = custom("Node", "c1", 0x2, entry("me", cycle("Node", "2")), entry("v", i(1)));
  FakeResolver r;
  // The answer is t2 itself, lent by pointer, so t2 has to outlive both diffs below.
  r.borrowed["2"] = &t2;
  Value same_class =
      custom("Node", "c1", 0x1,
             entry("me", custom("Node", "c1", 0x3, entry("me", i(0)), entry("v", i(1)))),
             entry("v", i(1)));
  // At root.me the answer is a Node like its counterpart and is compared; one level further the
  // same identity meets an int, so there the token stays a token (asked once, judged twice).
  EXPECT_EQ(diff_lines(same_class, t2, 512, r.callback()),
            Lines{"type_changes root.me.me int -> Node 0 -> {}"});
  EXPECT_EQ(r.calls["2"], 1);
  Value other_class = custom("Node", "c1", 0x1, entry("me", i(5)), entry("v", i(1)));
  EXPECT_EQ(diff_lines(other_class, t2, 512, r.callback()),
            Lines{"type_changes root.me int -> Node 5 -> {}"});
}

TEST(IgnoreOrderMemo, ResolveAppliesTheClassRuleOnEveryCall) {
  FakeResolver r;
  r.owned["c9"] = shared(custom("B", "cb", 0x9));
  IgnoreOrderMemo memo(r.callback());
  Value token = cycle("B", "c9");
  Value counterpart = custom("A", "ca", 0x8);
  // The classes A and B differ and the flag is false, so the answer is withheld; with true, the
  // next call hands out the same answer despite the mismatch.
  EXPECT_FALSE(memo.resolve(token, counterpart, false).has_value());
  auto kept = memo.resolve(token, counterpart, true);
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(kept->shared(), nullptr);
  EXPECT_EQ(kept->value().as_object().object_class()->display_name.view(), "B");
  EXPECT_TRUE(memo.resolve(token, custom("B", "cb", 0x7), false).has_value());
  // Three calls but one question: the refusal in the first call did not discard the stored answer.
  EXPECT_EQ(r.calls["c9"], 1);

  // Opaque answers count whatever the counterpart.
  r.owned["o1"] = shared(i(1));
  EXPECT_TRUE(memo.resolve(opaque("X", "o1"), s("text"), false).has_value());
}

// The last item is a list holding a token: resolve looks at the value it is given, not inside it.
// The flag is true throughout, so the class rule cannot be what turns these away.
TEST(IgnoreOrderMemo, OnlyTokensReachTheResolver) {
  FakeResolver r;
  IgnoreOrderMemo memo(r.callback());
  std::vector<Value> others;
  others.push_back(custom("P", "c1", 0x1));
  others.push_back(failed("P", "c1", 0x2));
  others.push_back(dict_subclass("D", "c3"));
  others.push_back(dict());
  others.push_back(i(1));
  others.push_back(list(opaque("X", "o1")));
  for (const Value& v : others) EXPECT_FALSE(memo.resolve(v, i(0), true).has_value());
  EXPECT_TRUE(r.calls.empty());
}

TEST(IgnoreOrderMemo, OwnedAnswersAreReleasedWhenTheRunEnds) {
  FakeResolver r;
  r.owned["a1"] = shared(list(i(1)));
  // A weak_ptr does not add to use_count, so the 1 expected at the end is the reference in
  // r.owned; a reference kept after the run would raise it.
  const std::weak_ptr<const Value> watch = r.owned["a1"];
  EXPECT_EQ(diff_lines(list(opaque("S", "a1")), list(list(i(2))), 512, r.callback()),
            Lines{"values_changed root[0][0] 1 -> 2"});
  EXPECT_EQ(watch.use_count(), 1);
}

}  // namespace
