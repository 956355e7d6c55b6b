// Diffs two generated JSON-like values of about 1,000,000 nodes each (nested dicts and lists,
// about 1 % of the leaves changed) and prints the time, the findings, the allocations and the peak
// memory of the run; then the same for two equal values compared below the root's equality
// short-cut, which should allocate next to nothing. Run by hand:
// `make bench VENV=... && build/bench/diff_bench [records]`.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "telva_core/diff/diff_with_resolver.hpp"
#include "telva_core/diff/dispatch.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/value/value.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// The replacements below are a matched pair over malloc and free; the compiler cannot see that
// once it inlines the library's calls to them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using telva_core::value::Builder;
using telva_core::value::Value;
using Clock = std::chrono::steady_clock;

// Builds the old and the new value side by side: the same shape, and each leaf changed in the new
// one with probability 1 %.
struct Pair {
  Builder& builder;
  std::mt19937_64 shape;
  std::mt19937_64 change;
  std::size_t nodes = 0;
  std::size_t changed = 0;

  bool flip() {
    if (change() % 100 != 0) return false;
    ++changed;
    return true;
  }
  std::pair<Value, Value> integer() {
    ++nodes;
    const auto v = static_cast<std::int64_t>(shape() % 1000000);
    return {Value::from_i64(v), Value::from_i64(flip() ? v + 1 : v)};
  }
  std::pair<Value, Value> real() {
    ++nodes;
    const double v = static_cast<double>(shape() % 100000) / 7.0;
    return {Value::from_f64(v), Value::from_f64(flip() ? v * 1.5 : v)};
  }
  std::pair<Value, Value> text() {
    ++nodes;
    std::string v = "user ";
    v += std::to_string(shape() % 100000);
    std::string w = v;
    if (flip()) w += '!';
    return {Value::str_utf8(v), Value::str_utf8(w)};
  }
  std::pair<Value, Value> boolean() {
    ++nodes;
    const bool v = (shape() & 1) != 0;
    return {Value::boolean(v), Value::boolean(flip() ? !v : v)};
  }

  using Members = std::vector<std::pair<std::string_view, std::pair<Value, Value>>>;
  static Members two(std::string_view a, std::pair<Value, Value> x, std::string_view b,
                     std::pair<Value, Value> y) {
    Members m;
    m.emplace_back(a, std::move(x));
    m.emplace_back(b, std::move(y));
    return m;
  }
  std::pair<Value, Value> object(Members members) {
    ++nodes;
    std::vector<std::pair<std::string_view, Value>> a;
    std::vector<std::pair<std::string_view, Value>> b;
    for (auto& [name, values] : members) {
      a.emplace_back(name, std::move(values.first));
      b.emplace_back(name, std::move(values.second));
    }
    return {builder.object(std::move(a)), builder.object(std::move(b))};
  }
  std::pair<Value, Value> list(std::vector<std::pair<Value, Value>> items) {
    ++nodes;
    std::vector<Value> a;
    std::vector<Value> b;
    for (auto& [x, y] : items) {
      a.push_back(std::move(x));
      b.push_back(std::move(y));
    }
    return {Value::list(std::move(a)), Value::list(std::move(b))};
  }

  // 50 nodes: a record with scalars, a list of strings, a nested point, a list of integers and a
  // list of small records.
  std::pair<Value, Value> record() {
    std::vector<std::pair<Value, Value>> tags;
    for (int k = 0; k < 5; ++k) tags.push_back(text());
    std::vector<std::pair<Value, Value>> history;
    for (int k = 0; k < 20; ++k) history.push_back(integer());
    std::vector<std::pair<Value, Value>> items;
    for (int k = 0; k < 5; ++k) items.push_back(object(two("k", integer(), "v", text())));
    Members m;
    m.emplace_back("id", integer());
    m.emplace_back("name", text());
    m.emplace_back("score", real());
    m.emplace_back("active", boolean());
    m.emplace_back("tags", list(std::move(tags)));
    m.emplace_back("position", object(two("x", real(), "y", real())));
    m.emplace_back("history", list(std::move(history)));
    m.emplace_back("items", list(std::move(items)));
    return object(std::move(m));
  }
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  Builder builder;
  Pair gen{builder, std::mt19937_64(20261216), std::mt19937_64(7)};
  // Half the records in a list (compared by position), half in a dict keyed by id text.
  std::vector<std::pair<Value, Value>> in_list;
  Pair::Members in_dict;
  std::vector<std::string> keys;
  keys.reserve(records / 2);
  for (std::size_t r = 0; r < records / 2; ++r) {
    keys.emplace_back("r");
    keys.back() += std::to_string(r);
  }
  for (std::size_t r = 0; r < records / 2; ++r) in_list.push_back(gen.record());
  for (std::size_t r = 0; r < records / 2; ++r) in_dict.emplace_back(keys[r], gen.record());
  Pair::Members top;
  top.emplace_back("users", gen.list(std::move(in_list)));
  top.emplace_back("index", gen.object(std::move(in_dict)));
  auto [t1, t2] = gen.object(std::move(top));
  const long rss_inputs = peak_rss_kib();
  std::printf("nodes per value: %zu, leaves changed: %zu\n", gen.nodes, gen.changed);

  const telva_core::diff::options::DiffOptions options{};
  double best = 1e30;
  std::size_t findings = 0;
  std::size_t allocations = 0;
  for (int round = 0; round < 5; ++round) {
    const std::size_t before = g_allocations.load();
    const auto start = Clock::now();
    auto result = telva_core::diff::diff_with_resolver(t1, t2, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    allocations = g_allocations.load() - before;
    if (!result.ok()) {
      std::fprintf(stderr, "diff failed\n");
      return 1;
    }
    findings = result->finding_count();
    best = std::min(best, seconds);
  }
  const long rss_diff = peak_rss_kib();
  std::printf("changed diff: best of 5 %.1f ms, %zu findings, %zu allocations per run\n",
              best * 1e3, findings, allocations);
  std::printf("peak RSS: %.1f MiB with both inputs built, %.1f MiB after the diffs (+%.1f MiB)\n",
              rss_inputs / 1024.0, rss_diff / 1024.0, (rss_diff - rss_inputs) / 1024.0);

  // Equal values compared without the root's equality short-cut: every pair is visited and none
  // produces a finding.
  const Value t1_copy = t1.clone();
  double best_equal = 1e30;
  std::size_t equal_allocations = 0;
  for (int round = 0; round < 5; ++round) {
    telva_core::ignore_order::IgnoreOrderMemo memo;
    telva_core::diff::run::DiffRun run(options, memo);
    run.path().reserve(64);
    const std::size_t before = g_allocations.load();
    const auto start = Clock::now();
    auto result = run.diff(t1, t1_copy, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    equal_allocations = g_allocations.load() - before;
    if (!result.ok() || !result->empty()) {
      std::fprintf(stderr, "equal diff reported something\n");
      return 1;
    }
    best_equal = std::min(best_equal, seconds);
  }
  std::printf("equal values below the short-cut: best of 5 %.1f ms, %zu allocations per run\n",
              best_equal * 1e3, equal_allocations);
  return 0;
}
