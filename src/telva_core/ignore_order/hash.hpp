// Identity keys of the ignore-order matching.
//
// `ItemKey` is what makes two list items "the same item" when order is ignored: strict about scalar
// types (1, 1.0 and True are three items) and loose about containers (a list forgets the order and
// repetition of its items). Tuples additionally fold onto the key of the first Python-equal tuple
// met in the run, so (1, 2) and (1.0, 2.0) are one item.
//
// Set members are compared through digests instead: dense `RepId`s handed out per distinct member
// content, with tuples and frozensets folded by Python equality through `MemberHashKey`.
//
// Keys and digests are only meaningful within one diff run: they hold run-local ids, and a NaN's
// Python key holds the address of its value, so every value keyed here must outlive the run's memo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/ignore_order/hash_keys.hpp"
#include "telva_core/ignore_order/memo_tables.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order::hash {

// One finished node on the digest stack: its digest and, for scalars and for tuples and frozensets
// whose elements all have one, its Python key.
struct DigestEntry {
  RepId rep;
  std::optional<MemberPart> part;
};

// The identity key of a value and, for scalars when asked and for tuples always, its Python key.
std::pair<ItemKey, std::optional<MemberPart>> keyed(const value::Value& v, MemoTables& memo,
                                                    bool want_python_key);
// The tuple case of `keyed`.
std::pair<ItemKey, std::optional<MemberPart>> tuple_keyed(std::span<const value::Value> items,
                                                          MemoTables& memo);
ItemKey object_key_item_key(const value::ObjectKey& key, MemoTables& memo);
// Members of t1 that t2 lacks and members of t2 that t1 lacks, by digest, each in input order.
// Counts a step of `check` per member; once it says stop the answer is incomplete.
std::pair<std::vector<const value::Value*>, std::vector<const value::Value*>> set_difference(
    std::span<const value::Value> items1, std::span<const value::Value> items2, MemoTables& memo,
    telva_base::CancellationCheck& check);
RepId set_member_digest(const value::Value& member, MemoTables& memo);
// Removes the last n entries of the digest stack and returns their reps in stack order.
std::vector<RepId> child_reps(std::vector<DigestEntry>& stack, std::size_t n);
DigestEntry build_container(MemoTables& memo, std::span<const DigestEntry> elements,
                            bool frozenset);

}  // namespace telva_core::ignore_order::hash
