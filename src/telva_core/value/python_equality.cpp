/*
 * Converts scalar keys between an owned form, ScalarKey, and a borrowed one, KeyRef, and orders
 * and hashes them. A Value is first read into a KeyRef by the internal header's ref_of, then own
 * copies that into a key which can outlive the value. Comparison goes the other way: cmp views
 * both keys as KeyRefs and ranks them in cmp_refs. Hashing bypasses KeyRef, as feed sends a key's
 * words straight into a Mixer started from the caller's seed.
 */
#include "telva_core/value/python_equality.hpp"

#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>

#include "telva_base/check.hpp"
#include "telva_core/value/python_equality_internal.hpp"

namespace telva_core::value {

namespace {

using internal::kBig;
using internal::kDate;
using internal::kDateTime;
using internal::KeyRef;
using internal::kFloat;
using internal::kInt;
using internal::kNaN;
using internal::kNoKey;
using internal::kNone;
using internal::kStr;
using internal::kTime;
using internal::kTimeDelta;
using internal::ref_of;

// The result points into key for strings and big integers, so it must not outlive key.
KeyRef ref_of(const ScalarKey& key) {
  KeyRef r;
  // The variant index serves directly as the kind, so the k constants must keep the same order as
  // the alternatives of Payload.
  r.kind = key.payload.index();
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ScalarKey::Str>) {
          r.bytes = p.bytes;
        } else if constexpr (std::is_same_v<P, ScalarKey::Int>) {
          r.num = p.value;
        } else if constexpr (std::is_same_v<P, ScalarKey::Big>) {
          r.big = &p.value;
        } else if constexpr (std::is_same_v<P, ScalarKey::Float>) {
          // Widening from unsigned keeps the number non-negative: -2.5 (0xC004000000000000)
          // therefore sorts after 2.5 (0x4004000000000000).
          r.num = static_cast<__int128>(p.bits);
        } else if constexpr (std::is_same_v<P, ScalarKey::NaN>) {
          r.num = static_cast<__int128>(p.address);
        } else if constexpr (std::is_same_v<P, ScalarKey::DateTime>) {
          r.num = p.instant;
          r.aware = p.aware;
        } else if constexpr (std::is_same_v<P, ScalarKey::Date>) {
          r.num = p.day;
        } else if constexpr (std::is_same_v<P, ScalarKey::Time>) {
          r.num = p.micros;
          r.aware = p.aware;
        } else if constexpr (std::is_same_v<P, ScalarKey::TimeDelta>) {
          r.num = p.seconds;
          r.micros = p.microseconds;
        }
      },
      key.payload);
  return r;
}

// Callers must rule out kNoKey first, because the default branch would turn it into a zero
// TimeDelta.
ScalarKey own(const KeyRef& r) {
  switch (r.kind) {
    case kNone:
      return ScalarKey{ScalarKey::None{}};
    case kStr:
      return ScalarKey{ScalarKey::Str{std::string(r.bytes)}};
    case kInt:
      return ScalarKey{ScalarKey::Int{r.num}};
    case kBig:
      return ScalarKey{ScalarKey::Big{*r.big}};
    case kFloat:
      return ScalarKey{ScalarKey::Float{static_cast<std::uint64_t>(r.num)}};
    case kNaN:
      return ScalarKey{ScalarKey::NaN{static_cast<std::uintptr_t>(r.num)}};
    case kDateTime:
      return ScalarKey{ScalarKey::DateTime{static_cast<std::int64_t>(r.num), r.aware}};
    case kDate:
      return ScalarKey{ScalarKey::Date{static_cast<std::int64_t>(r.num)}};
    case kTime:
      return ScalarKey{ScalarKey::Time{static_cast<std::int64_t>(r.num), r.aware}};
    default:
      return ScalarKey{ScalarKey::TimeDelta{static_cast<std::int64_t>(r.num), r.micros}};
  }
}

std::strong_ordering cmp_refs(const KeyRef& x, const KeyRef& y) noexcept {
  if (x.kind != y.kind) return x.kind <=> y.kind;
  switch (x.kind) {
    case kNone:
      return std::strong_ordering::equal;
    case kStr:
      // string_view compares its chars as unsigned bytes.
      return x.bytes.compare(y.bytes) <=> 0;
    case kBig:
      return *x.big <=> *y.big;
    case kDateTime:
    case kTime:
      // The flag is tested before the number, so a naive and an aware value with the same num stay
      // unequal.
      if (x.aware != y.aware) return x.aware <=> y.aware;
      return x.num <=> y.num;
    case kTimeDelta:
      if (x.num != y.num) return x.num <=> y.num;
      return x.micros <=> y.micros;
    default:
      // Int, Date, and the Float and NaN payloads, which are stored zero-extended so that the
      // signed comparison orders them as unsigned 64-bit numbers.
      return x.num <=> y.num;
  }
}

// Word mixer for the seeded hashes: FxHash-style accumulation with a final avalanche, so that
// the low bits used to pick a bucket depend on every input bit.
struct Mixer {
  std::uint64_t h;
  // The rotation makes the result depend on word order, not just on which words were fed.
  void operator()(std::uint64_t w) noexcept { h = (std::rotl(h, 5) ^ w) * 0x517cc1b727220a95ULL; }
  std::uint64_t finish() const noexcept {
    std::uint64_t z = h;
    // Multiplication carries changes only towards higher bits; the right shifts bring them back
    // down to the low ones.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

}  // namespace

namespace internal {

std::uint64_t draw_seed() {
  static const std::uint64_t base = [] {
    std::random_device rd;
    // The cast comes before the shift because shifting a 32-bit result by 32 would be undefined.
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  Mixer m{base};
  // Relaxed order is enough, as only the uniqueness of the number matters. For a fixed base each
  // mixing step is reversible, so different counts give different seeds.
  m(counter.fetch_add(1, std::memory_order_relaxed));
  return m.finish();
}

void container_in_scalar_sequence() {
  TELVA_UNREACHABLE("a container reached the scalar key of a sequence item");
}

}  // namespace internal

std::strong_ordering ScalarKey::cmp(const ScalarKey& x, const ScalarKey& y) noexcept {
  return cmp_refs(ref_of(x), ref_of(y));
}

// feed visits a key variant, which is never valueless.
// NOLINTNEXTLINE(bugprone-exception-escape)
std::uint64_t ScalarKey::hash(std::uint64_t seed) const noexcept {
  Mixer m{seed};
  // The variant number goes in first, so Int 5 feeds 2, 5, 0 while Date 5 feeds 7, 5.
  feed(m);
  return m.finish();
}

// Copying the functor copies its seed, so a copied container still finds its keys; hashes from
// separately constructed functors are not comparable.
ScalarKeyHash::ScalarKeyHash() : seed(internal::draw_seed()) {}

std::optional<ScalarKey> python_scalar_key(const Value& v) {
  // A NaN is keyed by the address of v itself, so passing a copy of the value yields a different
  // key.
  const KeyRef r = ref_of(v);
  if (r.kind == kNoKey) return std::nullopt;
  return own(r);
}

ScalarKey scalar_key(const Value& v) {
  const KeyRef r = ref_of(v);
  // This call must not return, or own would receive kNoKey.
  if (r.kind == kNoKey) internal::container_in_scalar_sequence();
  return own(r);
}

}  // namespace telva_core::value
