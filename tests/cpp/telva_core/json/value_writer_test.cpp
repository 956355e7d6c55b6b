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

TEST(ToJsonString, AStoppedTextHandsItsTreeToTheDisposer) {
  std::vector<Value> items;
  for (std::int64_t k = 0; k < 5000; ++k) items.push_back(vb::list(vb::i(k)));
  const Value value = Value::list(std::move(items));
  telva_base::Cancellation cancellation;
  cancellation.set_disposer(&count_disposed);
  {
    telva_base::CancellationCheck check(&cancellation);
    ASSERT_TRUE(json::to_json_string(value, false, check).has_value());
  }
  EXPECT_EQ(disposed, 0U);
  cancellation.cancel();
  telva_base::CancellationCheck check(&cancellation);
  EXPECT_FALSE(json::to_json_string(value, false, check).has_value());
  EXPECT_EQ(disposed, 1U);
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
