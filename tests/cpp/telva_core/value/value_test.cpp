/*
 * Exercises Value and the types it is built from: numbers, strings, objects, sets, class records,
 * builders and the interner. Short builder functions assemble the operands, and most tests walk a
 * table and check one relation: eq, which respects classes, canonical_cmp, the total order that
 * ignores them, or same_class. Object and set construction is compared with a plain stable sort,
 * and string decoding with a fixture file. The closing tests run very deep values on a small stack
 * and check that long work stops on cancellation.
 */
#include "telva_core/value/value.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_base/utf8.hpp"
#include "test_support.hpp"

namespace telva_core::value {
namespace {

using bigint::Sign;
using datetime::Date;
using datetime::DateTime;
using datetime::Time;
using datetime::TimeDelta;

// ---- Builders that keep the tables short ------------------------------------------------------

Value I(std::int64_t v) {
  return Value::from_i64(v);
}
Value F(double v) {
  return Value::from_f64(v);
}
Value S(std::string_view s) {
  // Goes through str_bytes, which also accepts text that is not valid UTF-8, so the tables can
  // hold lone surrogates.
  return Value::str_bytes(s);
}
Value B(Sign sign, std::vector<std::uint64_t> digits) {
  // Digits are 64 bits wide, least significant first: {0, 1} is 2^64.
  return Value::from_bigint(BigInt::from_sign_magnitude(sign, std::move(digits)));
}
Value pow2(unsigned k, bool negative = false) {
  // Bit k lands in digit k / 64 at position k % 64, with zeros below. k = 127 gives two digits,
  // the upper one 1 << 63; k = 64 gives {0, 1}.
  std::vector<std::uint64_t> digits(k / 64 + 1, 0);
  digits.back() = std::uint64_t{1} << (k % 64);
  return B(negative ? Sign::Negative : Sign::Positive, std::move(digits));
}

// Forwards the arguments into the vector one by one from left to right, so temporaries are moved
// in and the order of the items is the order in the call.
template <class... V>
std::vector<Value> vec(V&&... v) {
  std::vector<Value> items;
  (items.push_back(std::forward<V>(v)), ...);
  return items;
}
template <class... V>
Value L(V&&... v) {
  return Value::list(vec(std::forward<V>(v)...));
}
template <class... V>
Value T(V&&... v) {
  return Value::tuple(vec(std::forward<V>(v)...));
}

// One interner for the whole test program, so equal string keys made through Pairs share their
// text, and it outlives the objects built from it.
Interner& test_interner() {
  static Interner interner;
  return interner;
}

// Collects entries in call order, unsorted and with duplicates; Object::from_pairs does the
// ordering and collapsing later. The methods work on rvalues and add returns a reference to the
// same object, so a chain that starts with a temporary has to end with dict() or object(), or be
// handed over by value, within one expression.
struct Pairs {
  std::vector<ObjectEntry> entries;
  Pairs&& add(std::string_view key, Value v) && {
    entries.push_back(ObjectEntry{ObjectKey::interned(test_interner().intern(key)), std::move(v)});
    return std::move(*this);
  }
  // Takes any Value as the key, which is how the tests make integer, float and tuple keys. The
  // overload above handles text and interns it.
  Pairs&& add(Value key, Value v) && {
    entries.push_back(ObjectEntry{ObjectKey::value(std::move(key)), std::move(v)});
    return std::move(*this);
  }
  Object object() && { return Object::from_pairs(std::move(entries)); }
  Value dict() && { return Value::object(std::move(*this).object()); }
};

// Item length 0, type_change_base 1 and no class attribute names are fixed, so two results can
// differ only in entries, kind, name, identity and address.
Value with_class(Pairs pairs, ClassKind kind, std::string_view name, std::string_view identity,
                 std::optional<std::uint64_t> address) {
  return Value::object(std::move(pairs).object().into_class(
      kind, SharedText(name), SharedText(identity), 0, 0, 1, {}, address));
}

// The date must exist, since the result of Date::make is used unchecked. Offsets are in seconds; a
// nullopt makes the value naive.
DateTime dt(int y, int mo, int d, int h, int mi, std::optional<std::int32_t> offset) {
  DateTime v;
  v.date = *Date::make(y, mo, d);
  v.hour = static_cast<std::uint8_t>(h);
  v.minute = static_cast<std::uint8_t>(mi);
  v.utc_offset = offset;
  return v;
}

Time tm(int h, int mi, std::optional<std::int32_t> offset) {
  return Time{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), 0, 0, offset};
}

// For checks where == says too little: 0.0 and -0.0 compare equal but have different bits, and a
// NaN compares unequal to itself.
std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

int sign_of(std::weak_ordering o) {
  return o < 0 ? -1 : o > 0 ? 1 : 0;
}

// ---- Layout and scalars
// ----------------------------------------------------------------------------

TEST(ValueLayout, StaysSmall) {
  // Fails as soon as a new member or a wider alternative makes Value grow, which would enlarge
  // each vector of values with it.
  EXPECT_EQ(sizeof(Value), 16u);
}

// The kind follows from the range alone: 0 to 2^64 - 1 is PosInt, -2^63 to -1 is NegInt, and
// integers outside both are Big. The rows sit on either side of these borders, for instance {0, 1}
// is 2^64 and the first Big. A float stays a Float even when it is whole.
TEST(ValueNumber, ProducersNormaliseIntegersIntoOneVariant) {
  struct Case {
    Number n;
    NumberKind kind;
  };
  const Case cases[] = {
      {Number::from_bigint(BigInt()), NumberKind::PosInt},
      {Number::from_bigint(BigInt::from_sign_magnitude(Sign::Negative, {0})), NumberKind::PosInt},
      {Number::from_bigint(BigInt::from_u64(UINT64_MAX)), NumberKind::PosInt},
      {Number::from_bigint(BigInt::from_sign_magnitude(Sign::Positive, {0, 1})), NumberKind::Big},
      {Number::from_bigint(BigInt::from_i64(INT64_MIN)), NumberKind::NegInt},
      {Number::from_bigint(BigInt::from_sign_magnitude(Sign::Negative, {(1ULL << 63) + 1})),
       NumberKind::Big},
      {Number::from_i128(-1), NumberKind::NegInt},
      {Number::from_i128(static_cast<__int128>(UINT64_MAX) + 1), NumberKind::Big},
      {Number::from_i128(static_cast<__int128>(INT64_MIN) - 1), NumberKind::Big},
      {Number::from_i64(0), NumberKind::PosInt},
      {Number::from_f64(1.0), NumberKind::Float},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].n.kind(), cases[i].kind) << "case " << i;
  }
  // Zero is PosInt 0 whichever way it is made.
  EXPECT_EQ(Number::from_bigint(BigInt()).pos_int_value(), 0u);
}

TEST(ValueNumber, AsI128AndAsF64AtTheirLimits) {
  // The four integers sit on both sides of each i128 limit, so an error of one in either bound
  // shows.
  const Value top = B(Sign::Positive, {UINT64_MAX, (1ULL << 63) - 1});  // 2^127 - 1
  const Value over = pow2(127);
  const Value bottom = pow2(127, true);
  const Value under = B(Sign::Negative, {1, 1ULL << 63});  // -2^127 - 1
  EXPECT_TRUE(top.as_number().as_i128().has_value());
  EXPECT_FALSE(over.as_number().as_i128().has_value());
  EXPECT_TRUE(bottom.as_number().as_i128().has_value());
  EXPECT_FALSE(under.as_number().as_i128().has_value());
  // A float gives no i128, even one that is a whole number.
  EXPECT_FALSE(F(1.0).as_number().as_i128().has_value());
  // Written as -max - 1 so that the arithmetic itself stays within the i128 range.
  EXPECT_EQ(*bottom.as_number().as_i128(), -*top.as_number().as_i128() - 1);

  // 2^1024 is the first power of two past the largest finite double, so the conversion goes to
  // infinity with the sign kept.
  EXPECT_EQ(pow2(1024).as_number().as_f64(), HUGE_VAL);
  EXPECT_EQ(pow2(1100, true).as_number().as_f64(), -HUGE_VAL);
  // {1, 1} is 2^64 + 1, which rounds down to 2^64, while UINT64_MAX in the next line is 2^64 - 1
  // and rounds up to the same double.
  EXPECT_EQ(B(Sign::Positive, {1, 1}).as_number().as_f64(), 18446744073709551616.0);
  EXPECT_EQ(Value::from_u64(UINT64_MAX).as_number().as_f64(), 18446744073709551616.0);
  EXPECT_EQ(I(INT64_MIN).as_number().as_f64(), -9223372036854775808.0);
}

TEST(ValueScalars, DateAndTimeRecordsSurviveStorage) {
  // Records at the ends of their ranges: years 1 and 9999, offsets one second short of a day in
  // both directions, a negative offset of one second, and both a missing offset and an offset of
  // 0.
  const DateTime datetimes[] = {dt(1, 1, 1, 0, 0, std::nullopt), dt(9999, 12, 31, 23, 59, -86399),
                                dt(2024, 2, 29, 12, 30, 86399), dt(1970, 1, 1, 0, 0, 0),
                                dt(2000, 6, 15, 7, 8, -1)};
  for (const auto& d : datetimes) {
    DateTime with_us = d;
    with_us.second = 59;
    with_us.microsecond = 999999;
    EXPECT_EQ(Value::datetime(with_us).as_datetime(), with_us);
    // A subclass name must come back next to the record without disturbing its fields; without
    // one, subclass_name() returns a null pointer.
    const Value sub = Value::datetime(with_us, SharedText("MyDateTime"));
    EXPECT_EQ(sub.as_datetime(), with_us);
    ASSERT_NE(sub.subclass_name(), nullptr);
    EXPECT_EQ(sub.subclass_name()->view(), "MyDateTime");
    EXPECT_EQ(Value::datetime(with_us).subclass_name(), nullptr);
    EXPECT_EQ(Value::date(d.date).as_date(), d.date);
    EXPECT_EQ(Value::date(d.date, SharedText("D")).as_date(), d.date);
  }
  const Time times[] = {Time{0, 0, 0, 0, std::nullopt}, Time{23, 59, 59, 999999, -86399},
                        Time{12, 0, 0, 1, 86399}};
  for (const auto& t : times) {
    EXPECT_EQ(Value::time(t).as_time(), t);
    EXPECT_EQ(Value::time(t, SharedText("T")).as_time(), t);
  }
  // The second and third rows are the limits of Python's timedelta: 999999999 days are
  // 86399999913600 seconds, and the upper limit adds 23:59:59.999999 to that.
  const TimeDelta deltas[] = {{0, 0}, {-86399999913600, 0}, {86399999999999, 999999}, {-1, 999999}};
  for (const auto& d : deltas) {
    EXPECT_EQ(Value::timedelta(d).as_timedelta(), d);
    EXPECT_EQ(Value::timedelta(d, SharedText("Delta")).clone().as_timedelta(), d);
  }
}

// ---- Strings
// --------------------------------------------------------------------------------------

TEST(ValueStr, Wtf8CharsSplitsCharactersAndLoneSurrogates) {
  // The literal is split before the "b" because a \x escape takes as many hex digits as follow,
  // and "b" is one.
  const Str s = Str::from_bytes(
      "a\xC3\xA9\xED\xA0\xBD"
      "b\xF0\x9F\x98\x80\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(s.kind(), StrKind::Wtf8);
  using K = Wtf8Char::Kind;
  // The last two entries show that a high and a low surrogate, each in its own three-byte form,
  // stay two items and are not joined into U+1F600.
  const std::vector<std::pair<K, std::uint32_t>> expected = {
      {K::Char, 'a'},     {K::Char, 0xE9},        {K::Surrogate, 0xD83D}, {K::Char, 'b'},
      {K::Char, 0x1F600}, {K::Surrogate, 0xD83D}, {K::Surrogate, 0xDE00}};
  Wtf8Chars chars = s.chars();
  for (const auto& [kind, code] : expected) {
    const auto c = chars.next();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->kind, kind);
    EXPECT_EQ(c->code, code);
  }
  // After the last character the iterator reports the end instead of yielding further items.
  EXPECT_FALSE(chars.next().has_value());
}

TEST(ValueStr, VariantFollowsValidityAndDisplayReplacesEachIllFormedByte) {
  struct Case {
    std::string bytes;
    StrKind kind;
    std::string display;
  };
  // A surrogate's three bytes each turn into one U+FFFD (EF BF BD), so "x", a surrogate and "y"
  // display as x, three replacements, y. F4 8F BF BF is U+10FFFF, the highest code point, and
  // still valid.
  const Case cases[] = {
      {"plain", StrKind::Utf8, "plain"},
      {"", StrKind::Utf8, ""},
      {"x\xED\xA0\x80y", StrKind::Wtf8, "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy"},
      {"\xED\xBF\xBF", StrKind::Wtf8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xAC", StrKind::Utf8, "\xE2\x82\xAC"},
      {"\xF4\x8F\xBF\xBF", StrKind::Utf8, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    const Str s = Str::from_bytes(c.bytes);
    EXPECT_EQ(s.kind(), c.kind) << c.display;
    EXPECT_EQ(s.display(), c.display);
    // Replacement affects the displayed text alone; the stored bytes stay as they were given.
    EXPECT_EQ(s.bytes(), c.bytes);
  }
  // Lossy decoding of malformed UTF-8 follows the maximal-subpart rule (Python's "replace").
  EXPECT_EQ(telva_base::utf8::decode_lossy("\xE2\x82"
                                           "a\xF0\x9F\x98"
                                           "\xC0\xAF\xFF"),
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// "-" stands for the empty string, because stream extraction cannot deliver an empty field.
std::string unhex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(ValueStr, ValidityLossyDecodingAndCodeUnitsMatchPythonCodecs) {
  int checked = 0;
  for (const std::string& line : varnel_test::fixture_lines("wtf8_oracle.txt")) {
    std::istringstream f(line);
    std::string tag, hex;
    f >> tag >> hex;
    const std::string bytes = unhex(hex);
    // A "B" line carries a validity flag and the lossy decoding. The other lines carry the
    // sequence of code units that iterating over the bytes must produce.
    if (tag == "B") {
      int valid;
      std::string replaced;
      f >> valid >> replaced;
      ASSERT_EQ(telva_base::utf8::is_valid(bytes), valid == 1) << line;
      ASSERT_EQ(telva_base::utf8::decode_lossy(bytes), unhex(replaced)) << line;
      ASSERT_EQ(Str::from_bytes(bytes).kind(), valid == 1 ? StrKind::Utf8 : StrKind::Wtf8);
    } else {
      Wtf8Chars chars(bytes);
      std::string code;
      // Reads codes up to the end of the line. The check after the loop makes sure the iterator
      // ends at the same point, so extra characters are noticed too.
      while (f >> code) {
        const auto c = chars.next();
        ASSERT_TRUE(c.has_value()) << line;
        const auto expected = static_cast<std::uint32_t>(std::stoul(code, nullptr, 16));
        ASSERT_EQ(c->code, expected) << line;
        // Codes from D800 to DFFF must be reported as surrogates and those outside that range as
        // characters.
        ASSERT_EQ(c->kind, expected >= 0xD800 && expected <= 0xDFFF ? Wtf8Char::Kind::Surrogate
                                                                    : Wtf8Char::Kind::Char)
            << line;
      }
      ASSERT_FALSE(chars.next().has_value()) << line;
    }
    ++checked;
  }
  EXPECT_GT(checked, 5000);
}

TEST(ValueStr, OrderIsUnsignedByteOrder) {
  EXPECT_LT(S("z").as_str(), S("\xC3\xA9").as_str());
  EXPECT_LT(S("ab").as_str(), S("abc").as_str());
  // In byte order the surrogate U+D800 comes before U+E000, the same order as by code point.
  EXPECT_LT(Str::from_bytes("\xED\xA0\x80"), Str::from_bytes("\xEE\x80\x80"));
  // Turning a key into a string keeps its variant: interned text becomes Utf8 and a Wtf8 key stays
  // Wtf8.
  EXPECT_EQ(Str::from_key(Key::interned(SharedText("k"))).kind(), StrKind::Utf8);
  EXPECT_EQ(Str::from_key(Key::wtf8("\xED\xA0\x80")).kind(), StrKind::Wtf8);
}

// ---- Objects and sets ---------------------------------------------------------------------------

// Objects of every size take one of three roads (already ordered, small, large); each must give
// the entries that sorting stably and keeping the last value of each key gives.
TEST(ValueObject, FromPairsAgreesWithAStableSortOnEverySize) {
  // A xorshift generator with a fixed seed, so each run builds the same objects and a failure can
  // be repeated. The state must not start at zero, since zero would yield nothing but zeros.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::size_t size = 0; size <= 64; ++size) {
    for (int round = 0; round < 20; ++round) {
      Pairs pairs;
      std::vector<std::pair<int, int>> expected;  // (key, value) with string keys "k<n>"
      const bool ordered = round == 0;
      for (std::size_t i = 0; i < size; ++i) {
        // Round 0 feeds keys already in order. The other rounds draw from size + 1 possible keys,
        // which makes duplicates frequent.
        const int key = ordered ? static_cast<int>(i) : static_cast<int>(next() % (size + 1));
        // The value is the position of insertion, so the result shows which of several equal keys
        // supplied it.
        const int value = static_cast<int>(i);
        // The cast only selects the rvalue overload; add returns a reference that is ignored here,
        // so pairs keeps growing. Adding 1000 gives the numbers four digits, which makes byte
        // order agree with numeric order.
        std::move(pairs).add("k" + std::to_string(1000 + key), I(value));
        expected.emplace_back(key, value);
      }
      std::stable_sort(expected.begin(), expected.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<int, int>> collapsed;
      // After the stable sort equal keys stand in insertion order, so overwriting leaves the last
      // value. (2,0), (1,1), (2,2) sorts to (1,1), (2,0), (2,2) and collapses to (1,1), (2,2).
      for (const auto& [key, value] : expected) {
        if (!collapsed.empty() && collapsed.back().first == key) {
          collapsed.back().second = value;
        } else {
          collapsed.emplace_back(key, value);
        }
      }
      const Value object = std::move(pairs).dict();
      const auto entries = object.as_object().entries();
      ASSERT_EQ(entries.size(), collapsed.size()) << "size " << size;
      for (std::size_t i = 0; i < collapsed.size(); ++i) {
        EXPECT_EQ(entries[i].key.string_bytes(), "k" + std::to_string(1000 + collapsed[i].first));
        EXPECT_TRUE(entries[i].value.eq(I(collapsed[i].second))) << "size " << size << " at " << i;
      }
    }
  }
}

TEST(ValueObject, FromPairsSortsAndKeepsTheEarlierKeyWithTheLaterValue) {
  const Value o = Pairs().add("a", I(1)).add("b", I(2)).add("a", I(3)).dict();
  ASSERT_EQ(o.as_object().size(), 2u);
  EXPECT_EQ(o.as_object().entries()[0].key.string_bytes(), "a");
  EXPECT_TRUE(o.as_object().entries()[0].value.eq(I(3)));
  EXPECT_TRUE(o.as_object().entries()[1].value.eq(I(2)));

  // String keys are placed before other keys, whatever the order of insertion.
  const Value mixed = Pairs().add(I(1), S("one")).add("b", I(2)).dict();
  EXPECT_TRUE(mixed.as_object().entries()[0].key.is_string());
  EXPECT_FALSE(mixed.as_object().entries()[1].key.is_string());

  // Unlike in a Python dict, 1 and 1.0 are two separate keys here.
  const Value int_and_float = Pairs().add(I(1), I(10)).add(F(1.0), I(11)).dict();
  EXPECT_EQ(int_and_float.as_object().size(), 2u);

  // 0.0 and -0.0 are one key: the first key object stays, the last value wins.
  for (const bool negative_first : {false, true}) {
    const double first = negative_first ? -0.0 : 0.0;
    const Value zeros = Pairs().add(F(first), I(1)).add(F(-first), I(2)).dict();
    ASSERT_EQ(zeros.as_object().size(), 1u);
    const auto& entry = zeros.as_object().entries()[0];
    EXPECT_EQ(bits(entry.key.as_value().as_number().float_value()), bits(first));
    EXPECT_TRUE(entry.value.eq(I(2)));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN keys with the same bits collapse into one entry. Flipping the sign in the next line
  // changes the bits and gives a second key.
  EXPECT_EQ(Pairs().add(F(nan), I(1)).add(F(nan), I(2)).dict().as_object().size(), 1u);
  EXPECT_EQ(Pairs().add(F(nan), I(1)).add(F(-nan), I(2)).dict().as_object().size(), 2u);
}

TEST(ValueObject, LookupFollowsTheKeyOrder) {
  const Value o = Pairs()
                      .add("x", I(0))
                      .add(I(1), S("int"))
                      .add(T(I(1), S("a")), S("tuple"))
                      .add(F(2.0), S("float"))
                      .dict();
  const Object& obj = o.as_object();
  // A lookup keeps the same distinction as construction: the float 1.0 does not find the entry
  // stored under the integer 1.
  EXPECT_EQ(obj.get(ObjectKey::value(F(1.0))), nullptr);
  ASSERT_NE(obj.get(ObjectKey::value(I(1))), nullptr);
  EXPECT_TRUE(obj.get(ObjectKey::value(I(1)))->eq(S("int")));
  EXPECT_TRUE(obj.get(ObjectKey::value(T(I(1), S("a"))))->eq(S("tuple")));
  EXPECT_EQ(obj.get(ObjectKey::value(I(2))), nullptr);
  EXPECT_NE(obj.get(ObjectKey::interned(SharedText("x"))), nullptr);
  EXPECT_TRUE(obj.get("x")->eq(I(0)));
  EXPECT_EQ(obj.get("y"), nullptr);

  // A string key is found by its bytes, whatever its variant.
  const std::string lone = "k\xED\xA0\x80";
  std::vector<ObjectEntry> entries;
  entries.push_back(ObjectEntry{ObjectKey::wtf8(lone), I(5)});
  const Object w = Object::from_pairs(std::move(entries));
  EXPECT_NE(w.get(ObjectKey::interned(SharedText(lone))), nullptr);
  EXPECT_NE(w.get(lone), nullptr);
}

// Entries in a few ascending runs (as a report's paths arrive, their texts out of byte order where
// positions gain a digit) or in many, with repeated keys: sorted by key, the later of two equal
// keys winning, as a stable sort and collapse give.
TEST(ValueObject, FromPairsSortsRunsAndKeepsTheLaterOfEqualKeys) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    // Even rounds have 1 to 6 runs and odd rounds 1 to 90, so both few long stretches and many of
    // them are covered.
    const std::size_t runs = 1 + rng() % (round % 2 == 0 ? 6 : 90);
    std::vector<std::pair<std::string, std::int64_t>> input;
    for (std::size_t r = 0; r < runs; ++r) {
      std::vector<std::string> run;
      // Up to 39 numbers below 300 kept as text, so the sort in the next line is by bytes and puts
      // "10" before "9". The small range makes keys repeat within and across runs.
      for (std::size_t n = rng() % 40; n > 0; --n) run.push_back(std::to_string(rng() % 300));
      std::sort(run.begin(), run.end());
      for (std::string& key : run) {
        // The running position serves as the value, which identifies the entry that survived among
        // equal keys.
        input.emplace_back(std::move(key), static_cast<std::int64_t>(input.size()));
      }
    }
    std::vector<std::pair<std::string, std::int64_t>> expected = input;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::int64_t>> kept;
    for (auto& e : expected) {
      if (!kept.empty() && kept.back().first == e.first) {
        kept.back().second = e.second;
      } else {
        kept.push_back(e);
      }
    }
    std::vector<ObjectEntry> entries;
    for (const auto& [key, n] : input) {
      entries.push_back(ObjectEntry{ObjectKey::interned(SharedText(key)), I(n)});
    }
    const Object o = Object::from_pairs(std::move(entries));
    ASSERT_EQ(o.size(), kept.size()) << "round " << round;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(o.entries()[i].key.string_bytes(), kept[i].first) << "round " << round;
      EXPECT_TRUE(o.entries()[i].value.eq(I(kept[i].second))) << "round " << round;
    }
    // The EXPECT checks do not leave the test by themselves, so this stops after the first round
    // that failed.
    if (HasFailure()) break;
  }
}

TEST(ValueObject, ClassRecordsAndFailureTokens) {
  std::vector<SharedText> names = {SharedText("zeta"), SharedText("alpha"), SharedText("mid")};
  // The attribute names are passed unsorted and must come back sorted: alpha, mid, zeta.
  Object o = Pairs().add("a", I(1)).object().into_class(ClassKind::Custom, SharedText("Foo"),
                                                        SharedText("7f00"), 3, 4, 5, names, 99);
  const ObjectClass* c = o.object_class();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->class_attribute_names[0].view(), "alpha");
  EXPECT_EQ(c->class_attribute_names[2].view(), "zeta");
  EXPECT_EQ(c->item_length, 3u);
  EXPECT_EQ(c->type_change_base, 5u);
  // A second call replaces the whole class record instead of merging into it, so the attribute
  // names of the first one are gone.
  o = std::move(o).into_class(ClassKind::DictSubclass, SharedText("Bar"), SharedText("1"), 0, 0, 1,
                              {}, std::nullopt);
  EXPECT_EQ(o.object_class()->kind, ClassKind::DictSubclass);
  EXPECT_EQ(o.object_class()->display_name.view(), "Bar");
  EXPECT_TRUE(o.object_class()->class_attribute_names.empty());

  ObjectClass failed;
  failed.kind = ClassKind::Failed;
  failed.display_name = SharedText("Broken");
  failed.identity = SharedText("abc");
  failed.address = 4096;
  // The token is an empty Opaque object that keeps the display name and turns the address into a
  // hexadecimal identity: 4096 becomes "1000". It carries no address of its own.
  const auto token = Object::failure_token(&failed);
  ASSERT_TRUE(token.has_value());
  const ObjectClass* tc = token->as_object().object_class();
  EXPECT_EQ(tc->kind, ClassKind::Opaque);
  EXPECT_EQ(tc->identity.view(), "1000");
  EXPECT_EQ(tc->display_name.view(), "Broken");
  EXPECT_FALSE(tc->address.has_value());
  EXPECT_EQ(tc->type_change_base, 1u);
  EXPECT_TRUE(token->as_object().empty());

  // Each of these copies breaks one condition for a token: the first has no address, the second is
  // not of kind Failed. A null class record gives none either.
  ObjectClass no_address = failed;
  no_address.address.reset();
  ObjectClass custom = failed;
  custom.kind = ClassKind::Custom;
  EXPECT_FALSE(Object::failure_token(&no_address).has_value());
  EXPECT_FALSE(Object::failure_token(&custom).has_value());
  EXPECT_FALSE(Object::failure_token(nullptr).has_value());
}

TEST(ValueSet, ItemsAreSortedAndCanonicallyUnique) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<Value> input;
    std::vector<Value> expected;
  };
  std::vector<Case> cases;
  cases.push_back({vec(I(2), I(1), I(2)), vec(I(1), I(2))});
  // The two zeros are one item and the first one given stays; the next row repeats it with the
  // signs swapped.
  cases.push_back({vec(F(0.0), F(-0.0)), vec(F(0.0))});
  cases.push_back({vec(F(-0.0), F(0.0)), vec(F(-0.0))});
  cases.push_back({vec(F(nan), F(nan)), vec(F(nan))});
  // 1 and 1.0 both stay in the set, and the integer sorts first although it was given second.
  cases.push_back({vec(F(1.0), I(1)), vec(I(1), F(1.0))});
  cases.push_back({vec(S("b"), Value::null(), T(I(1)), S("a"), Value::boolean(true)),
                   vec(Value::null(), Value::boolean(true), S("a"), S("b"), T(I(1)))});
  for (auto& c : cases) {
    const Typed got = SetItems::make(std::move(c.input));
    EXPECT_FALSE(got.subclass_name.has_value());
    ASSERT_EQ(got.items.size(), c.expected.size());
    for (std::size_t i = 0; i < got.items.size(); ++i) {
      EXPECT_EQ(sign_of(canonical_cmp(got.items[i], c.expected[i])), 0) << i;
      // Which of two canonically equal items stays is visible in the float bits.
      if (got.items[i].is_number() && got.items[i].as_number().is_float()) {
        // canonical_cmp treats 0.0 and -0.0 as equal, so the check above cannot tell which of them
        // was kept.
        EXPECT_EQ(bits(got.items[i].as_number().float_value()),
                  bits(c.expected[i].as_number().float_value()));
      }
    }
  }
}

// ---- Canonical order
// ------------------------------------------------------------------------------

std::vector<Value> ascending_chain() {
  // Each value must sort strictly before the ones after it, so a new entry has to go to its exact
  // place, and two values that compare equal, such as 0.0 and -0.0, cannot both appear. Kinds run
  // from null, booleans, numbers and strings through tuples, frozensets, lists, sets and objects
  // to datetimes, dates, times and time deltas.
  const double inf = HUGE_VAL;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Value> c;
  c.push_back(Value::null());
  c.push_back(Value::boolean(false));
  c.push_back(Value::boolean(true));
  // Integers are ordered by value across NegInt, PosInt and Big, and the whole integer block
  // precedes the floats: 2^200 + 1 sorts before a float NaN and before -1.0.
  c.push_back(pow2(200, true));
  c.push_back(B(Sign::Negative, {1, 1ULL << 63}));  // -2^127 - 1
  c.push_back(pow2(127, true));
  c.push_back(B(Sign::Negative, {(1ULL << 63) + 1}));  // -2^63 - 1
  c.push_back(I(INT64_MIN));
  c.push_back(I(-1));
  c.push_back(I(0));
  c.push_back(I(2));
  c.push_back(I(10));
  c.push_back(Value::from_u64(UINT64_MAX));
  c.push_back(pow2(64));
  c.push_back(B(Sign::Positive, {UINT64_MAX, (1ULL << 63) - 1}));  // 2^127 - 1
  c.push_back(pow2(127));
  c.push_back(pow2(200));
  c.push_back(B(Sign::Positive, {1, 0, 0, 1ULL << 8}));  // 2^200 + 1
  // NaNs have a fixed place so that the order is total: with the sign bit set below negative
  // infinity, without it above positive infinity.
  c.push_back(F(-nan));
  c.push_back(F(-inf));
  c.push_back(F(-1.0));
  c.push_back(F(-0.0));
  c.push_back(F(0.5));
  c.push_back(F(inf));
  c.push_back(F(nan));
  c.push_back(S(""));
  c.push_back(S("a"));
  c.push_back(S("ab"));
  c.push_back(S("b"));
  c.push_back(S("\xC3\xA9"));
  c.push_back(T());
  // Sequences compare item by item and a prefix comes first: (1, 2), then (1, 2, 0), then (1, 3).
  c.push_back(T(I(1), I(2)));
  c.push_back(T(I(1), I(2), I(0)));
  c.push_back(T(I(1), I(3)));
  c.push_back(Value::frozenset({}));
  c.push_back(L());
  c.push_back(L(I(0)));
  // The first differing item decides before the length does: [0] is less than [0, 0], so the
  // two-item list sorts before the one-item list.
  c.push_back(L(L(I(0)), I(5)));
  c.push_back(L(L(I(0), I(0))));
  c.push_back(Value::set(vec(I(1))));
  c.push_back(Pairs().dict());
  // Objects compare entry by entry in key order, the key first and then its value, and a prefix
  // comes first. So {a: 1, b: 0} precedes {a: 2}, which precedes {b: 0}.
  c.push_back(Pairs().add("a", I(1)).dict());
  c.push_back(Pairs().add("a", I(1)).add("b", I(0)).dict());
  c.push_back(Pairs().add("a", I(2)).dict());
  c.push_back(Pairs().add("b", I(0)).dict());
  c.push_back(Pairs().add("x", I(0)).dict());
  // Objects whose first key is a string come before those with another kind of key, and an integer
  // key 0 comes before a float key 0.0.
  c.push_back(Pairs().add(I(0), I(0)).dict());
  c.push_back(Pairs().add(I(0), I(0)).add(I(1), I(0)).dict());
  c.push_back(Pairs().add(F(0.0), I(0)).dict());
  // Datetimes go by instant, with a naive one counted as UTC. The first three rows share the
  // instant 12:00 and are split by a tie-break that puts the naive one first; 12:01 follows them
  // although it is naive too.
  c.push_back(Value::datetime(dt(2020, 1, 1, 12, 0, std::nullopt)));
  c.push_back(Value::datetime(dt(2020, 1, 1, 12, 0, 0)));
  c.push_back(Value::datetime(dt(2020, 1, 1, 13, 0, 3600)));
  c.push_back(Value::datetime(dt(2020, 1, 1, 12, 1, std::nullopt)));
  c.push_back(Value::date(*Date::make(1, 1, 1)));
  c.push_back(Value::date(*Date::make(2020, 1, 31)));
  c.push_back(Value::date(*Date::make(2020, 2, 1)));
  // For times the missing offset does come first, so naive 23:00 precedes the aware ones. Those go
  // by UTC clock without wrapping: 00:30 at 3600 is minus 30 minutes, below 00:00.
  c.push_back(Value::time(tm(23, 0, std::nullopt)));
  c.push_back(Value::time(tm(0, 30, 3600)));
  c.push_back(Value::time(tm(0, 0, 0)));
  c.push_back(Value::time(tm(1, 0, 3600)));
  c.push_back(Value::timedelta({-1, 999999}));
  c.push_back(Value::timedelta({0, 0}));
  c.push_back(Value::timedelta({0, 1}));
  c.push_back(Value::timedelta({1, 0}));
  return c;
}

TEST(ValueCanonical, TotalOrderAcrossAndWithinKinds) {
  // Comparing all pairs in both directions, and not neighbours alone, also catches an order that
  // is not transitive or not antisymmetric.
  const std::vector<Value> chain = ascending_chain();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(sign_of(canonical_cmp(chain[i], chain[i])), 0) << i;
    for (std::size_t j = i + 1; j < chain.size(); ++j) {
      ASSERT_LT(sign_of(canonical_cmp(chain[i], chain[j])), 0) << i << " vs " << j;
      ASSERT_GT(sign_of(canonical_cmp(chain[j], chain[i])), 0) << j << " vs " << i;
    }
  }
}

TEST(ValueCanonical, EqualitiesThatIgnoreClassesAndSignedZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<Value, Value>> pairs;
  pairs.emplace_back(F(-0.0), F(0.0));
  pairs.emplace_back(F(nan), F(nan));
  pairs.emplace_back(L(I(1)), Value::list(vec(I(1)), SharedText("MyList")));
  // Two objects with equal entries tie here although name, identity and address all differ, while
  // eq would tell them apart by their class.
  pairs.emplace_back(with_class(Pairs().add("a", I(1)), ClassKind::Custom, "A", "1", 1),
                     with_class(Pairs().add("a", I(1)), ClassKind::Custom, "B", "2", 2));
  pairs.emplace_back(Value::date(*Date::make(2020, 1, 1), SharedText("D")),
                     Value::date(*Date::make(2020, 1, 1)));
  // Nesting checks that the tie between the zeros also holds below the top level.
  pairs.emplace_back(L(L(L(F(-0.0)))), L(L(L(F(0.0)))));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(sign_of(canonical_cmp(pairs[i].first, pairs[i].second)), 0) << i;
  }
}

// ---- Equality
// -------------------------------------------------------------------------------------------

TEST(ValueEq, StructuralAndClassAwareEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value a, b;
    bool equal;
  };
  std::vector<Case> cases;
  // Takes its values by value and moves them into the case, so the rows below can be written with
  // temporaries.
  const auto add = [&](Value a, Value b, bool equal) {
    cases.push_back(Case{std::move(a), std::move(b), equal});
  };
  add(I(1), F(1.0), false);
  add(Value::boolean(true), I(1), false);
  // Here a NaN differs even from one with the same bits, whereas canonical_cmp puts the two level.
  // The list row further down shows that this reaches into containers.
  add(F(nan), F(nan), false);
  add(F(0.0), F(-0.0), true);
  add(pow2(200), pow2(200), true);
  add(pow2(200), pow2(201), false);
  add(S("a"), S("a"), true);
  add(S("a"), S("b"), false);
  add(Value::null(), Value::null(), true);
  add(Value::null(), Value::boolean(false), false);
  // A naive datetime equals the aware one at the same UTC clock reading. Plain times are stricter:
  // the naive and the UTC noon further down are unequal.
  add(Value::datetime(dt(2020, 1, 1, 12, 0, std::nullopt)),
      Value::datetime(dt(2020, 1, 1, 12, 0, 0)), true);
  add(Value::datetime(dt(2020, 1, 1, 13, 0, 3600)), Value::datetime(dt(2020, 1, 1, 12, 0, 0)),
      true);
  // An offset of 60 seconds moves noon to 11:59 UTC, so the instants differ.
  add(Value::datetime(dt(2020, 1, 1, 12, 0, 0)), Value::datetime(dt(2020, 1, 1, 12, 0, 60)), false);
  add(Value::datetime(dt(2020, 1, 1, 12, 0, 0), SharedText("Sub")),
      Value::datetime(dt(2020, 1, 1, 12, 0, 0)), false);
  add(Value::time(tm(12, 0, std::nullopt)), Value::time(tm(12, 0, 0)), false);
  add(Value::time(tm(13, 0, 3600)), Value::time(tm(12, 0, 0)), true);
  add(Value::date(*Date::make(2020, 1, 1)), Value::date(*Date::make(2020, 1, 2)), false);
  add(Value::timedelta({5, 1}), Value::timedelta({5, 1}), true);
  add(Value::timedelta({5, 1}), Value::timedelta({5, 2}), false);
  add(L(F(nan)), L(F(nan)), false);
  add(L(I(1), I(2)), L(I(1), I(2)), true);
  add(L(I(1), I(2)), L(I(1)), false);
  add(L(I(1)), T(I(1)), false);
  // A subclass name counts: equal items do not make a plain list equal to a MyList, while two
  // MyLists with the same items are equal.
  add(L(I(1)), Value::list(vec(I(1)), SharedText("MyList")), false);
  add(Value::list(vec(I(1)), SharedText("MyList")), Value::list(vec(I(1)), SharedText("MyList")),
      true);
  add(Value::set(vec(I(1), I(2))), Value::set(vec(I(2), I(1))), true);
  add(Value::set(vec(I(1))), Value::frozenset(vec(I(1))), false);
  add(Pairs().add("a", I(1)).dict(), Pairs().add("a", I(1)).dict(), true);
  add(Pairs().add("a", I(1)).dict(), Pairs().add("a", I(2)).dict(), false);
  add(Pairs().add("a", I(1)).dict(), Pairs().add("b", I(1)).dict(), false);
  add(Pairs().add(I(1), I(1)).dict(), Pairs().add(F(1.0), I(1)).dict(), false);
  // Signed zeros are equal as keys as well, while 1 and 1.0 as keys in the row before are not.
  add(Pairs().add(F(0.0), I(1)).dict(), Pairs().add(F(-0.0), I(1)).dict(), true);
  add(Pairs().add("a", I(1)).dict(), Pairs().add("a", I(1)).add("b", I(2)).dict(), false);
  // Custom objects: the same class with equal attributes is equal, even as different objects.
  add(with_class(Pairs().add("x", I(1)), ClassKind::Custom, "P", "c1", 10),
      with_class(Pairs().add("x", I(1)), ClassKind::Custom, "P", "c1", 20), true);
  add(with_class(Pairs().add("x", I(1)), ClassKind::Custom, "P", "c1", 10),
      with_class(Pairs().add("x", I(1)), ClassKind::Custom, "P", "c2", 10), false);
  add(with_class(Pairs().add("x", I(1)), ClassKind::Custom, "P", "c1", 10),
      Pairs().add("x", I(1)).dict(), false);
  // Opaque objects without entries are told apart by identity, and the kind must agree too: a
  // Cycle with the same name and identity is unequal.
  add(with_class(Pairs(), ClassKind::Opaque, "O", "a1", std::nullopt),
      with_class(Pairs(), ClassKind::Opaque, "O", "a1", std::nullopt), true);
  add(with_class(Pairs(), ClassKind::Opaque, "O", "a1", std::nullopt),
      with_class(Pairs(), ClassKind::Opaque, "O", "a2", std::nullopt), false);
  add(with_class(Pairs(), ClassKind::Opaque, "O", "a1", std::nullopt),
      with_class(Pairs(), ClassKind::Cycle, "O", "a1", std::nullopt), false);
  // Failed objects: only the same object (address) with equal entries.
  add(with_class(Pairs().add("x", I(1)), ClassKind::Failed, "F", "c", 10),
      with_class(Pairs().add("x", I(1)), ClassKind::Failed, "F", "c", 10), true);
  add(with_class(Pairs().add("x", I(1)), ClassKind::Failed, "F", "c", 10),
      with_class(Pairs().add("x", I(2)), ClassKind::Failed, "F", "c", 10), false);
  add(with_class(Pairs().add("x", I(1)), ClassKind::Failed, "F", "c", 10),
      with_class(Pairs().add("x", I(1)), ClassKind::Failed, "F", "c", 11), false);
  add(with_class(Pairs().add("x", I(1)), ClassKind::Custom, "F", "c", 10),
      with_class(Pairs().add("x", I(1)), ClassKind::Failed, "F", "c", 11), false);
  // Two missing addresses count as the same address.
  add(with_class(Pairs().add("x", I(1)), ClassKind::Failed, "F", "c", std::nullopt),
      with_class(Pairs().add("x", I(1)), ClassKind::Failed, "F", "c", std::nullopt), true);
  add(L(Pairs().add("k", L(I(1), S("deep"))).dict()),
      L(Pairs().add("k", L(I(1), S("deep"))).dict()), true);
  add(L(Pairs().add("k", L(I(1), S("deep"))).dict()),
      L(Pairs().add("k", L(I(1), S("deer"))).dict()), false);
  // Each case is run in both directions, since equality must not depend on which side is asked.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].a.eq(cases[i].b), cases[i].equal) << "case " << i;
    EXPECT_EQ(cases[i].b.eq(cases[i].a), cases[i].equal) << "case " << i << " reversed";
  }
}

TEST(ValueClass, SameClassLooksAtNamesAndIdentities) {
  struct Case {
    Value a, b;
    bool same;
  };
  std::vector<Case> cases;
  const auto add = [&](Value a, Value b, bool same) {
    cases.push_back(Case{std::move(a), std::move(b), same});
  };
  // Values without any class name count as the same class whatever their kinds, so list against
  // dict and number against string hold.
  add(L(), Pairs().dict(), true);
  add(I(1), S("x"), true);
  // A list subclass carries a name but no identity, so against a class record the names decide.
  add(with_class(Pairs(), ClassKind::Custom, "Foo", "1", 5), Value::list({}, SharedText("Foo")),
      true);
  add(with_class(Pairs(), ClassKind::Custom, "Foo", "1", 5), Value::list({}, SharedText("Bar")),
      false);
  add(with_class(Pairs(), ClassKind::Custom, "Foo", "1", 5), L(), false);
  // Between two class records the identity decides: Foo and Other match through identity "1",
  // while two records named Foo with identities "1" and "2" further down do not. A Custom or
  // Failed record does not match a DictSubclass one even with the same name and identity.
  add(with_class(Pairs(), ClassKind::Custom, "Foo", "1", 5),
      with_class(Pairs(), ClassKind::Failed, "Other", "1", 6), true);
  add(with_class(Pairs(), ClassKind::Custom, "Foo", "1", 5),
      with_class(Pairs(), ClassKind::DictSubclass, "Foo", "1", std::nullopt), false);
  add(with_class(Pairs(), ClassKind::Custom, "Foo", "1", 5),
      with_class(Pairs(), ClassKind::Custom, "Foo", "2", 5), false);
  add(with_class(Pairs(), ClassKind::DictSubclass, "D", "1", std::nullopt), Pairs().dict(), false);
  // Named subclasses of different kinds match by name alone.
  add(Value::date(*Date::make(2020, 1, 1), SharedText("N")), Value::tuple({}, SharedText("N")),
      true);
  add(Value::timedelta({0, 0}, SharedText("N")), Value::timedelta({0, 0}), false);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(same_class(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
    EXPECT_EQ(same_class(cases[i].b, cases[i].a), cases[i].same) << "case " << i << " reversed";
  }
  EXPECT_TRUE(Object::same_class(nullptr, nullptr));
}

// ---- Copies, interning, builders
// -----------------------------------------------------------------------

TEST(ValueClone, DeepCopySharesOnlyTexts) {
  Builder builder;
  // The original mixes a big integer, ill-formed text, a subclassed list and the three sorts of
  // key (interned, Wtf8 and value), so cloning has to cope with each of them.
  std::vector<std::pair<std::string_view, Value>> inner;
  inner.emplace_back("n", pow2(300));
  inner.emplace_back("s", S("text\xED\xA0\x80"));
  inner.emplace_back("l", Value::list(vec(I(1), F(2.5)), SharedText("L")));
  std::vector<ObjectEntry> attrs;
  attrs.push_back(
      ObjectEntry{ObjectKey::interned(builder.intern("inner")), builder.object(std::move(inner))});
  attrs.push_back(ObjectEntry{ObjectKey::wtf8("w\xED\xA0\x80"), Value::time(tm(1, 2, 3))});
  attrs.push_back(
      ObjectEntry{ObjectKey::value(T(I(1), S("t"))), Value::timedelta({1, 2}, SharedText("TD"))});
  const Value original =
      builder.custom_object(std::move(attrs), SharedText("Cls"), SharedText("beef"), 1, 2, 3,
                            {SharedText("inner")}, 48879);
  const Value copy = original.clone();
  EXPECT_TRUE(copy.eq(original));
  EXPECT_EQ(sign_of(canonical_cmp(copy, original)), 0);
  const ObjectClass* a = original.as_object().object_class();
  const ObjectClass* b = copy.as_object().object_class();
  // The class record itself is a new block. Its texts, like the interned key further down, are
  // shared with the original instead of being copied.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->display_name.same_block(b->display_name));
  EXPECT_TRUE(a->class_attribute_names[0].same_block(b->class_attribute_names[0]));
  EXPECT_EQ(b->address, std::optional<std::uint64_t>(48879));
  EXPECT_TRUE(original.as_object().entries()[0].key.interned_text().same_block(
      copy.as_object().entries()[0].key.interned_text()));
  // A Wtf8 key is not shared: the clone holds its own bytes at another address.
  EXPECT_NE(original.as_object().entries()[1].key.string_bytes().data(),
            copy.as_object().entries()[1].key.string_bytes().data());
}

TEST(ValueBuilder, InternerKeepsOneCopyPerText) {
  Interner interner;
  const SharedText a1 = interner.intern("alpha");
  // The text comes from a temporary string at another address, so the match has to be made by
  // content.
  const SharedText a2 = interner.intern(std::string("alp") + "ha");
  const SharedText b = interner.intern("beta");
  EXPECT_TRUE(a1.same_block(a2));
  EXPECT_FALSE(a1.same_block(b));
  EXPECT_EQ(interner.size(), 2u);
  EXPECT_EQ(a1.use_count(), 3u);  // two handed out, one kept

  // Enough texts to make the table grow several times; every text must still find its first
  // copy afterwards, including the empty text and texts that differ only in length.
  Interner many;
  std::vector<SharedText> first;
  // The prefix of 0 to 6 letters varies the length: 0 gives "0", 1 gives "x1", 8 gives "x8". These
  // are 5000 distinct texts, and the empty one makes 5001.
  for (int i = 0; i < 5000; ++i)
    first.push_back(many.intern(std::string(i % 7, 'x') + std::to_string(i)));
  const SharedText empty = many.intern("");
  EXPECT_EQ(many.size(), 5001u);
  for (int i = 0; i < 5000; ++i) {
    // Interning a known text again must return the block handed out in the first pass, even though
    // the table has grown since, and must leave the size unchanged.
    const SharedText again = many.intern(std::string(i % 7, 'x') + std::to_string(i));
    ASSERT_TRUE(again.same_block(first[static_cast<std::size_t>(i)])) << i;
    ASSERT_EQ(again.view(), std::string(i % 7, 'x') + std::to_string(i));
  }
  EXPECT_TRUE(empty.view().empty());
  EXPECT_TRUE(many.intern("").view().empty());
  EXPECT_EQ(many.size(), 5001u);

  Builder builder;
  // Valid keys become interned and the ill-formed one stays Wtf8. The two "k" entries collapse
  // into one with the later value 3, so two entries remain.
  std::vector<std::pair<Str, Value>> pairs;
  pairs.emplace_back(Str::utf8("k"), I(1));
  pairs.emplace_back(Str::wtf8("k\xED\xB0\x80"), I(2));
  pairs.emplace_back(Str::utf8("k"), I(3));
  const Value o = builder.object(std::move(pairs));
  ASSERT_EQ(o.as_object().size(), 2u);
  EXPECT_EQ(o.as_object().entries()[0].key.kind(), KeyKind::Interned);
  EXPECT_TRUE(o.as_object().entries()[0].value.eq(I(3)));
  EXPECT_EQ(o.as_object().entries()[1].key.kind(), KeyKind::Wtf8);

  const Value opaque = builder.opaque(SharedText("Thing"), SharedText("ff"));
  const ObjectClass* c = opaque.as_object().object_class();
  EXPECT_EQ(c->kind, ClassKind::Opaque);
  EXPECT_EQ(c->type_change_base, 1u);
  EXPECT_EQ(c->item_length, 0u);
  EXPECT_FALSE(c->address.has_value());
}

// ---- Depth
// ------------------------------------------------------------------------------------------------

Value deep_list(std::size_t depth) {
  // Wraps from the inside out in a loop, so building needs no recursion. Depth 0 is an empty list
  // and depth 2 is [[[]]].
  Value v = L();
  for (std::size_t i = 0; i < depth; ++i) v = L(std::move(v));
  return v;
}

Value deep_dict(std::size_t depth, std::int64_t leaf) {
  // The leaf sits at the bottom of the chain of "k" keys. Each level also gets a tuple key with a
  // list value, so a walk has side branches to return from as well as the main path.
  Value v = I(leaf);
  for (std::size_t i = 0; i < depth; ++i) {
    v = Pairs().add("k", std::move(v)).add(T(I(1), S("t")), L(I(0))).dict();
  }
  return v;
}

TEST(ValueDepth, MillionLevelsCompareAndReleaseOnASmallStack) {
  constexpr std::size_t kDepth = 1000000;
  Value a = deep_list(kDepth);
  Value b = deep_list(kDepth);
  Value c = deep_list(kDepth - 1);
  // Dicts are heavier to build; 100,000 levels are still far beyond what recursion would survive.
  constexpr std::size_t kDictDepth = 100000;
  Value d1 = deep_dict(kDictDepth, 1);
  Value d2 = deep_dict(kDictDepth, 1);
  Value d3 = deep_dict(kDictDepth, 2);
  // The starting values are the opposite of what is expected, or 9 for an order, so results that
  // the lambda did not write fail the checks below.
  bool equal = false, unequal = true, dict_equal = false, dict_unequal = true;
  int order = 9, shorter = 9, dict_order = 9;
  varnel_test::on_small_stack([&] {
    equal = a.eq(b);
    unequal = a.eq(c);
    order = sign_of(canonical_cmp(a, b));
    // c has one level fewer, so the difference appears at the very bottom, where an empty list
    // meets a list with one item and sorts before it.
    shorter = sign_of(canonical_cmp(c, a));
    dict_equal = d1.eq(d2);
    dict_unequal = d1.eq(d3);
    dict_order = sign_of(canonical_cmp(d1, d3));
    // Moving the values into locals makes their release happen when the lambda ends, still on the
    // small stack, so destruction is tested there too.
    Value drop_a = std::move(a);
    Value drop_d = std::move(d1);
  });
  EXPECT_TRUE(equal);
  EXPECT_FALSE(unequal);
  EXPECT_EQ(order, 0);
  EXPECT_EQ(shorter, -1);
  EXPECT_TRUE(dict_equal);
  EXPECT_FALSE(dict_unequal);
  EXPECT_EQ(dict_order, -1);
  // A Value that has been moved from reads as null.
  EXPECT_TRUE(a.is_null());
  EXPECT_TRUE(d1.is_null());
}

TEST(ValueStop, LongSortsAndWalksStopAtALookAndAgreeWhenNotStopped) {
  // Larger than one sorting run, in descending order, so that there is sorting left to stop.
  constexpr std::int64_t kCount = 70000;
  std::vector<Value> members;
  std::vector<ObjectEntry> entries;
  // k runs from 69999 down to 0, so the members are 19999 to 0 and then 49999 to 20000, and the
  // numbers below 20000 appear twice. For a repeated key the later entry wins: "k5" gets 50005
  // first and ends up with 5.
  for (std::int64_t k = kCount; k-- > 0;) {
    members.push_back(Value::from_i64(k % 50000));
    entries.push_back(
        ObjectEntry{ObjectKey::wtf8("k" + std::to_string(k % 50000)), Value::from_i64(k)});
  }
  // Building a set or an object consumes its input, so each run gets a fresh deep copy of the same
  // data.
  const auto copy_members = [&] {
    std::vector<Value> out;
    for (const Value& v : members) out.push_back(v.clone());
    return out;
  };
  const auto copy_entries = [&] {
    std::vector<ObjectEntry> out;
    for (const ObjectEntry& e : entries) out.push_back(ObjectEntry{e.key.clone(), e.value.clone()});
    return out;
  };
  const Value set = Value::set(copy_members());
  const Value object = Value::object(Object::from_pairs(copy_entries()));

  telva_base::Cancellation live;
  // This cancellation is left untriggered, so the versions that look at it must return a result
  // equal to the one built without a check.
  telva_base::CancellationCheck unstopped(&live);
  std::optional<Typed> sorted_members = SetItems::make(copy_members(), unstopped);
  ASSERT_TRUE(sorted_members.has_value());
  EXPECT_TRUE(Value::typed(ValueKind::Set, std::move(*sorted_members)).eq(set));
  std::optional<Object> sorted_entries = Object::from_pairs(copy_entries(), unstopped);
  ASSERT_TRUE(sorted_entries.has_value());
  EXPECT_TRUE(Value::object(std::move(*sorted_entries)).eq(object));
  EXPECT_TRUE(set.eq(set.clone(), unstopped));
  // The false result is genuine, as a set is not an object; the unset stopped() in the next line
  // confirms that.
  EXPECT_FALSE(set.eq(object, unstopped));
  EXPECT_FALSE(unstopped.stopped());

  telva_base::Cancellation cancelled;
  // Cancelled before the work begins, so the first look has to end it. Each block below makes its
  // own check, so stopped() reports on that one operation.
  cancelled.cancel();
  {
    telva_base::CancellationCheck stopping(&cancelled);
    EXPECT_FALSE(SetItems::make(copy_members(), stopping).has_value());
    EXPECT_TRUE(stopping.stopped());
  }
  {
    telva_base::CancellationCheck stopping(&cancelled);
    EXPECT_FALSE(Object::from_pairs(copy_entries(), stopping).has_value());
    EXPECT_TRUE(stopping.stopped());
  }
  {
    // Equal values read as different once stopped; stopped() tells the two apart.
    telva_base::CancellationCheck stopping(&cancelled);
    EXPECT_FALSE(object.eq(object.clone(), stopping));
    EXPECT_TRUE(stopping.stopped());
  }
  // Small ones are sorted without a look.
  telva_base::CancellationCheck small(&cancelled);
  std::vector<Value> two;
  two.push_back(Value::from_i64(2));
  two.push_back(Value::from_i64(1));
  // The cancellation is already set, yet two items still come back as a finished set and stopped()
  // stays false.
  EXPECT_TRUE(SetItems::make(std::move(two), small).has_value());
  EXPECT_FALSE(small.stopped());
}

}  // namespace
}  // namespace telva_core::value
