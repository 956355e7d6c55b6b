// Hashes of values themselves (not of their ignore-order keys): the words of one scalar, and the
// structural hash of a whole value. Values equal under Value::eq hash alike, and so do two scalars
// that the leaf count of the distances finds unchanged; the distance cache keys its values by the
// first, the pairing's bounds their scalars by the second.
#pragma once

#include <cstdint>
#include <optional>

#include "telva_core/ignore_order/fxhash.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order {

// Feeds a scalar's kind, then its value as Value::eq and the leaf count compare it. A container
// feeds its kind alone.
void hash_scalar(FxHasher& h, const value::Value& v) noexcept;

// The structural hash of a value (explicit stack): every node's kind, scalars by `hash_scalar`,
// sequence lengths, object sizes, classes and string keys. Nothing for a value that holds a NaN
// outside its dict keys: Value::eq finds it unequal even to itself.
std::optional<std::uint64_t> value_hash(const value::Value& v);

}  // namespace telva_core::ignore_order
