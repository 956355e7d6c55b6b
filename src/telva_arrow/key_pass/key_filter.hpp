// A bitmap over the low bits of key hashes, put in front of a small key set (changed, added or
// removed keys) that the single-threaded member and cell passes test every row's key against.
// Most rows' keys are in no such set; one bit that stays in cache turns almost all of them away
// before the hash-set lookup, which misses the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "telva_arrow/common/u128.hpp"
#include "telva_arrow/key_pass/classification.hpp"

namespace telva_arrow::key_pass {

class KeyFilter {
 public:
  // At least 16 bits per key (key hashes are uniformly spread): a key outside the set passes with
  // a probability below 1/16.
  explicit KeyFilter(const KeySet& keys) {
    std::size_t bits = 64;
    while (bits < keys.size() * 16) bits *= 2;
    mask_ = bits - 1;
    words_.assign(bits / 64, 0);
    for (const u128& key : keys) {
      const std::size_t bit = position(key);
      words_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
  }

  // False only for a key that is not in the set.
  bool may_contain(u128 key) const noexcept {
    const std::size_t bit = position(key);
    return ((words_[bit >> 6] >> (bit & 63)) & 1) != 0;
  }

 private:
  std::size_t position(u128 key) const noexcept {
    return static_cast<std::size_t>(low64(key)) & mask_;
  }

  std::vector<std::uint64_t> words_;
  std::size_t mask_ = 0;
};

}  // namespace telva_arrow::key_pass
