#include "telva_base/cancellation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diff_test_support.hpp"
#include "report_lines.hpp"
#include "telva_base/disposal.hpp"
#include "telva_core/diff/diff_with_resolver.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/diff/pairs.hpp"
#include "telva_core/lcs.hpp"
#include "telva_core/path.hpp"
#include "telva_core/report.hpp"
#include "telva_core/unified_diff.hpp"
#include "value_builders.hpp"

namespace {

using namespace varnel_test::vb;
using telva_base::Cancellation;
using telva_base::CancellationCheck;
using telva_core::diff::diff_with_resolver;
using telva_core::diff::options::DiffOptions;
using telva_core::diff::options::Resolution;

// The outcome as lines, with "Cancelled" for a stopped run.
std::vector<std::string> outcome(const Value& t1, const Value& t2, bool ignore_order,
                                 telva_base::Cancellation* cancellation,
                                 telva_core::diff::options::Resolver resolver = {}) {
  auto result =
      diff_with_resolver(t1, t2, DiffOptions{512, ignore_order}, std::move(resolver), cancellation);
  if (!result.ok()) return {varnel_test::error_line(result.error())};
  return varnel_test::report_lines(*result);
}

// A poll that says stop at its `stop_at`-th look (never when 0), counting its looks and noting a
// call from any thread but the one that made it (helper threads of the pairing must not poll).
struct CountingPoll {
  int stop_at = 0;
  int looks = 0;
  std::thread::id owner = std::this_thread::get_id();
  std::atomic<bool> foreign{false};

  static bool poll(void* self) noexcept {
    auto* p = static_cast<CountingPoll*>(self);
    if (std::this_thread::get_id() != p->owner) p->foreign = true;
    return ++p->looks == p->stop_at;
  }
};

// n dicts {"id": k, "v": k}, of which the first `changed` hold k + 1 as "v": under ignore_order
// every changed item of one side is measured against every changed item of the other.
Value records(std::int64_t n, std::int64_t changed) {
  std::vector<Value> items;
  for (std::int64_t k = 0; k < n; ++k) {
    items.push_back(dict(entry("id", i(k)), entry("v", i(k < changed ? k + 1 : k))));
  }
  return Value::list(std::move(items));
}

// n dicts that agree on five fields, of which the first `changed` hold k + n as "v" and the rest
// k: under ignore_order no bound rules out a pair of changed items, so every such pair is
// measured.
Value near_records(std::int64_t n, std::int64_t changed) {
  std::vector<Value> items;
  for (std::int64_t k = 0; k < n; ++k) {
    items.push_back(dict(entry("a", i(0)), entry("b", i(0)), entry("c", i(0)), entry("d", i(0)),
                         entry("e", i(0)), entry("v", i(k < changed ? k + n : k))));
  }
  return Value::list(std::move(items));
}

Value alternating(std::int64_t n, std::int64_t first) {
  std::vector<Value> items;
  for (std::int64_t k = 0; k < n; ++k) items.push_back(i((k + first) % 2));
  return Value::list(std::move(items));
}

// Lines of about 150 distinct texts, each frequent enough to walk many positions of the other text
// and rare enough to escape the popularity heuristic of the line matching.
std::string many_lines(std::size_t n, std::size_t offset) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += "line " + std::to_string((k + offset) % 150) + "\n";
  return out;
}

TEST(DiffCancellation, AStoppedRunFailsWithoutAReport) {
  struct Case {
    const char* name;
    Value t1;
    Value t2;
    bool ignore_order;
  };
  std::vector<Case> cases;
  cases.push_back({"ordered dicts", records(4000, 0), records(4000, 4000), false});
  cases.push_back({"ignore_order pairing", near_records(3000, 0), near_records(3000, 600), true});
  cases.push_back(
      {"a longest-match search over scalars", alternating(20000, 0), alternating(20000, 1), false});
  cases.push_back(
      {"a unified diff of long texts", s(many_lines(20000, 0)), s(many_lines(20000, 1)), false});
  // One pair of long lists: its distance is measured by a nested diff that is stopped, and the
  // count, which cannot fail, must not let the run end with a report.
  cases.push_back({"a distance cut short inside the pairing", list(near_records(3000, 0)),
                   list(near_records(3000, 600)), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telva_base::Cancellation cancelled;
    cancelled.cancel();
    EXPECT_EQ(outcome(c.t1, c.t2, c.ignore_order, &cancelled),
              std::vector<std::string>{"Cancelled"});
    // The owner's poll, on the run's own thread: at the first look and well into the run.
    for (int stop_at : {1, 3}) {
      CountingPoll counting{stop_at};
      telva_base::Cancellation polled(&CountingPoll::poll, &counting);
      EXPECT_EQ(outcome(c.t1, c.t2, c.ignore_order, &polled),
                std::vector<std::string>{"Cancelled"});
      EXPECT_EQ(counting.looks, stop_at);
      EXPECT_FALSE(counting.foreign);
      EXPECT_TRUE(polled.cancelled());
    }
  }
}

std::vector<Value> int_items(std::int64_t first, std::int64_t end) {
  std::vector<Value> items;
  for (std::int64_t k = first; k < end; ++k) items.push_back(i(k));
  return items;
}

Value ints(std::int64_t first, std::int64_t end) {
  return Value::list(int_items(first, end));
}

Value dict_of(std::int64_t first, std::int64_t end) {
  std::vector<ObjectEntry> entries;
  for (std::int64_t k = first; k < end; ++k)
    entries.push_back(entry("k" + std::to_string(k), i(k)));
  return Value::object(Object::from_pairs(std::move(entries)));
}

// Looks 1 to `looks`, at most 16 of them spread evenly over the run, the first and last among
// them.
std::vector<int> spread_over(int looks) {
  std::vector<int> out;
  const int wanted = std::min(looks, 16);
  for (int k = 0; k < wanted; ++k) out.push_back(1 + (looks - 1) * k / std::max(wanted - 1, 1));
  return out;
}

TEST(DiffCancellation, LooksSpreadOverARunCanStopIt) {
  // Each input spends its looks in other phases: the equality walk that settles equal inputs, the
  // member digests and their sort, the identity keys of every item, the recording of thousands
  // of findings and the joining of removed and added items at the end of the run.
  struct Case {
    const char* name;
    Value t1;
    Value t2;
    bool ignore_order;
  };
  std::vector<Case> cases;
  cases.push_back({"equal inputs", records(3000, 0), records(3000, 0), false});
  cases.push_back({"sets sharing half their members", Value::set(int_items(0, 6000)),
                   Value::set(int_items(3000, 9000)), false});
  cases.push_back(
      {"ignore_order, every item changed", records(3000, 0), records(3000, 3000), true});
  // Too few shared to pair any: keyed, compared as keys and recorded.
  cases.push_back({"ignore_order, lists of distinct ints", ints(0, 6000), ints(5000, 11000), true});
  cases.push_back({"a list grown at its end", ints(0, 100), ints(0, 6000), false});
  cases.push_back({"dicts with keys of their own", dict_of(0, 3000), dict_of(0, 6000), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingPoll never;
    telva_base::Cancellation unstopped(&CountingPoll::poll, &never);
    const auto expected = outcome(c.t1, c.t2, c.ignore_order, &unstopped);
    ASSERT_EQ(expected, outcome(c.t1, c.t2, c.ignore_order, nullptr));
    ASSERT_GT(never.looks, 2);
    for (int stop_at : spread_over(never.looks)) {
      SCOPED_TRACE(testing::Message() << "stopped at look " << stop_at << " of " << never.looks);
      CountingPoll counting{stop_at};
      telva_base::Cancellation polled(&CountingPoll::poll, &counting);
      ASSERT_EQ(outcome(c.t1, c.t2, c.ignore_order, &polled),
                std::vector<std::string>{"Cancelled"});
      EXPECT_EQ(counting.looks, stop_at);
    }
  }
}

TEST(DiffCancellation, AStoppedRunOverPairsFailsWithoutAReport) {
  for (bool ignore_order : {false, true}) {
    SCOPED_TRACE(ignore_order ? "ignore_order" : "ordered");
    // Under ignore_order only a few changed items make the pairing long; ordered, many do.
    telva_core::diff::PathTree paths;
    std::vector<telva_core::diff::pairs::PairAt> pairs;
    pairs.push_back({telva_core::diff::PathTree::kRoot, 0, records(3000, 0),
                     records(3000, ignore_order ? 60 : 3000)});
    telva_base::Cancellation cancelled;
    cancelled.cancel();
    auto result = telva_core::diff::pairs::diff_pairs(paths, pairs, DiffOptions{512, ignore_order},
                                                      &cancelled);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_cancelled());
    telva_base::Cancellation live;
    EXPECT_EQ(varnel_test::report_lines(*telva_core::diff::pairs::diff_pairs(
                  paths, pairs, DiffOptions{512, ignore_order}, &live)),
              varnel_test::report_lines(*telva_core::diff::pairs::diff_pairs(
                  paths, pairs, DiffOptions{512, ignore_order})));
  }
}

// A disposer that keeps what it is handed until the test lets it go.
struct KeepingDisposer {
  static std::vector<std::unique_ptr<telva_base::Disposable>>& kept() {
    static std::vector<std::unique_ptr<telva_base::Disposable>> held;
    return held;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static void take(std::unique_ptr<telva_base::Disposable> garbage) noexcept {
    const std::lock_guard<std::mutex> lock(mutex());
    kept().push_back(std::move(garbage));
  }
  static std::size_t drop_all() {
    const std::lock_guard<std::mutex> lock(mutex());
    const std::size_t count = kept().size();
    kept().clear();
    return count;
  }
};

TEST(DiffCancellation, AStoppedRunHandsWhatItBuiltToItsDisposer) {
  // Stopped at its last look, each run has recorded thousands of findings: the report so far
  // goes to the disposer instead of being freed on the way out of the stop.
  telva_core::diff::PathTree paths;
  std::vector<telva_core::diff::pairs::PairAt> pairs;
  for (std::int64_t k = 0; k < 3000; ++k) {
    pairs.push_back({paths.add(telva_core::diff::PathTree::kRoot,
                               telva_core::path::PathSegment::index(static_cast<std::uint64_t>(k))),
                     1, dict(entry("v", i(k))), dict(entry("v", i(k + 1)))});
  }
  const auto run_pairs = [&](telva_base::Cancellation* cancellation) {
    auto result =
        telva_core::diff::pairs::diff_pairs(paths, pairs, DiffOptions{512, false}, cancellation);
    if (!result.ok()) return std::vector<std::string>{varnel_test::error_line(result.error())};
    return varnel_test::report_lines(*result);
  };
  const auto run_unordered = [](telva_base::Cancellation* cancellation) {
    return outcome(records(3000, 0), records(3000, 3000), true, cancellation);
  };
  for (const auto& run :
       {std::function<std::vector<std::string>(telva_base::Cancellation*)>(run_pairs),
        std::function<std::vector<std::string>(telva_base::Cancellation*)>(run_unordered)}) {
    CountingPoll never;
    telva_base::Cancellation unstopped(&CountingPoll::poll, &never);
    unstopped.set_disposer(&KeepingDisposer::take);
    ASSERT_NE(run(&unstopped), std::vector<std::string>{"Cancelled"});
    // A run nobody stops hands nothing over.
    EXPECT_EQ(KeepingDisposer::drop_all(), 0U);
    CountingPoll last{never.looks};
    telva_base::Cancellation stopped(&CountingPoll::poll, &last);
    stopped.set_disposer(&KeepingDisposer::take);
    EXPECT_EQ(run(&stopped), std::vector<std::string>{"Cancelled"});
    EXPECT_GE(KeepingDisposer::drop_all(), 1U);
  }
}

TEST(DiffCancellation, AStoppedSetDiffHandsItsDigestsAndFindingsToItsDisposer) {
  // Sets sharing half their members: digested first, then thousands of members recorded.
  const Value t1 = Value::set(int_items(0, 6000));
  const Value t2 = Value::set(int_items(3000, 9000));
  CountingPoll never;
  telva_base::Cancellation unstopped(&CountingPoll::poll, &never);
  ASSERT_NE(outcome(t1, t2, false, &unstopped), std::vector<std::string>{"Cancelled"});
  const auto handed_over = [&](int stop_at) {
    CountingPoll counting{stop_at};
    telva_base::Cancellation stopped(&CountingPoll::poll, &counting);
    stopped.set_disposer(&KeepingDisposer::take);
    EXPECT_EQ(outcome(t1, t2, false, &stopped), std::vector<std::string>{"Cancelled"});
    return KeepingDisposer::drop_all();
  };
  // Stopped among the digests, which the run's tables hold.
  const std::size_t digesting = handed_over(1);
  EXPECT_GE(digesting, 1U);
  // Stopped among the findings: those recorded so far go too.
  EXPECT_GT(handed_over(never.looks), digesting);
}

TEST(DiffCancellation, AStoppedOutputHandsWhatItBuiltToItsDisposer) {
  std::vector<ObjectEntry> before;
  std::vector<ObjectEntry> after;
  for (std::int64_t k = 0; k < 5000; ++k) {
    before.push_back(entry("k" + std::to_string(k), i(k)));
    after.push_back(entry("k" + std::to_string(k), i(k + 1)));
  }
  auto report = diff_with_resolver(Value::object(Object::from_pairs(std::move(before))),
                                   Value::object(Object::from_pairs(std::move(after))),
                                   DiffOptions{512, false}, {}, nullptr);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report->values_changed.size(), 5000U);
  const Value whole = report->to_value();
  // Stopped at its second look, well into the entries of its first category.
  CountingPoll second{2};
  telva_base::Cancellation cancellation(&CountingPoll::poll, &second);
  cancellation.set_disposer(&KeepingDisposer::take);
  telva_base::CancellationCheck check(&cancellation);
  EXPECT_EQ(report->to_value(check), std::nullopt);
  EXPECT_GE(KeepingDisposer::drop_all(), 1U);
  // The copy the stop cut short left the report itself whole.
  EXPECT_TRUE(report->to_value().eq(whole));
}

TEST(DiffCancellation, ARunNobodyStopsFindsWhatARunWithoutCancellationFinds) {
  const Value a =
      list(records(300, 0), near_records(500, 0), alternating(3000, 0), s(many_lines(500, 0)));
  const Value b =
      list(records(300, 40), near_records(500, 100), alternating(3000, 1), s(many_lines(500, 3)));
  for (bool ignore_order : {false, true}) {
    SCOPED_TRACE(ignore_order ? "ignore_order" : "ordered");
    const auto expected = outcome(a, b, ignore_order, nullptr);
    ASSERT_NE(expected, std::vector<std::string>{"Cancelled"});
    telva_base::Cancellation live;
    EXPECT_EQ(outcome(a, b, ignore_order, &live), expected);
    CountingPoll never;
    telva_base::Cancellation polled(&CountingPoll::poll, &never);
    EXPECT_EQ(outcome(a, b, ignore_order, &polled), expected);
    // The poll was consulted, only on this thread.
    EXPECT_GT(never.looks, 0);
    EXPECT_FALSE(never.foreign);
  }
}

TEST(DiffCancellation, ACancelFromAnotherThreadStopsALongRun) {
  // Seconds of pairing when nothing stops it, even in an optimised build.
  const Value a = records(20000, 0);
  const Value b = records(20000, 5000);
  telva_base::Cancellation cancellation;
  std::thread canceller([&cancellation] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancellation.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto lines = outcome(a, b, true, &cancellation);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(lines, std::vector<std::string>{"Cancelled"});
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(DiffCancellation, AResolverCallIsFollowedByALook) {
  // The caller's code run by the resolver is the one long step the counting cannot see: the
  // run looks right after it, even when the run has counted almost nothing.
  telva_base::Cancellation cancellation;
  const Value answer = dict(entry("x", i(2)));
  auto resolver = [&](std::string_view) -> std::optional<Resolution> {
    cancellation.cancel();
    return Resolution::borrowed(answer);
  };
  const Value t1 = dict(entry("k", opaque("C", "a1")));
  const Value t2 = dict(entry("k", dict(entry("x", i(1)))));
  EXPECT_EQ(outcome(t1, t2, false, &cancellation, resolver), std::vector<std::string>{"Cancelled"});
}

TEST(DiffCancellation, SearchesCountTheirWorkOnTheCheck) {
  // Unstopped, each of these searches walks billions of positions.
  telva_base::Cancellation cancellation;
  cancellation.cancel();
  const Value a = alternating(200000, 0);
  const Value b = alternating(200000, 1);
  {
    telva_base::CancellationCheck check(&cancellation);
    const auto codes = telva_core::lcs::opcodes_with(a.items(), b.items(), false, &check);
    EXPECT_TRUE(check.stopped());
  }
  {
    telva_base::CancellationCheck check(&cancellation);
    EXPECT_EQ(telva_core::unified_diff::str_diff_field(s(many_lines(400000, 0)),
                                                       s(many_lines(400000, 1)), &check),
              std::nullopt);
    EXPECT_TRUE(check.stopped());
  }
  // Without a check, or with one nobody cancels, the search runs to its end.
  const Value small_a = alternating(50, 0);
  const Value small_b = alternating(50, 1);
  telva_base::Cancellation live;
  telva_base::CancellationCheck check(&live);
  EXPECT_EQ(telva_core::lcs::opcodes_with(small_a.items(), small_b.items(), false, &check),
            telva_core::lcs::opcodes_with(small_a.items(), small_b.items(), false));
  EXPECT_FALSE(check.stopped());
}

}  // namespace
