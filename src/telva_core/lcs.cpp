#include "telva_core/lcs.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_base/check.hpp"
#include "telva_core/bigint.hpp"
#include "telva_core/datetime.hpp"
#include "telva_core/lcs_internal.hpp"
#include "telva_core/value.hpp"

namespace telva_core::lcs {

namespace {

using value::NumberKind;
using value::Value;
using value::ValueKind;

using Kind = std::size_t;
constexpr Kind kNone = 0;
constexpr Kind kStr = 1;
constexpr Kind kInt = 2;
constexpr Kind kBig = 3;
constexpr Kind kFloat = 4;
constexpr Kind kNaN = 5;
constexpr Kind kDateTime = 6;
constexpr Kind kDate = 7;
constexpr Kind kTime = 8;
constexpr Kind kTimeDelta = 9;
constexpr Kind kNoKey = 10;

// A scalar key that borrows its bytes and big integer from the value, so that whole sequences
// can be keyed for matching without copying any string. Field use by kind: `num` holds the
// integer, the float or NaN payload, the instant, the day or the microseconds of the day, or
// the seconds of a duration; `aware` the flag of datetimes and times; `micros` the microseconds
// of a duration.
struct KeyRef {
  Kind kind = kNoKey;
  bool aware = false;
  std::uint32_t micros = 0;
  __int128 num = 0;
  std::string_view bytes;
  const bigint::BigInt* big = nullptr;
};

constexpr double kTwo53 = 9007199254740992.0;

KeyRef float_ref(double x, const Value& holder) {
  KeyRef r;
  if (std::isnan(x)) {
    r.kind = kNaN;
    r.num = static_cast<__int128>(reinterpret_cast<std::uintptr_t>(&holder));
  } else if (std::fabs(x) <= kTwo53 && x - std::trunc(x) == 0.0) {
    r.kind = kInt;
    r.num = static_cast<__int128>(x);
  } else {
    r.kind = kFloat;
    r.num = static_cast<__int128>(std::bit_cast<std::uint64_t>(x));
  }
  return r;
}

KeyRef ref_of(const Value& v) {
  KeyRef r;
  switch (v.kind()) {
    case ValueKind::Null:
      r.kind = kNone;
      return r;
    case ValueKind::Bool:
      r.kind = kInt;
      r.num = v.as_bool() ? 1 : 0;
      return r;
    case ValueKind::Number: {
      const value::Number& n = v.as_number();
      switch (n.kind()) {
        case NumberKind::PosInt:
          r.kind = kInt;
          r.num = static_cast<__int128>(n.pos_int_value());
          return r;
        case NumberKind::NegInt:
          r.kind = kInt;
          r.num = static_cast<__int128>(n.neg_int_value());
          return r;
        case NumberKind::Float:
          return float_ref(n.float_value(), v);
        case NumberKind::Big: {
          // Python compares an int with a float exactly, so a big integer meets a float only
          // when its nearest float converts back to it.
          const double f = n.as_f64();
          if (std::isfinite(f)) {
            const std::optional<bigint::BigInt> back = bigint::BigInt::from_f64_exact(f);
            if (back && *back == n.big_value()) {
              r.kind = kFloat;
              r.num = static_cast<__int128>(std::bit_cast<std::uint64_t>(f));
              return r;
            }
          }
          r.kind = kBig;
          r.big = &n.big_value();
          return r;
        }
      }
      break;
    }
    case ValueKind::Str:
      r.kind = kStr;
      r.bytes = v.as_str().bytes();
      return r;
    case ValueKind::DateTime: {
      const datetime::DateTime dt = v.as_datetime();
      r.kind = kDateTime;
      r.num = dt.instant();
      r.aware = dt.utc_offset.has_value();
      return r;
    }
    case ValueKind::Date:
      r.kind = kDate;
      r.num = v.as_date().day_number();
      return r;
    case ValueKind::Time: {
      const datetime::Time t = v.as_time();
      const std::int64_t offset = t.utc_offset.value_or(0);
      r.kind = kTime;
      r.num =
          (static_cast<std::int64_t>(t.hour) * 3600 + t.minute * 60 + t.second - offset) * 1000000 +
          t.microsecond;
      r.aware = t.utc_offset.has_value();
      return r;
    }
    case ValueKind::TimeDelta: {
      const datetime::TimeDelta td = v.as_timedelta();
      r.kind = kTimeDelta;
      r.num = td.total_seconds;
      r.micros = td.microseconds;
      return r;
    }
    default:
      break;
  }
  r.kind = kNoKey;
  return r;
}

KeyRef ref_of(const ScalarKey& key) {
  KeyRef r;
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

bool refs_equal(const KeyRef& x, const KeyRef& y) noexcept {
  if (x.kind != y.kind || x.num != y.num || x.aware != y.aware || x.micros != y.micros) {
    return false;
  }
  if (x.kind == kStr) return x.bytes == y.bytes;
  if (x.kind == kBig) return *x.big == *y.big;
  return true;
}

// Word mixer for the seeded hashes: FxHash-style accumulation with a final avalanche, so that
// the low bits used to pick a bucket depend on every input bit.
struct Mixer {
  std::uint64_t h;
  void operator()(std::uint64_t w) noexcept { h = (std::rotl(h, 5) ^ w) * 0x517cc1b727220a95ULL; }
  std::uint64_t finish() const noexcept {
    std::uint64_t z = h;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// Multiply-fold of two words, the mixing step of the matcher's own hash table.
inline std::uint64_t mum(std::uint64_t x, std::uint64_t y) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

constexpr std::uint64_t kMul0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kMul1 = 0xe7037ed1a0b428dbULL;

std::uint64_t hash_ref(const KeyRef& r, std::uint64_t seed) noexcept {
  const auto u = static_cast<unsigned __int128>(r.num);
  std::uint64_t h =
      seed ^ (static_cast<std::uint64_t>(r.kind) | (static_cast<std::uint64_t>(r.aware) << 8) |
              (static_cast<std::uint64_t>(r.micros) << 16));
  h = mum(static_cast<std::uint64_t>(u) ^ kMul0, static_cast<std::uint64_t>(u >> 64) ^ h ^ kMul1);
  if (r.kind == kStr) {
    // Fixed-width loads only: the last words overlap the earlier ones instead of reading a
    // variable-length tail; mixing in the length keeps texts of different lengths apart.
    const char* p = r.bytes.data();
    const std::size_t n = r.bytes.size();
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    if (n >= 16) {
      for (std::size_t at = 0; at + 16 < n; at += 16) {
        __builtin_memcpy(&w0, p + at, 8);
        __builtin_memcpy(&w1, p + at + 8, 8);
        h = mum(w0 ^ kMul0, w1 ^ h);
      }
      __builtin_memcpy(&w0, p + n - 16, 8);
      __builtin_memcpy(&w1, p + n - 8, 8);
    } else if (n >= 8) {
      __builtin_memcpy(&w0, p, 8);
      __builtin_memcpy(&w1, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t lo;
      std::uint32_t hi;
      __builtin_memcpy(&lo, p, 4);
      __builtin_memcpy(&hi, p + n - 4, 4);
      w0 = lo;
      w1 = hi;
    } else if (n > 0) {
      auto byte = [p](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(p[k])}; };
      w0 = byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
    }
    h = mum(w0 ^ kMul0 ^ n, w1 ^ h);
  } else if (r.kind == kBig) {
    h ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(r.big->sign()));
    for (std::uint64_t d : r.big->digits()) h = mum(d ^ kMul0, h ^ kMul1);
  }
  return mum(h ^ kMul0, h ^ seed ^ kMul1);
}

std::uint64_t draw_seed() {
  static const std::uint64_t base = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  Mixer m{base};
  m(counter.fetch_add(1, std::memory_order_relaxed));
  return m.finish();
}

[[noreturn]] void container_in_scalar_sequence() {
  TELVA_UNREACHABLE("a container reached the scalar key of a sequence item");
}

// Numbers the distinct keys of both sequences densely, in order of first appearance, with an
// open-addressing table sized once for the worst case (every item distinct).
template <class Id>
class KeyNumbering {
 public:
  explicit KeyNumbering(std::size_t capacity_hint) {
    std::size_t cap = 16;
    while (cap < 2 * capacity_hint + 2) cap *= 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    reps_.reserve(capacity_hint);
  }

  // Appends the id of every item to `ids`.
  void number(std::span<const Value> items, std::vector<Id>& ids) {
    ids.reserve(ids.size() + items.size());
    for (const Value& v : items) {
      const KeyRef r = ref_of(v);
      if (r.kind == kNoKey) container_in_scalar_sequence();
      ids.push_back(id_of(r, hash_ref(r, seed_)));
    }
  }

  std::size_t count() const noexcept { return reps_.size(); }

 private:
  Id id_of(const KeyRef& r, std::uint64_t h) {
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t at = static_cast<std::size_t>(h) & mask_;
    while (true) {
      Slot& s = slots_[at];
      if (s.id_plus_one == 0) {
        reps_.push_back(r);
        s.id_plus_one = static_cast<Id>(reps_.size());
        s.tag = tag;
        return static_cast<Id>(reps_.size() - 1);
      }
      if (s.tag == tag && refs_equal(reps_[s.id_plus_one - 1], r)) return s.id_plus_one - 1;
      at = (at + 1) & mask_;
    }
  }

  // The high hash bits filter probes before the representative key is read.
  struct Slot {
    std::uint32_t tag = 0;
    Id id_plus_one = 0;
  };
  std::vector<Slot> slots_;
  std::vector<KeyRef> reps_;
  std::size_t mask_ = 0;
  std::uint64_t seed_ = draw_seed();
};

template <class Id>
std::vector<Match> matching_blocks_typed(std::span<const Value> a, std::span<const Value> b,
                                         bool autojunk, telva_base::CancellationCheck* check) {
  KeyNumbering<Id> numbering(a.size() + b.size());
  std::vector<Id> a_ids;
  std::vector<Id> b_ids;
  numbering.number(a, a_ids);
  numbering.number(b, b_ids);
  internal::IdMatcher<Id> matcher(std::span<const Id>(a_ids), std::span<const Id>(b_ids),
                                  numbering.count(), autojunk, check);
  return matcher.matching_blocks();
}

}  // namespace

std::strong_ordering ScalarKey::cmp(const ScalarKey& x, const ScalarKey& y) noexcept {
  return cmp_refs(ref_of(x), ref_of(y));
}

// feed visits a key variant, which is never valueless.
// NOLINTNEXTLINE(bugprone-exception-escape)
std::uint64_t ScalarKey::hash(std::uint64_t seed) const noexcept {
  Mixer m{seed};
  feed(m);
  return m.finish();
}

ScalarKeyHash::ScalarKeyHash() : seed(draw_seed()) {}

std::optional<ScalarKey> python_scalar_key(const value::Value& v) {
  const KeyRef r = ref_of(v);
  if (r.kind == kNoKey) return std::nullopt;
  return own(r);
}

ScalarKey scalar_key(const value::Value& v) {
  const KeyRef r = ref_of(v);
  if (r.kind == kNoKey) container_in_scalar_sequence();
  return own(r);
}

std::vector<Match> get_matching_blocks(std::span<const value::Value> a,
                                       std::span<const value::Value> b, bool autojunk,
                                       telva_base::CancellationCheck* check) {
  // Ids, positions and run stamps share one width; 32 bits cover every realistic sequence and
  // halve the memory the search walks.
  constexpr std::size_t kNarrow = std::numeric_limits<std::uint32_t>::max() / 2;
  if (a.size() + b.size() < kNarrow) {
    return matching_blocks_typed<std::uint32_t>(a, b, autojunk, check);
  }
  return matching_blocks_typed<std::uint64_t>(a, b, autojunk, check);
}

std::vector<Opcode> opcodes_with(std::span<const value::Value> a, std::span<const value::Value> b,
                                 bool autojunk, telva_base::CancellationCheck* check) {
  const std::vector<Match> blocks = get_matching_blocks(a, b, autojunk, check);
  return opcodes_from_blocks(blocks);
}

std::vector<Match> matching_blocks_of_ids(std::span<const std::uint32_t> a,
                                          std::span<const std::uint32_t> b, std::size_t id_count,
                                          bool autojunk, telva_base::CancellationCheck* check) {
  internal::IdMatcher<std::uint32_t> matcher(a, b, id_count, autojunk, check);
  return matcher.matching_blocks();
}

std::vector<Opcode> opcodes_of_ids(std::span<const std::uint32_t> a,
                                   std::span<const std::uint32_t> b, std::size_t id_count,
                                   bool autojunk, telva_base::CancellationCheck* check) {
  const std::vector<Match> blocks = matching_blocks_of_ids(a, b, id_count, autojunk, check);
  return opcodes_from_blocks(blocks);
}

std::vector<Opcode> opcodes_from_blocks(std::span<const Match> blocks) {
  std::vector<Opcode> codes;
  codes.reserve(2 * blocks.size());
  std::size_t i = 0;
  std::size_t j = 0;
  for (const Match& m : blocks) {
    if (i < m.a_start || j < m.b_start) {
      OpTag tag = OpTag::Insert;
      if (i < m.a_start) tag = j < m.b_start ? OpTag::Replace : OpTag::Delete;
      codes.push_back(Opcode{i, m.a_start, j, m.b_start, tag});
    }
    i = m.a_start + m.size;
    j = m.b_start + m.size;
    if (m.size != 0) codes.push_back(Opcode{m.a_start, i, m.b_start, j, OpTag::Equal});
  }
  return codes;
}

}  // namespace telva_core::lcs
