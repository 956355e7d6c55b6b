// difflib-compatible longest-match opcodes over the Python-equality keys of scalar values
// (value/python_equality.hpp).
//
// `opcodes_with` reproduces difflib's SequenceMatcher (no junk function, optional popularity
// heuristic) over those keys, including its tie-breaks, so that list alignments and unified diffs
// match what Python users see from difflib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::lcs {

enum class OpTag : std::uint8_t { Equal = 0, Replace = 1, Delete = 2, Insert = 3 };

// One difflib opcode: a[i1:i2] relates to b[j1:j2] as `tag` says.
struct Opcode {
  std::size_t i1 = 0;
  std::size_t i2 = 0;
  std::size_t j1 = 0;
  std::size_t j2 = 0;
  OpTag tag = OpTag::Equal;

  friend bool operator==(const Opcode&, const Opcode&) = default;
};

// a[a_start : a_start + size] equals b[b_start : b_start + size] key by key.
struct Match {
  std::size_t a_start = 0;
  std::size_t b_start = 0;
  std::size_t size = 0;

  friend bool operator==(const Match&, const Match&) = default;
};

// Half-open ranges of both sequences that still have to be searched for matches.
struct Window {
  std::size_t alo = 0;
  std::size_t ahi = 0;
  std::size_t blo = 0;
  std::size_t bhi = 0;
};

// difflib.SequenceMatcher(None, a, b, autojunk).get_opcodes() over the items' scalar keys. Every
// item must be a scalar. The search counts its work on `check` when one is given; once the check
// has said stop, what these functions return is meaningless and must be dropped.
std::vector<Opcode> opcodes_with(std::span<const value::Value> a, std::span<const value::Value> b,
                                 bool autojunk, telva_base::CancellationCheck* check = nullptr);

// The matching blocks behind `opcodes_with`.
std::vector<Match> get_matching_blocks(std::span<const value::Value> a,
                                       std::span<const value::Value> b, bool autojunk,
                                       telva_base::CancellationCheck* check = nullptr);

// The matcher core works on dense ids: every item is replaced by the number of its equivalence
// class (0 <= id < id_count), so equal ids mean equal keys. Callers that already know their
// classes (text lines, tests, benchmarks) can skip the key layer.
//
// Returns difflib's matching blocks: sorted, adjacent blocks merged, ending with the marker
// (len(a), len(b), 0).
std::vector<Match> matching_blocks_of_ids(std::span<const std::uint32_t> a,
                                          std::span<const std::uint32_t> b, std::size_t id_count,
                                          bool autojunk,
                                          telva_base::CancellationCheck* check = nullptr);

std::vector<Opcode> opcodes_of_ids(std::span<const std::uint32_t> a,
                                   std::span<const std::uint32_t> b, std::size_t id_count,
                                   bool autojunk, telva_base::CancellationCheck* check = nullptr);

// Turns matching blocks (as returned above) into difflib's get_opcodes() list.
std::vector<Opcode> opcodes_from_blocks(std::span<const Match> blocks);

}  // namespace telva_core::lcs
