/*
 * Checks the identity keys that decide which items are the same when order is ignored, and the
 * digests that compare set members. Values are turned into ItemKeys through a MemoTables, which
 * registers tuples so that Python-equal ones share the key of the first one seen; results
 * therefore depend on the memo and on the order of calls. Set digests use the same tables but
 * follow different rules, for example on the order inside tuples. The hasher beneath the keys is
 * checked against a fixture.
 */
#include "telva_core/ignore_order/hash.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "telva_core/ignore_order/fxhash.hpp"
#include "telva_core/ignore_order/memo_tables.hpp"
#include "test_support.hpp"
#include "value_builders.hpp"

namespace telva_core::ignore_order::hash {
namespace {

using namespace varnel_test::vb;  // NOLINT(build/namespaces)
namespace vb = varnel_test::vb;

// Passes false so that no Python key is requested for scalars, and drops the second half of the
// result. The memo still records tuples met on the way.
ItemKey key_of(const Value& v, MemoTables& memo) {
  return keyed(v, memo, false).first;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(FxHasher, MatchesIndependentImplementation) {
  std::size_t cases = 0;
  for (const std::string& line : varnel_test::fixture_lines("fxhash.txt")) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string kind, input;
    std::uint64_t expected = 0;
    fields >> kind >> input >> expected;
    FxHasher h;
    if (kind == "bytes") {
      std::string bytes;
      // A dot stands for empty input, since reading a field with >> cannot yield an empty string.
      // Otherwise two hex digits make one byte, so 0aff is the bytes 10 and 255.
      if (input != ".") {
        for (std::size_t i = 0; i < input.size(); i += 2) {
          bytes.push_back(static_cast<char>(std::stoi(input.substr(i, 2), nullptr, 16)));
        }
      }
      h.write_bytes(bytes);
    } else {
      // The other kind of line holds decimal 64-bit words separated by commas, fed to the hasher
      // one by one.
      std::istringstream words(input);
      for (std::string w; std::getline(words, w, ',');) h.write_u64(std::stoull(w));
    }
    EXPECT_EQ(h.finish(), expected) << line;
    ++cases;
  }
  // Without this an empty fixture would let the test pass having checked nothing.
  EXPECT_GT(cases, 10u);
}

// A narrow integer hashes as the same number in 64 bits, and a 128-bit one as two words with the
// low word first: (2 << 64) | 1 is written as 1, then 2.
TEST(FxHasher, WidensIntegersAndSplits128Bits) {
  FxHasher a;
  a.write_u8(7);
  FxHasher b;
  b.write_u64(7);
  EXPECT_EQ(a.finish(), b.finish());
  FxHasher c;
  c.write_u128((static_cast<unsigned __int128>(2) << 64) | 1);
  FxHasher d;
  d.write_u64(1);
  d.write_u64(2);
  EXPECT_EQ(c.finish(), d.finish());
  EXPECT_EQ(FxHasher().finish(), 0u);
}

// Every key below is strictly greater than the ones before it.
TEST(ItemKeyOrder, AscendingChainIsConsistentWithEqualityAndHash) {
  // Kinds form blocks, so -(2^127 + 1), too small for a signed 128-bit integer, sorts after 2^64
  // among the big integers. Floats sort by bit pattern as unsigned numbers: infinity, then the
  // NaN, then the negatives, whose sign bit is set, from -0.5 to -inf. Lists and dicts compare
  // entry by entry with a prefix first, so {a: 1} < {a: 1, b: 0} < {a: 2}.
  std::vector<Value> chain = values(
      none(), b(false), b(true), pow2(127, true), i(-1), i(0), u(18446744073709551615ULL), pow2(64),
      Value::from_bigint(bigint::BigInt::from_sign_magnitude(
          bigint::Sign::Negative, {1, std::uint64_t{1} << 63})),  // -(2^127 + 1)
      pow2(127), pow2(200), f(0.0), f(1.0), f(kInf), f(kNan), f(-0.5), f(-1.0), f(-kInf), s(""),
      s("a"), s("ab"), s("b"), s("\xc3\xa9"), vb::datetime(1969, 12, 31, 23, 59, 59),
      vb::datetime(1970, 1, 1), date(1, 1, 1), date(1970, 1, 1), time(0, 0), time(12, 0),
      timedelta(-1, 999999), timedelta(0), timedelta(0, 1), list(), list(i(1)), list(i(1), i(2)),
      list(i(2)), tuple(), tuple(i(1)), set(), set(i(1)), frozenset(), frozenset(i(1)), dict(),
      dict(entry("a", i(1))), dict(entry("a", i(1)), entry("b", i(0))), dict(entry("a", i(2))),
      dict(entry("b", i(0))), with_class(ClassKind::Custom, "A", "1", {}),
      with_class(ClassKind::Custom, "A", "1", entries(entry("x", i(1)))),
      with_class(ClassKind::Failed, "B", "1", {}), opaque("Thing", "1"), opaque("Thing", "2"));
  MemoTables memo;
  std::vector<ItemKey> keys;
  for (const Value& v : chain) keys.push_back(key_of(v, memo));
  // Compares each pair in both directions, not just neighbours, so a comparison that is not
  // transitive or not antisymmetric shows up. The positions themselves give the expected result.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const auto expected = i <=> j;
      EXPECT_EQ(ItemKey::cmp(keys[i], keys[j]), expected) << i << " vs " << j;
      EXPECT_EQ(keys[i] == keys[j], i == j) << i << " vs " << j;
    }
  }
}

struct EqualityCase {
  const char* name;
  Value a;
  Value b;
  bool equal;
};

// A list's key ignores order and repetition but keeps the scalar types of its items apart. Tuples
// also ignore order, and Python-equal ones are merged by the registry, so (1, 2) equals (1.0, 2.0)
// while [1, 2] does not equal [1.0, 2.0].
TEST(ItemKeyEquality, StrictAboutScalarTypesLooseAboutContainers) {
  std::vector<EqualityCase> cases;
  cases.push_back({"int vs float", i(1), f(1.0), false});
  cases.push_back({"int vs bool", i(1), b(true), false});
  cases.push_back({"float vs bool", f(1.0), b(true), false});
  cases.push_back({"repetition", list(i(1), i(1), i(2)), list(i(2), i(1)), true});
  cases.push_back({"duplicates", list(i(1), i(1)), list(i(1)), true});
  cases.push_back({"empty vs nested empty", list(), list(list()), false});
  // The sign of a NaN and of a zero is removed before the bits are compared.
  cases.push_back({"nan signs", f(kNan), f(-kNan), true});
  cases.push_back({"zero signs", f(-0.0), f(0.0), true});
  // A time keys by its clock reading in whole seconds: microseconds and offset are both dropped. A
  // datetime, by contrast, keys by its instant, with a naive one read as UTC.
  cases.push_back({"time microseconds", time(12, 0, 0, 500000), time(12, 0), true});
  cases.push_back({"time offset", time(12, 0, 0, 0, 18000), time(12, 0), true});
  cases.push_back({"naive vs aware instant", vb::datetime(2020, 1, 1, 12),
                   vb::datetime(2020, 1, 1, 13, 0, 0, 0, 3600), true});
  cases.push_back({"tuple order", tuple(i(1), i(2)), tuple(i(2), i(1)), true});
  cases.push_back({"tuple python-equal", tuple(i(1), i(2)), tuple(f(1.0), f(2.0)), true});
  cases.push_back({"tuple repetition", tuple(i(1), i(1), i(2)), tuple(i(2), i(1)), true});
  cases.push_back({"lists of equal numbers", list(i(1), i(2)), list(f(1.0), f(2.0)), false});
  cases.push_back({"tuple holding a list", tuple(i(1), list(i(2))), tuple(i(1), list(i(2))), true});
  cases.push_back(
      {"int vs float dict key", dict(entry(i(1), s("a"))), dict(entry(f(1.0), s("a"))), false});
  cases.push_back({"dict vs dict subclass", dict(entry("a", i(1))),
                   with_class(ClassKind::DictSubclass, "Sub", "9", entries(entry("a", i(1)))),
                   true});
  cases.push_back(
      {"cycle token is an empty dict", with_class(ClassKind::Cycle, "C", "5", {}), dict(), true});
  // The class ids and the addresses differ on purpose, and only the class name and the entries
  // have to agree.
  cases.push_back({"custom objects by class name",
                   with_class(ClassKind::Custom, "P", "1", entries(entry("x", i(1))), 0, 0, 1, 10),
                   with_class(ClassKind::Custom, "P", "2", entries(entry("x", i(1))), 0, 0, 1, 11),
                   true});
  cases.push_back({"custom vs dict",
                   with_class(ClassKind::Custom, "P", "1", entries(entry("x", i(1)))),
                   dict(entry("x", i(1))), false});
  cases.push_back({"opaque same identity", opaque("Thing", "1"), opaque("Thing", "1"), true});
  cases.push_back({"opaque other identity", opaque("Thing", "1"), opaque("Thing", "2"), false});
  cases.push_back({"list subclass", typed_of(ValueKind::List, "Mine", i(1)), list(i(1)), true});
  cases.push_back({"set vs frozenset", set(i(1)), frozenset(i(1)), false});
  for (const auto& c : cases) {
    // Both values share one memo, as the tuple registry works within a memo. It is new for each
    // case, so a tuple registered by one case cannot lend its key to the next.
    MemoTables memo;
    const ItemKey ka = key_of(c.a, memo);
    const ItemKey kb = key_of(c.b, memo);
    EXPECT_EQ(ka == kb, c.equal) << c.name;
    EXPECT_EQ(ItemKey::cmp(ka, kb) == 0, c.equal) << c.name;
    // Hashes are compared for equal keys only, since unequal keys may collide.
    if (c.equal) {
      EXPECT_EQ(ka.hash_value(), kb.hash_value()) << c.name;
    }
  }
}

// On a wrong kind this records a failure and returns a static empty payload, so the caller can go
// on without a null pointer. Otherwise the reference points into k and must not outlive it.
template <class P>
const P& payload_as(const ItemKey& k) {
  const P* p = std::get_if<P>(&k.payload());
  EXPECT_NE(p, nullptr);
  static const P empty{};
  return p != nullptr ? *p : empty;
}

TEST(ItemKeyPayload, ScalarsKeyByTheirNumbers) {
  MemoTables memo;
  EXPECT_EQ(payload_as<ItemKey::DateK>(key_of(date(1, 1, 1), memo)).ordinal, 1);
  // Ordinals count days from 0001-01-01 as day 1, as Python's toordinal() does.
  EXPECT_EQ(payload_as<ItemKey::DateK>(key_of(date(1970, 1, 1), memo)).ordinal, 719163);
  EXPECT_EQ(payload_as<ItemKey::DateTimeK>(key_of(vb::datetime(1970, 1, 1), memo)).micros, 0);
  EXPECT_EQ(payload_as<ItemKey::DateTimeK>(key_of(vb::datetime(1970, 1, 1, 1, 0, 0, 0, 3600), memo))
                .micros,
            0);
  // 1 * 3600 + 2 * 60 + 3 = 3723; the 4 microseconds do not enter the key.
  EXPECT_EQ(payload_as<ItemKey::TimeK>(key_of(time(1, 2, 3, 4), memo)).seconds, 3723);
  // The payload is copied, because the key it belongs to is a temporary that ends with this
  // statement.
  const auto td = payload_as<ItemKey::TimeDeltaK>(key_of(timedelta(-1, 999999), memo));
  EXPECT_EQ(td.seconds, -1);
  EXPECT_EQ(td.micros, 999999u);
  EXPECT_EQ(payload_as<ItemKey::IntK>(key_of(pow2(64), memo)).value, static_cast<__int128>(1)
                                                                         << 64);
  // -2^127 is the smallest signed 128-bit value. It is built as -(2^126) * 2, because 2^127 itself
  // would overflow the type.
  EXPECT_EQ(payload_as<ItemKey::IntK>(key_of(pow2(127, true), memo)).value,
            -(static_cast<__int128>(1) << 126) * 2);
  // One past the largest signed 128-bit value, so the key changes to the big integer kind.
  EXPECT_EQ(key_of(pow2(127), memo).kind(), ItemKind::Big);
  EXPECT_EQ(payload_as<ItemKey::FloatK>(key_of(f(-kNan), memo)).bits, 0x7ff8000000000000ULL);
  EXPECT_EQ(payload_as<ItemKey::FloatK>(key_of(f(-0.0), memo)).bits, 0u);
  // A string dict key and the equal string value are one item.
  EXPECT_EQ(object_key_item_key(ObjectKey::interned(SharedText("a")), memo), key_of(s("a"), memo));
}

// Small maps and large ones are sorted by different code; both must keep entry order among equal
// keys and leave the map ascending.
TEST(ItemKeyPayload, LaterDictKeyWinsAmongKeysOfOneInstant) {
  // The sizes 0, 5 and 60 are meant to reach both the small and the large sort.
  for (const std::size_t fillers : {std::size_t{0}, std::size_t{5}, std::size_t{60}}) {
    MemoTables memo;
    std::vector<ObjectEntry> es;
    // Descending string keys, so that the sort has entries to move.
    for (std::size_t n = fillers; n-- > 0;)
      es.push_back(entry("k" + std::to_string(100 + n), i(1)));
    // The aware key sorts after the naive one of the same instant, so it is later in entry order.
    es.push_back(entry(vb::datetime(2020, 1, 1, 12), s("naive")));
    // 13:00 at +01:00 is the instant of the naive 12:00 above, so these two entries fall on one
    // item key.
    es.push_back(entry(vb::datetime(2020, 1, 1, 13, 0, 0, 0, 3600), s("aware")));
    const Value d = Value::object(Object::from_pairs(std::move(es)));
    // The object itself still holds both datetimes, as they are unequal keys to Python; they merge
    // only when the dict is keyed, so the map below is one entry shorter.
    ASSERT_EQ(d.as_object().size(), fillers + 2) << fillers;
    const ItemKey key = key_of(d, memo);
    const auto& map = payload_as<ItemKey::DictK>(key).entries;
    ASSERT_EQ(map.size(), fillers + 1) << fillers;
    for (std::size_t n = 1; n < map.size(); ++n) {
      // A strict comparison also proves that no two equal keys were left side by side.
      EXPECT_TRUE(ItemKey::cmp(map[n - 1].first, map[n].first) < 0) << fillers << " at " << n;
    }
    const auto instant = std::find_if(
        map.begin(), map.end(), [](const auto& e) { return e.first.kind() == ItemKind::DateTime; });
    ASSERT_NE(instant, map.end()) << fillers;
    EXPECT_EQ(payload_as<ItemKey::StrK>(instant->second).bytes, "aware") << fillers;
  }
}

TEST(ItemKeyPythonKey, ScalarsOnlyWhenAskedTuplesAlways) {
  MemoTables memo;
  EXPECT_FALSE(keyed(i(1), memo, false).second.has_value());
  const auto asked = keyed(i(1), memo, true).second;
  ASSERT_TRUE(asked.has_value());
  // 1 and True are equal in Python, so they share a Python key although their item keys differ.
  EXPECT_EQ(*asked, MemberPart::scalar(*value::python_scalar_key(b(true))));
  EXPECT_FALSE(keyed(list(i(1)), memo, true).second.has_value());
  EXPECT_EQ(keyed(tuple(i(1)), memo, false).second, MemberPart::container(0));
  // A tuple that holds a list is not hashable in Python, so it gets no key even when asked.
  EXPECT_FALSE(keyed(tuple(list()), memo, true).second.has_value());
}

TEST(TupleRegistry, PythonEqualTuplesShareTheFirstKey) {
  MemoTables memo;
  const Value floats = tuple(f(1.0), f(2.0));
  const Value ints = tuple(i(1), i(2));
  const auto first = keyed(floats, memo, false);
  const auto second = keyed(ints, memo, false);
  // container(0) is the first class registered in this memo, and the integer tuple falls into it
  // instead of opening a second.
  EXPECT_EQ(first.second, MemberPart::container(0));
  EXPECT_EQ(second.second, MemberPart::container(0));
  const auto& shared = payload_as<ItemKey::TupleK>(second.first).items;
  // items is compared as a pointer, so this checks that one element list is shared and not merely
  // equal.
  EXPECT_EQ(shared, payload_as<ItemKey::TupleK>(memo.tuple_keys[0]).items);
  // The canonical key is that of the first tuple: its elements are floats.
  ASSERT_EQ(shared->size(), 2u);
  EXPECT_EQ((*shared)[0].kind(), ItemKind::Float);

  // Registered the other way round, the class keys as integers.
  MemoTables other;
  keyed(ints, other, false);
  EXPECT_EQ((*payload_as<ItemKey::TupleK>(key_of(floats, other)).items)[0].kind(), ItemKind::Int);

  // (True,) and (1,) are one class; nested tuples register before their holders.
  const Value nested = tuple(tuple(b(true)));
  // The memo already holds class 0, so the inner (True,) becomes 1 and its holder 2. That (1,) is
  // then found as class 1 shows the inner tuple was registered first.
  EXPECT_EQ(keyed(nested, memo, false).second, MemberPart::container(2));
  EXPECT_EQ(keyed(tuple(i(1)), memo, false).second, MemberPart::container(1));
  EXPECT_EQ(memo.tuple_keys.size(), 3u);

  // A tuple holding a list gets a fresh key and registers nothing.
  const Value with_list = tuple(i(1), list(i(2)));
  const auto a = keyed(with_list, memo, false);
  const auto b = keyed(with_list, memo, false);
  EXPECT_FALSE(a.second.has_value());
  // The element lists are separate objects for the same value, yet the keys compare equal by
  // content on the next line.
  EXPECT_NE(payload_as<ItemKey::TupleK>(a.first).items, payload_as<ItemKey::TupleK>(b.first).items);
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(memo.tuple_keys.size(), 3u);
}

// The Python keys tell apart what the item keys merge, so two tuples may be different classes in
// the registry and still be one item in a diff.
TEST(TupleRegistry, NanElementsKeepTuplesApartInTheRegistryOnly) {
  MemoTables memo;
  const Value a = tuple(f(kNan));
  const Value b = tuple(f(kNan));
  const auto ka = keyed(a, memo, false);
  const auto kb = keyed(b, memo, false);
  EXPECT_NE(ka.second, kb.second);  // a NaN is Python-equal only to itself
  EXPECT_EQ(ka.first, kb.first);    // but the identity keys merge every NaN
}

// ---------------------------------------------------------------------------------------------
// Set member digests

struct SetCase {
  const char* name;
  Value t1;
  Value t2;
  std::vector<std::size_t> removed;  // positions in t1's stored order
  std::vector<std::size_t> added;    // positions in t2's stored order
};

std::vector<std::size_t> positions(const std::vector<const Value*>& found,
                                   std::span<const Value> items) {
  std::vector<std::size_t> out;
  // Pointer subtraction gives the index, which holds only if the found pointers point into the
  // very storage that items spans.
  for (const Value* v : found) out.push_back(static_cast<std::size_t>(v - items.data()));
  return out;
}

TEST(SetDifference, MembersByDigest) {
  std::vector<SetCase> cases;
  cases.push_back({"int vs float", set(i(1)), set(f(1.0)), {0}, {0}});
  cases.push_back({"bool vs int", set(b(true)), set(i(1)), {0}, {0}});
  cases.push_back(
      {"python-equal tuples", set(tuple(i(1), i(2))), set(tuple(f(1.0), f(2.0))), {}, {}});
  cases.push_back(
      {"python-equal frozensets", set(frozenset(i(1))), set(frozenset(b(true))), {}, {}});
  // Set members follow Python here, so (1, 2) and (2, 1) are different members, unlike their item
  // keys, which are equal.
  cases.push_back({"tuple order counts", set(tuple(i(1), i(2))), set(tuple(i(2), i(1))), {0}, {0}});
  cases.push_back(
      {"frozenset order does not", set(frozenset(i(1), i(2))), set(frozenset(i(2), i(1))), {}, {}});
  cases.push_back({"distinct nans", set(f(kNan)), set(f(kNan)), {}, {}});
  cases.push_back({"tuples of distinct nans", set(tuple(f(kNan))), set(tuple(f(kNan))), {}, {}});
  cases.push_back({"naive vs aware instant",
                   set(vb::datetime(2020, 1, 1, 12)),
                   set(vb::datetime(2020, 1, 1, 13, 0, 0, 0, 3600)),
                   {},
                   {}});
  cases.push_back({"time microseconds", set(time(12, 0, 0, 1)), set(time(12, 0)), {}, {}});
  cases.push_back({"empty sets", set(), set(), {}, {}});
  cases.push_back({"none added", set(), set(none()), {}, {0}});
  // With nothing to match, the removed members come back in stored order.
  cases.push_back({"input order", set(i(3), i(1), i(2)), set(), {0, 1, 2}, {}});
  cases.push_back({"list inside a tuple compares by content",
                   set(tuple(i(1), list(i(2)))),
                   set(tuple(i(1), list(i(2)))),
                   {},
                   {}});
  // The list leaves the tuple without a Python key, so it compares by content, where 1 and 1.0 are
  // different. Without the list, the two tuples would have been equal.
  cases.push_back({"list inside a tuple is strict about scalars",
                   set(tuple(i(1), list(i(2)))),
                   set(tuple(f(1.0), list(i(2)))),
                   {0},
                   {0}});
  // frozenset({1, 1.0}) keeps both members, and its Python key is that of frozenset({1}): the
  // class registered first gives both their digest.
  cases.push_back(
      {"first registered class wins", set(frozenset(i(1))), set(frozenset(i(1), f(1.0))), {}, {}});
  cases.push_back({"first registered class wins, other side first",
                   set(frozenset(i(1), f(1.0))),
                   set(frozenset(i(1))),
                   {},
                   {}});
  // The class plays no part in a digest, whereas the item keys of a custom object and a dict with
  // the same entries differ.
  cases.push_back({"objects by entries only",
                   set(with_class(ClassKind::Custom, "A", "1", entries(entry("x", i(1))))),
                   set(dict(entry("x", i(1)))),
                   {},
                   {}});
  // "a" is on both sides. (1, 2) and (2.0, 1.0) do not match because of their order, so positions
  // 0 and 2 are removed and 1 and 2 are added.
  cases.push_back({"mixed",
                   set(i(1), s("a"), tuple(i(1), i(2))),
                   set(s("a"), s("b"), tuple(f(2.0), f(1.0))),
                   {0, 2},
                   {1, 2}});
  for (const auto& c : cases) {
    // A new memo per case keeps the class registered first within the case itself, which the two
    // frozenset cases with 1 and 1.0 depend on.
    MemoTables memo;
    telva_base::CancellationCheck never_stopped;
    const auto [removed, added] = set_difference(c.t1.items(), c.t2.items(), memo, never_stopped);
    EXPECT_EQ(positions(removed, c.t1.items()), c.removed) << c.name;
    EXPECT_EQ(positions(added, c.t2.items()), c.added) << c.name;
  }
}

TEST(SetMemberDigest, DenseIdsInFirstAppearanceOrder) {
  MemoTables memo;
  const Value a = s("a");
  const Value b = s("b");
  const Value letters = list(s("a"), s("b"));
  EXPECT_EQ(set_member_digest(a, memo), 0u);
  EXPECT_EQ(set_member_digest(b, memo), 1u);
  EXPECT_EQ(set_member_digest(a, memo), 0u);
  // The list takes the next free id, 2, as its members "a" and "b" already have theirs.
  EXPECT_EQ(set_member_digest(letters, memo), 2u);
  // A later Python-equal tuple takes the digest of the first one without a content of its own.
  const Value first = tuple(f(1.0), s("a"));
  const Value second = tuple(i(1), s("a"));
  const RepId r = set_member_digest(first, memo);
  const std::size_t contents = memo.content_ids.size();
  EXPECT_EQ(set_member_digest(second, memo), r);
  EXPECT_EQ(memo.content_ids.size(), contents + 1);  // only the leaf 1 is new
}

// child_reps takes the top n entries off the stack and returns their ids in stack order: 5 and 6
// leave, 4 stays.
TEST(SetMemberDigest, HelpersSliceTheStack) {
  std::vector<DigestEntry> stack{{4, {}}, {5, {}}, {6, {}}};
  EXPECT_EQ(child_reps(stack, 2), (std::vector<RepId>{5, 6}));
  EXPECT_EQ(stack.size(), 1u);
  MemoTables memo;
  // The second element has no Python part, so the container built from both can have none either,
  // and nothing is registered for it.
  const std::vector<DigestEntry> elements{{0, MemberPart::container(3)}, {1, std::nullopt}};
  const DigestEntry e = build_container(memo, elements, false);
  EXPECT_FALSE(e.part.has_value());
  EXPECT_TRUE(memo.container_ids.empty());
}

// The two values differ only in the innermost 1 and 1.0, which are Python-equal, so equality
// carries through all 100000 alternating layers. A digest that recursed once per layer would
// overflow the small stack.
TEST(SetMemberDigest, DeepMembersNeedNoNativeRecursion) {
  Value deep_a = i(1);
  Value deep_b = f(1.0);
  for (int i = 0; i < 100000; ++i) {
    deep_a = i % 2 == 0 ? tuple(std::move(deep_a)) : frozenset(std::move(deep_a));
    deep_b = i % 2 == 0 ? tuple(std::move(deep_b)) : frozenset(std::move(deep_b));
  }
  // The ids start out different, so the final check fails if the function below does not run.
  RepId ra = 1;
  RepId rb = 2;
  varnel_test::on_small_stack([&] {
    MemoTables memo;
    ra = set_member_digest(deep_a, memo);
    rb = set_member_digest(deep_b, memo);
  });
  EXPECT_EQ(ra, rb);
}

}  // namespace
}  // namespace telva_core::ignore_order::hash
