// Reads and writes a generated JSON document of about 50 MB and prints MB/s for each stage:
// the bare reader, the reader building Values, the JSON tree of those Values, and the compact
// writer. Run by hand: `make bench VENV=... && build/bench/json_bench [megabytes]`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "telva_core/float_repr.hpp"
#include "telva_core/json/reader.hpp"
#include "telva_core/json/value_bridge.hpp"
#include "telva_core/json/writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Records of mixed members, like an array of API results: short repeated member names, integers,
// floats, plain and escaped strings, non-ASCII text, nested arrays and objects.
std::string make_document(std::size_t target_bytes) {
  std::mt19937_64 rng(20261216);
  std::string doc = "[";
  for (std::size_t i = 0; doc.size() < target_bytes; ++i) {
    if (i != 0) doc += ',';
    doc += "{\"id\":";
    doc += std::to_string(rng() % 10000000);
    doc += ",\"name\":\"user ";
    doc += std::to_string(rng() % 100000);
    doc += "\",\"score\":";
    telva_core::path::append_python_float_repr(doc, static_cast<double>(rng() % 1000000) / 997.0);
    doc += ",\"balance\":";
    doc += std::to_string(static_cast<long long>(rng() % 2000000) - 1000000);
    doc += ",\"active\":";
    doc += (rng() & 1) ? "true" : "false";
    doc += ",\"note\":";
    doc += (rng() % 4 == 0) ? "\"line one\\nline \\\"two\\\" \\u00e9\"" : "null";
    doc += ",\"city\":\"S\xC3\xA3o Paulo \xE2\x82\xAC\",\"tags\":[\"alpha\",\"beta\",\"gamma\"]";
    doc += ",\"position\":{\"x\":";
    telva_core::path::append_python_float_repr(doc, static_cast<double>(rng() % 100000) / 7.0);
    doc += ",\"y\":";
    telva_core::path::append_python_float_repr(doc, -static_cast<double>(rng() % 100000) / 3.0);
    doc += ",\"history\":[1,2,3,5,8,13,21]}}";
  }
  doc += "]";
  return doc;
}

struct CountingHandler {
  std::size_t items = 0;
  void on_null() { ++items; }
  void on_bool(bool) { ++items; }
  void on_u64(std::uint64_t) { ++items; }
  void on_i64(std::int64_t) { ++items; }
  void on_f64(double) { ++items; }
  void on_string(std::string_view) { ++items; }
  void on_key(std::string_view) {}
  void on_array_begin() {}
  void on_array_end(std::size_t) { ++items; }
  void on_object_begin() {}
  void on_object_end(std::size_t) { ++items; }
};

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

void report(const char* stage, std::size_t bytes, double seconds) {
  std::printf("%-28s %8.1f ms %8.0f MB/s\n", stage, seconds * 1e3,
              static_cast<double>(bytes) / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const std::string doc = make_document(megabytes * 1000 * 1000);
  std::printf("document: %zu bytes\n", doc.size());
  const int rounds = 5;

  report("read (events only)", doc.size(), best_seconds(rounds, [&] {
           CountingHandler h;
           if (!telva_core::json::parse(doc, h).ok()) std::abort();
         }));

  // Values are released outside the timed region; the release is timed on its own.
  telva_core::value::Value value;
  double read_best = 1e300;
  double release_best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    value = telva_core::value::Value::null();
    telva_core::value::Interner interner;
    const auto t0 = Clock::now();
    auto result = telva_core::json::parse_json(doc, interner);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!result.ok()) std::abort();
    read_best = std::min(read_best, s);
    if (r + 1 < rounds) {
      auto doomed = std::move(result).value();
      const auto t1 = Clock::now();
      doomed = telva_core::value::Value::null();
      release_best =
          std::min(release_best, std::chrono::duration<double>(Clock::now() - t1).count());
    } else {
      value = std::move(result).value();
    }
  }
  report("read into Values", doc.size(), read_best);
  report("release Values", doc.size(), release_best);

  telva_core::json::Tree tree;
  double tree_best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    tree = telva_core::json::Tree();
    const auto t0 = Clock::now();
    tree = telva_core::json::to_json_tree(value);
    tree_best = std::min(tree_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  report("Values to JSON tree", doc.size(), tree_best);

  std::string text;
  report("write JSON tree", doc.size(), best_seconds(rounds, [&] {
           text.clear();
           text.reserve(128);
           telva_core::json::write_compact(tree, text);
         }));

  report("Values to JSON text", doc.size(), best_seconds(rounds, [&] {
           text = telva_core::json::to_compact_string(telva_core::json::to_json_tree(value));
         }));

  // The written text must read back to the same text (member order and escapes are settled).
  telva_core::value::Interner interner;
  auto again = telva_core::json::parse_json(text, interner);
  if (!again.ok() ||
      telva_core::json::to_compact_string(telva_core::json::to_json_tree(again.value())) != text) {
    std::printf("written text does not read back to itself\n");
    return 1;
  }
  return 0;
}
