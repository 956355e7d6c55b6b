// The fast path of `diff_json`: reads two JSON documents side by side and keeps only the pairs
// where they differ.
//
// The first text is read once into a tape of its reader events (numbers by kind and bits, strings
// as views into the text where they hold no escape). The second text is then read against that
// tape, event by event; where they agree the values would be equal, and nothing is built or kept.
// At the first event where they part, the innermost container both are in is taken whole: the tape
// skips to that container's end and the second text's events are recorded until it closes there
// too. Its two subtrees are then built from the tape and from the second text's agreeing stretches
// (which are the tape's) and recorded events, exactly as the parse would build them, and it
// becomes a pair for diff::pairs, whose diff at that path and level is the whole diff's finding
// there. An object with a repeated member name (where the parse keeps the last) is always taken
// whole, and a container taken whole replaces any pair kept inside it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/diff/pairs.hpp"

namespace telva_core::diff::json_pairs {

struct Scan {
  // The pairs that differ, in document order.
  std::vector<pairs::PairAt> pairs;
  // Their paths.
  PathTree paths;
  // The deepest level of a node in either document (the root is level 0).
  std::size_t deepest = 0;
};

// The differing pairs of two documents, or nothing when the full path must answer: a text is not
// one valid JSON document (the full path reports that, the first text's error first) or a node
// lies past max_depth (where the diff's own depth guard decides).
// With a `check` each value read or built counts a step of it, and once it says stop this answers
// nothing (check.stopped() tells that apart).
std::optional<Scan> scan(std::string_view a, std::string_view b, std::size_t max_depth,
                         telva_base::CancellationCheck* check = nullptr);

}  // namespace telva_core::diff::json_pairs
