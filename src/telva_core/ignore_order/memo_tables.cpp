/*
 * Turns member contents and values into dense intern-table ids, hashing each once and using that
 * hash for both lookup and insertion.
 */
#include "telva_core/ignore_order/memo_tables.hpp"

#include <utility>

#include "telva_core/ignore_order/value_hash.hpp"

namespace telva_core::ignore_order {

hash::RepId MemoTables::content_rep(hash::MemberContent content) {
  // Taken first, because the move below may leave content without its hash.
  const std::uint64_t h = content.cached_hash();
  return content_ids.intern(std::move(content), h);
}

std::optional<std::uint64_t> MemoTables::dist_key_id(const value::Value& v) {
  const std::optional<std::uint64_t> hashed = value_hash(v);
  if (!hashed) return std::nullopt;
  const std::uint64_t h = *hashed;
  if (auto id = dist_keys.find_by(h, [&](const distance::DistKey& k) { return k.value().eq(v); })) {
    return id;
  }
  return dist_keys.insert_new(distance::DistKey(v, h), h);
}

}  // namespace telva_core::ignore_order
