// Times lcs::opcodes_with (keying included) on the workloads of bench/lcs_workloads.py. Prints
// one line per case: name, item count, best seconds, opcode count. Run through
// bench/lcs_bench_difflib.py to compare with difflib.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "telva_core/lcs.hpp"
#include "telva_core/value/datetime.hpp"
#include "telva_core/value/value.hpp"

namespace {

using telva_core::value::Value;

// The sequence depends on the seed alone: each call adds a fixed step to the state and mixes a
// copy of it. Runs that start from the same seed therefore time the same items and edits.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

enum class Kind { Ints, Strings, Mixed };

std::string prefixed_hex(const char* prefix, std::uint64_t x) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llx", prefix, static_cast<unsigned long long>(x));
  return buf;
}

// Turns a number into an item of the given kind. The same number gives the same content, so the
// range x is drawn from limits how many distinct items a list can hold.
Value item(Kind kind, std::uint64_t x) {
  switch (kind) {
    case Kind::Ints:
      return Value::from_u64(x);
    case Kind::Strings:
      return Value::str_utf8(prefixed_hex("item-", x));
    case Kind::Mixed:
      break;
  }
  // For mixed items the low two bits pick the type and the rest is the payload: x = 13 has low
  // bits 1 and y = 3, which gives the float 1.5.
  const std::uint64_t y = x >> 2;
  switch (x & 3) {
    case 0:
      return Value::from_u64(y);
    case 1:
      return Value::from_f64(static_cast<double>(y) / 2);
    case 2:
      return Value::str_utf8(prefixed_hex("s", y));
    default:
      return Value::date(
          telva_core::datetime::Date::from_day_number(static_cast<std::int64_t>(y % 3652059)));
  }
}

struct Workload {
  std::vector<Value> a;
  std::vector<Value> b;
};

// Fills a with n random items, then makes b a copy of it with n / 100 random edits, so 10,000
// items get 100 inserts, removals or replacements.
Workload workload(Kind kind, std::size_t n, std::uint64_t distinct) {
  SplitMix64 rng{42};
  // Zero asks for practically unique items: among 100,000 draws from 2^40 numbers a repeat is very
  // unlikely.
  const std::uint64_t space = distinct != 0 ? distinct : (1ULL << 40);
  Workload w;
  for (std::size_t k = 0; k < n; ++k) w.a.push_back(item(kind, rng.next() % space));
  for (const Value& v : w.a) w.b.push_back(v.clone());
  for (std::size_t k = 0; k < n / 100; ++k) {
    const std::uint64_t op = rng.next() % 3;
    // The range includes the end so that an insert can append. Removal and replacement clamp to
    // the last item: with 10 items, position 10 becomes index 9.
    const std::size_t pos = rng.next() % (w.b.size() + 1);
    // Drawn even when the edit is a removal, so each edit uses three numbers whichever kind it is.
    Value value = item(kind, rng.next() % space);
    // An empty list can only be inserted into; the other branches compute size() - 1, which would
    // wrap around at zero.
    if (op == 0 || w.b.empty()) {
      w.b.insert(w.b.begin() + static_cast<std::ptrdiff_t>(pos), std::move(value));
    } else if (op == 1) {
      w.b.erase(w.b.begin() + static_cast<std::ptrdiff_t>(std::min(pos, w.b.size() - 1)));
    } else {
      w.b[std::min(pos, w.b.size() - 1)] = std::move(value);
    }
  }
  return w;
}

struct Case {
  const char* name;
  Kind kind;
  std::size_t n;
  std::uint64_t distinct;
  bool autojunk;
};

}  // namespace

int main() {
  const Case cases[] = {
      {"ints-unique", Kind::Ints, 10'000, 0, false},
      {"ints-unique", Kind::Ints, 100'000, 0, false},
      {"strings-unique", Kind::Strings, 10'000, 0, false},
      {"strings-unique", Kind::Strings, 100'000, 0, false},
      {"mixed-unique", Kind::Mixed, 10'000, 0, false},
      {"mixed-unique", Kind::Mixed, 100'000, 0, false},
      {"ints-1000-distinct", Kind::Ints, 10'000, 1000, false},
      {"ints-1000-distinct", Kind::Ints, 100'000, 1000, false},
      {"lines-500-distinct-autojunk", Kind::Strings, 10'000, 500, true},
      {"lines-500-distinct-autojunk", Kind::Strings, 100'000, 500, true},
  };
  for (const Case& c : cases) {
    const Workload w = workload(c.kind, c.n, c.distinct);
    double best = 1e300;
    std::size_t count = 0;
    // The fastest of five runs is kept, as the one least disturbed by other load. Inputs are built
    // before the loop, and the opcodes are released after the clock has been read.
    for (int rep = 0; rep < 5; ++rep) {
      const auto start = std::chrono::steady_clock::now();
      const auto codes = telva_core::lcs::opcodes_with(w.a, w.b, c.autojunk);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count());
      count = codes.size();
    }
    std::printf("%s %zu %.6f %zu\n", c.name, c.n, best, count);
    std::fflush(stdout);
  }
  return 0;
}
