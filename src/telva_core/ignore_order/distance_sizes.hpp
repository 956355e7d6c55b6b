// The sizes a distance weighs values by: the rough size of a value (its nodes, entries counted with
// their keys) and its item length (the leaves a diff of it against nothing would report). Kept
// apart from the distances so that the run's report memo can weigh what it keeps without
// depending on the distances, which depend on the memo.
#pragma once

#include <cstddef>

#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order::distance {

std::size_t rough_length(const value::Value& v) noexcept;
std::size_t item_length(const value::Value& v) noexcept;
// The item length of a dict's entries, leaving out the keys that name bookkeeping rather than
// data.
std::size_t dict_item_length(const value::Object& obj) noexcept;

}  // namespace telva_core::ignore_order::distance
