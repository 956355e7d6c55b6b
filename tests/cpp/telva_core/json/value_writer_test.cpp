#include "telva_core/json/value_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_base/disposal.hpp"
#include "telva_core/json/value_bridge.hpp"
#include "telva_core/json/writer.hpp"
#include "value_builders.hpp"

namespace telva_core::value {
namespace {

namespace vb = varnel_test::vb;

TEST(ToJsonString, TakesTheDirectWriterOnlyWhereTheTreeWouldLoseSomething) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    bool force_writer;
    std::string text;
  };
  Case cases[] = {
      {vb::list(vb::f(std::nan("")), vb::f(inf), vb::f(-inf)), false, "[NaN,Infinity,-Infinity]"},
      {vb::list(vb::pow2(70), vb::pow2(65, true)), false,
       "[1180591620717411303424,-36893488147419103232]"},
      {vb::list(vb::f(0.1), vb::i(-3), vb::s("\xC3\xA9\n")), false, "[0.1,-3,\"\xC3\xA9\\n\"]"},
      {vb::list(vb::s("a\xED\xA0\x80")), true, "[\"a\\ud800\"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json_string(c.value, c.force_writer), c.text);
  }
  // Without a number the tree cannot carry, the text is the tree's, whichever writer runs.
  const Value plain = vb::list(vb::f(1e22), vb::none(), vb::b(true), vb::s("x"));
  EXPECT_EQ(json::to_json_string(plain, false), json::to_compact_string(json::to_json_tree(plain)));
  EXPECT_EQ(json::to_json_string(plain, true), json::to_json_string(plain, false));
}

// Counts what a stopped text hands over, and frees it at once.
std::size_t disposed = 0;
void count_disposed(std::unique_ptr<telva_base::Disposable> garbage) noexcept {
  if (garbage) ++disposed;
}

// Says stop from its `stop_at`-th call on: after the look for written numbers, which walks the
// value first, so that the stop comes while the tree is built.
struct StopAtPoll {
  std::size_t calls = 0;
  std::size_t stop_at = 0;
  static bool poll(void* self) noexcept {
    auto* p = static_cast<StopAtPoll*>(self);
    return ++p->calls >= p->stop_at;
  }
};

TEST(ToJsonString, AStoppedTextHandsItsTreeToTheDisposer) {
  constexpr std::int64_t kItems = 5000;
  std::vector<Value> items;
  for (std::int64_t k = 0; k < kItems; ++k) items.push_back(vb::list(vb::i(k)));
  const Value value = Value::list(std::move(items));
  // Each item is two values; the look walks them all before the tree is begun.
  const std::size_t look_polls = 2 * kItems / telva_base::CancellationCheck::kInterval;
  {
    telva_base::Cancellation cancellation;
    cancellation.set_disposer(&count_disposed);
    telva_base::CancellationCheck check(&cancellation);
    ASSERT_TRUE(json::to_json_string(value, false, check).has_value());
  }
  EXPECT_EQ(disposed, 0U);
  StopAtPoll stop{0, look_polls + 2};
  telva_base::Cancellation cancellation(&StopAtPoll::poll, &stop);
  cancellation.set_disposer(&count_disposed);
  telva_base::CancellationCheck check(&cancellation);
  EXPECT_FALSE(json::to_json_string(value, false, check).has_value());
  EXPECT_EQ(disposed, 1U);
}

// The look for numbers the tree cannot carry walks the whole report before a byte is written, so
// it must look at the request as the writing does: a value whose only big number comes last is
// walked twice, and the request is looked at in both walks.
bool count_poll(void* polls) noexcept {
  ++*static_cast<std::size_t*>(polls);
  return false;
}

TEST(ToJsonString, TheLookForWrittenNumbersHearsAStop) {
  constexpr std::int64_t kItems = 100'000;
  std::vector<Value> items;
  for (std::int64_t k = 0; k < kItems; ++k) items.push_back(vb::i(k));
  items.push_back(vb::pow2(70));
  const Value value = Value::list(std::move(items));
  std::size_t polls = 0;
  telva_base::Cancellation cancellation(&count_poll, &polls);
  telva_base::CancellationCheck check(&cancellation);
  ASSERT_TRUE(json::to_json_string(value, false, check).has_value());
  const std::size_t one_walk = kItems / telva_base::CancellationCheck::kInterval;
  EXPECT_GE(polls, 2 * one_walk - 2);
}

TEST(WriteJsonStrContent, EscapesRunsAndLoneSurrogates) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"\t\x1f\x7f\xC3\xA9", "\\\"\\t\\u001f\x7f\xC3\xA9"},
      {"a\xED\xB0\x80"
       "b",
       "a\\udc00b"},
      {"\xED\xA0\x80", "\\ud800"},
      {"\xED\xA0\xBD\xED\xB8\x80\\", "\\ud83d\\ude00\\\\"},
      {"\xED\x9F\xBF\n", "\xED\x9F\xBF\\n"},  // U+D7FF is an ordinary character
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    json::write_json_str_content(c.in, out);
    EXPECT_EQ(out, "<" + c.out);
  }
}

}  // namespace
}  // namespace telva_core::value
