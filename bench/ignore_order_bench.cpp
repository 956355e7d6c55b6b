// Ignore-order matching under load. Each run builds two inputs, diffs them once with ignore_order
// set and prints the time of the diff, the findings and the peak resident memory (before the diff
// and at the end). Peak memory is per process, so run one workload per invocation:
//
//   build/bench/ignore_order_bench list-int    [items]   100,000 integers, 1 % replaced
//   build/bench/ignore_order_bench list-dict   [items]   100,000 small dicts, 1 % with a
//                                                        changed field
//   build/bench/ignore_order_bench set-int     [members] two sets of 1,000,000 integers, 1 %
//                                                        differ
//   build/bench/ignore_order_bench set-tuple   [members] two sets of 1,000,000 (int, str)
//                                                        tuples
//   build/bench/ignore_order_bench nested-list [levels]  two lists nested 2,000 deep, differing
//                                                        at the bottom (max_depth 20,000)
//
// `make bench VENV=...` builds it.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_core/diff/diff_with_resolver.hpp"
#include "telva_core/diff/options.hpp"
#include "telva_core/value/value.hpp"

namespace {

using telva_core::value::Builder;
using telva_core::value::Value;
using Clock = std::chrono::steady_clock;

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Item i of the old list; the new list replaces every 100th item and is shuffled.
Value list_item(Builder& b, bool dicts, std::size_t i, bool changed) {
  const auto n = static_cast<std::int64_t>(i);
  // Every pair of positive numbers is within the candidate distance, so all removed-added pairs
  // become candidates.
  if (!dicts) return Value::from_i64(changed ? 1000 * n + 1007 : 1000 * n + 1000);
  std::vector<std::pair<std::string_view, Value>> entries;
  entries.emplace_back("id", Value::from_i64(n));
  std::string name = "item-";
  name += std::to_string(i);
  entries.emplace_back("name", Value::str_utf8(name));
  entries.emplace_back("score", Value::from_f64(changed ? 0.5 * n + 1 : 0.5 * n));
  entries.emplace_back("tags", Value::list([&] {
                         std::vector<Value> tags;
                         tags.push_back(Value::str_utf8("a"));
                         tags.push_back(Value::from_i64(n % 7));
                         return tags;
                       }()));
  return b.object(std::move(entries));
}

std::pair<Value, Value> lists(bool dicts, std::size_t count) {
  Builder b;
  std::vector<Value> old_items;
  std::vector<Value> new_items;
  for (std::size_t i = 0; i < count; ++i) {
    old_items.push_back(list_item(b, dicts, i, false));
    new_items.push_back(list_item(b, dicts, i, i % 100 == 0));
  }
  std::mt19937_64 rng(42);
  std::shuffle(new_items.begin(), new_items.end(), rng);
  return {Value::list(std::move(old_items)), Value::list(std::move(new_items))};
}

Value member(bool tuples, std::int64_t n) {
  if (!tuples) return Value::from_i64(n);
  std::vector<Value> items;
  items.push_back(Value::from_i64(n));
  std::string text = "m";
  text += std::to_string(n);
  items.push_back(Value::str_utf8(text));
  return Value::tuple(std::move(items));
}

std::pair<Value, Value> sets(bool tuples, std::size_t count) {
  std::vector<Value> old_members;
  std::vector<Value> new_members;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    old_members.push_back(member(tuples, n));
    new_members.push_back(member(tuples, i % 100 == 0 ? -n - 1 : n));
  }
  return {Value::set(std::move(old_members)), Value::set(std::move(new_members))};
}

// `levels` single-item lists around 1 on one side and 2 on the other.
std::pair<Value, Value> nested_lists(std::size_t levels) {
  Value a = Value::from_i64(1);
  Value b = Value::from_i64(2);
  for (std::size_t k = 0; k < levels; ++k) {
    std::vector<Value> xs;
    std::vector<Value> ys;
    xs.push_back(std::move(a));
    ys.push_back(std::move(b));
    a = Value::list(std::move(xs));
    b = Value::list(std::move(ys));
  }
  return {std::move(a), std::move(b)};
}

// Runs `body` on a thread with the stack the module's diff worker has (16 KiB a level up to the
// deepest max_depth), as deep nesting needs.
template <class Body>
void on_deep_stack(Body& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::size_t{16384} * 20000);
  pthread_t thread;
  const auto trampoline = [](void* arg) -> void* {
    (*static_cast<Body*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, trampoline, &body) != 0) {
    std::fprintf(stderr, "no thread\n");
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string workload = argc > 1 ? argv[1] : "list-int";
  const bool is_list = workload.rfind("list-", 0) == 0;
  const bool is_nested = workload == "nested-list";
  const std::size_t count = argc > 2    ? std::strtoull(argv[2], nullptr, 10)
                            : is_nested ? 2000
                            : is_list   ? 100000
                                        : 1000000;
  std::pair<Value, Value> inputs;
  if (workload == "list-int") {
    inputs = lists(false, count);
  } else if (workload == "list-dict") {
    inputs = lists(true, count);
  } else if (workload == "set-int") {
    inputs = sets(false, count);
  } else if (workload == "set-tuple") {
    inputs = sets(true, count);
  } else if (is_nested) {
    inputs = nested_lists(count);
  } else {
    std::fprintf(stderr, "unknown workload %s\n", workload.c_str());
    return 2;
  }
  const double before = peak_mib();
  telva_core::diff::options::DiffOptions options;
  options.ignore_order = true;
  if (is_nested) options.max_depth = 20000;
  std::optional<telva_core::error::DiffResult<telva_core::report::Report>> result;
  double seconds = 0;
  auto body = [&] {
    const auto start = Clock::now();
    result = telva_core::diff::diff_with_resolver(inputs.first, inputs.second, options);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  };
  on_deep_stack(body);
  if (!result->ok()) {
    std::fprintf(stderr, "diff failed\n");
    return 1;
  }
  std::printf("%s n=%zu: %.3f s, %zu findings, peak RSS %.0f MiB (inputs alone %.0f MiB)\n",
              workload.c_str(), count, seconds, result->value().finding_count(), peak_mib(),
              before);
  return 0;
}
