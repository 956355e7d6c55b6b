/*
 * Finds the matching blocks of two sequences and turns them into edit opcodes. Values are first
 * numbered by KeyNumbering, one table for both sequences, so that the matcher compares small
 * integers instead of values. Callers that already hold ids enter behind that step. In either case
 * opcodes_from_blocks walks the blocks in order and derives the edits from the gaps between them.
 * A check goes to the matcher only; the numbering before it runs to its end.
 */
#include "telva_core/lcs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_base/check.hpp"
#include "telva_core/lcs_internal.hpp"
#include "telva_core/value/python_equality_internal.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::lcs {

namespace {

using value::Value;
using value::internal::container_in_scalar_sequence;
using value::internal::draw_seed;
using value::internal::kBig;
using value::internal::KeyRef;
using value::internal::kNoKey;
using value::internal::kStr;
using value::internal::ref_of;
using value::internal::refs_equal;

// Multiply-fold of two words, the mixing step of the matcher's own hash table.
inline std::uint64_t mum(std::uint64_t x, std::uint64_t y) noexcept {
  // The low half alone would drop whatever the product carries past bit 63: for 2^63 times 2 it is
  // 0, while folding in the high half gives 1.
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// XORed into the words before they are multiplied. A zero factor makes mum return 0 whatever the
// other factor is, and without these constants the zero words of an empty text would wipe out the
// state gathered so far.
constexpr std::uint64_t kMul0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kMul1 = 0xe7037ed1a0b428dbULL;

// Keys that refs_equal accepts as equal must hash alike, or id_of would give them two ids. The
// reverse is not needed, since id_of confirms a match with refs_equal.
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
      // The strict bound leaves the last 1 to 16 bytes to the loads after the loop. With n = 20
      // the loop takes bytes 0 to 15 and the final words start at 4 and 12; with n = 16 it does
      // not run at all.
      for (std::size_t at = 0; at + 16 < n; at += 16) {
        __builtin_memcpy(&w0, p + at, 8);
        __builtin_memcpy(&w1, p + at + 8, 8);
        h = mum(w0 ^ kMul0, w1 ^ h);
      }
      __builtin_memcpy(&w0, p + n - 16, 8);
      __builtin_memcpy(&w1, p + n - 8, 8);
    } else if (n >= 8) {
      // For n = 10 the two words cover bytes 0 to 7 and 2 to 9, so neither load leaves the text.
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
      // Covers each byte of a text of 1 to 3: the indexes are 0, 0, 0 for one byte, 0, 1, 1 for
      // two and 0, 1, 2 for three.
      w0 = byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
    }
    h = mum(w0 ^ kMul0 ^ n, w1 ^ h);
  } else if (r.kind == kBig) {
    h ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(r.big->sign()));
    for (std::uint64_t d : r.big->digits()) h = mum(d ^ kMul0, h ^ kMul1);
  }
  return mum(h ^ kMul0, h ^ seed ^ kMul1);
}

// Numbers the distinct keys of both sequences densely, in order of first appearance, with an
// open-addressing table sized once for the worst case (every item distinct).
template <class Id>
class KeyNumbering {
 public:
  explicit KeyNumbering(std::size_t capacity_hint) {
    // A power of two lets mask_ replace the modulo, and twice the hint keeps the table at most
    // half full, so a probe always meets an empty slot. Ten items ask for 22 slots and get 32. The
    // table never grows, so the hint must not be below the number of distinct keys.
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
  // Linear probing: the low hash bits choose the first slot and the high 32 become the tag. An
  // equal tag alone proves nothing, so refs_equal decides. Nothing is ever removed, hence the
  // first empty slot shows that the key is new.
  Id id_of(const KeyRef& r, std::uint64_t h) {
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t at = static_cast<std::size_t>(h) & mask_;
    while (true) {
      Slot& s = slots_[at];
      if (s.id_plus_one == 0) {
        reps_.push_back(r);
        // Zero marks an empty slot, so the id is stored plus one: the first key gets id 0 and is
        // stored as 1.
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
  // The first key seen for each id, indexed by that id. A big integer is held by pointer, so it
  // must outlive the numbering.
  std::vector<KeyRef> reps_;
  std::size_t mask_ = 0;
  // One seed serves both calls of number(), so that equal keys of the two sequences start probing
  // at the same slot. Ids do not depend on it, as they follow first appearance.
  std::uint64_t seed_ = draw_seed();
};

template <class Id>
std::vector<Match> matching_blocks_typed(std::span<const Value> a, std::span<const Value> b,
                                         bool autojunk, telva_base::CancellationCheck* check) {
  KeyNumbering<Id> numbering(a.size() + b.size());
  std::vector<Id> a_ids;
  std::vector<Id> b_ids;
  // Both sequences are numbered before count() is read: [x, y] and [y, z] become 0, 1 and 1, 2
  // with a count of 3. The id vectors must stay alive while the matcher works on spans over them.
  numbering.number(a, a_ids);
  numbering.number(b, b_ids);
  internal::IdMatcher<Id> matcher(std::span<const Id>(a_ids), std::span<const Id>(b_ids),
                                  numbering.count(), autojunk, check);
  return matcher.matching_blocks();
}

}  // namespace

std::vector<Match> get_matching_blocks(std::span<const value::Value> a,
                                       std::span<const value::Value> b, bool autojunk,
                                       telva_base::CancellationCheck* check) {
  // Ids, positions and run stamps share one width; 32 bits cover every realistic sequence and
  // halve the memory the search walks.
  constexpr std::size_t kNarrow = std::numeric_limits<std::uint32_t>::max() / 2;
  // The combined length bounds the number of distinct keys, so even id_plus_one fits the narrow
  // type.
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
  // Ids must come from one numbering of both sequences, as an equal id is taken for an equal item.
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
  // Each block yields at most two opcodes, one for the gap before it and one for itself.
  codes.reserve(2 * blocks.size());
  std::size_t i = 0;
  std::size_t j = 0;
  for (const Match& m : blocks) {
    // i and j are where the previous block ended. Blocks (1,0,2) and (4,3,0), as a_start, b_start
    // and size, give Delete a[0,1), Equal a[1,3) with b[0,2), then Replace a[3,4) by b[2,3). Items
    // after the last block get no opcode, so the list has to close with an empty block at both
    // ends.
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
