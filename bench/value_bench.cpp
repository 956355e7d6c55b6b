// Hand-run timings of the value model's hot operations (make bench; build/bench/value_bench).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "telva_core/value/value.hpp"

using namespace telva_core::value;

namespace {

// Wall time of a single call. Results leave fn through captured variables, which also lets later
// timings use them.
template <class F>
double millis(F&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The shift clears the top bit, so the numbers fit a signed 64-bit integer and are not negative.
// Equal seeds give equal lists.
std::vector<Value> random_ints(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Value> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    items.push_back(Value::from_i64(static_cast<std::int64_t>(rng() >> 1)));
  return items;
}

}  // namespace

int main() {
  constexpr std::size_t kN = 1000000;
  std::printf("sizeof(Value) = %zu\n", sizeof(Value));

  // Both lists are built separately from seed 1, so they hold equal items and the comparisons
  // below cannot stop early at a difference. The build time includes drawing the numbers.
  Value a, b;
  std::printf("build two 1M-int lists: %.1f ms\n", millis([&] {
                a = Value::list(random_ints(kN, 1));
                b = Value::list(random_ints(kN, 1));
              }));
  bool equal = false;
  std::printf("eq of two equal 1M-int lists: %.1f ms\n", millis([&] { equal = a.eq(b); }));
  // Starts at 1 so that the exit status can be 0 only if the comparison ran and found the lists
  // equal.
  int order = 1;
  std::printf("canonical_cmp of the same: %.1f ms\n",
              millis([&] { order = canonical_cmp(a, b) == 0 ? 0 : 1; }));
  // The list moves into a local that dies when the lambda ends, which puts its release inside the
  // timing.
  std::printf("release of a 1M-int list: %.1f ms\n", millis([&] { Value drop = std::move(a); }));

  Value s;
  std::printf("set of 1M random ints (sort + dedupe): %.1f ms\n",
              millis([&] { s = Value::set(random_ints(kN, 2)); }));

  std::vector<Value> strs;
  for (std::size_t i = 0; i < kN; ++i) {
    // 7919 shares no factor with 1,000,000, so each number below it comes up once, in scattered
    // order: i = 127 gives 1,005,713 and so 5713. The set gets unsorted input without duplicates.
    std::string text = std::to_string(i * 7919 % kN);
    text.append("-key");
    strs.push_back(Value::str_utf8(text));
  }
  std::printf("set of 1M strings: %.1f ms\n", millis([&] { s = Value::set(std::move(strs)); }));

  Interner interner;
  std::vector<ObjectEntry> pairs;
  for (std::size_t i = 0; i < 100000; ++i) {
    // The same trick with 31 gives 100,000 distinct keys out of order; i = 3226 gives 100,006 and
    // so key 6.
    const std::string key = std::to_string(i * 31 % 100000);
    pairs.push_back(ObjectEntry{ObjectKey::interned(interner.intern(key)), Value::from_u64(i)});
  }
  Object o;
  std::printf("from_pairs with 100k string keys: %.1f ms\n",
              millis([&] { o = Object::from_pairs(std::move(pairs)); }));

  // Wraps an empty list depth times from the inside out, so depth 2 gives [[[]]]. The building
  // loop does not recurse; at a million levels, one stack frame per level would be a danger for
  // comparison and release.
  const auto deep_list = [](std::size_t depth) {
    Value v = Value::list({});
    for (std::size_t i = 0; i < depth; ++i) {
      std::vector<Value> items;
      items.push_back(std::move(v));
      v = Value::list(std::move(items));
    }
    return v;
  };
  Value deep;
  std::printf("build a 1M-deep list: %.1f ms\n", millis([&] { deep = deep_list(kN); }));
  Value deep2 = deep_list(kN);
  std::printf("eq of two 1M-deep lists: %.1f ms\n", millis([&] { equal = deep.eq(deep2); }));
  std::printf("release of a 1M-deep list: %.1f ms\n",
              millis([&] { Value drop = std::move(deep); }));

  std::uint64_t sink = 0;
  const Value x = Value::from_f64(1.5), y = Value::from_f64(2.5);
  std::printf("10M scalar canonical_cmp: %.1f ms\n", millis([&] {
                for (int i = 0; i < 10000000; ++i) sink += canonical_cmp(i & 1 ? x : y, x) < 0;
              }));
  // Reading the results here keeps the timed comparisons in use and turns an unexpected outcome
  // into a failing exit status.
  return (equal && order == 0 && sink != 1) ? 0 : 1;
}
