#include "telva_core/lcs.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "telva_core/lcs_internal.hpp"

namespace telva_core::lcs {

std::vector<Match> matching_blocks_of_ids(std::span<const std::uint32_t> a,
                                          std::span<const std::uint32_t> b,
                                          std::size_t id_count, bool autojunk) {
  internal::IdMatcher<std::uint32_t> matcher(a, b, id_count, autojunk);
  return matcher.matching_blocks();
}

std::vector<Opcode> opcodes_of_ids(std::span<const std::uint32_t> a,
                                   std::span<const std::uint32_t> b, std::size_t id_count,
                                   bool autojunk) {
  const std::vector<Match> blocks = matching_blocks_of_ids(a, b, id_count, autojunk);
  return opcodes_from_blocks(blocks);
}

std::vector<Opcode> opcodes_from_blocks(std::span<const Match> blocks) {
  std::vector<Opcode> codes;
  codes.reserve(2 * blocks.size());
  std::size_t i = 0;
  std::size_t j = 0;
  for (const Match& m : blocks) {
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
