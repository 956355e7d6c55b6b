/*
 * Turns two texts into a unified diff with three lines of context. str_diff_field lets through
 * only two UTF-8 strings of which at least one holds a line feed; unified_text then splits both,
 * numbers their lines, gets opcodes over those numbers from the matcher, groups them into hunks
 * and prints them. Lines stay views into the input texts throughout, so those texts must stay
 * alive and unchanged meanwhile.
 */
#include "telva_core/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "telva_core/lcs.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::unified_diff {

namespace {

constexpr std::size_t kContext = 3;

// Lines are compared by their bytes, so numbering the distinct lines of both texts gives the
// matcher the same equivalence classes as string keys would, without copying any line.
struct NumberedLines {
  // Parallel to the line vectors: old_ids[k] is the number of old line k. Numbers run from 0 to
  // id_count - 1 without gaps.
  std::vector<std::uint32_t> old_ids;
  std::vector<std::uint32_t> new_ids;
  std::size_t id_count = 0;
};

NumberedLines number_lines(const std::vector<std::string_view>& old_lines,
                           const std::vector<std::string_view>& new_lines) {
  NumberedLines out;
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  auto number = [&](const std::vector<std::string_view>& lines, std::vector<std::uint32_t>& dst) {
    dst.reserve(lines.size());
    for (std::string_view line : lines) {
      // The size is read before the insertion, so a new line gets the next free number and a
      // repeated one keeps its first. Old lines a, b, a and new lines b, c become 0, 1, 0 and 1,
      // 2, with id_count 3.
      auto [it, inserted] = ids.try_emplace(line, static_cast<std::uint32_t>(ids.size()));
      dst.push_back(it->second);
    }
  };
  number(old_lines, out.old_ids);
  number(new_lines, out.new_ids);
  out.id_count = ids.size();
  return out;
}

void append_lines(std::string& out, char prefix, const std::vector<std::string_view>& lines,
                  std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    // The line feed goes before each line, so the finished diff does not end in one of its own.
    out.push_back('\n');
    out.push_back(prefix);
    out.append(lines[k]);
  }
}

}  // namespace

// Returns views into `text` without their boundary characters. A boundary at the very end adds no
// empty line, while two in a row do: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no
// lines.
std::vector<std::string_view> splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  const std::size_t n = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  // Every boundary's first byte is either a lone ASCII control or a lead byte (0xC2, 0xE2), so
  // in valid UTF-8 a byte-level scan only ever stops at character boundaries.
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t width = 0;
    switch (c) {
      case 0x0A:
      case 0x0B:
      case 0x0C:
      case 0x1C:
      case 0x1D:
      case 0x1E:
        width = 1;
        break;
      case 0x0D:
        // A carriage return and line feed pair is one boundary; taken separately, "a\r\nb" would
        // gain an empty line in the middle.
        width = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        break;
      case 0xC2:
        if (i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) width = 2;
        break;
      case 0xE2:
        if (i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          width = 3;
        }
        break;
      default:
        break;
    }
    // Ordinary bytes land here, as do the two lead bytes when what follows them is not a boundary
    // or the text ends too soon.
    if (width == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  }
  if (start < n) lines.push_back(text.substr(start));
  return lines;
}

// Takes a zero-based half-open range and writes it one-based: 2 to 5 gives "3,3", 2 to 3 gives
// "3", and 0 to 0 gives "0,0". `stop` must not be below `start`, or the unsigned length wraps.
std::string format_range_unified(std::size_t start, std::size_t stop) {
  const std::size_t length = stop - start;
  if (length == 1) return std::to_string(start + 1);
  // An empty range names the line before it.
  const std::size_t beginning = length == 0 ? start : start + 1;
  return std::to_string(beginning) + "," + std::to_string(length);
}

std::vector<Hunk> grouped_opcodes(std::vector<lcs::Opcode> codes, std::size_t context) {
  using lcs::OpTag;
  // Steps back n from hi but not below lo; the test keeps the unsigned subtraction from wrapping
  // when hi is less than n.
  auto lower = [](std::size_t hi, std::size_t lo, std::size_t n) {
    return std::max(lo, hi >= n ? hi - n : 0);
  };
  // Two empty texts have no opcodes; this placeholder keeps front() and back() valid and is
  // dropped at the end as a lone Equal group.
  if (codes.empty()) codes.push_back(lcs::Opcode{0, 1, 0, 1, OpTag::Equal});
  // With a context of 3, a leading equal run 0 to 10 shrinks to 7 to 10, and a trailing run 20 to
  // 30 to 20 to 23. Both are then too short to be split in the loop, so no hunk is closed before
  // it holds a change.
  if (codes.front().tag == OpTag::Equal) {
    lcs::Opcode& first = codes.front();
    first.i1 = lower(first.i2, first.i1, context);
    first.j1 = lower(first.j2, first.j1, context);
  }
  if (codes.back().tag == OpTag::Equal) {
    lcs::Opcode& last = codes.back();
    last.i2 = std::min(last.i2, last.i1 + context);
    last.j2 = std::min(last.j2, last.j1 + context);
  }
  std::vector<Hunk> hunks;
  Hunk group;
  for (lcs::Opcode code : codes) {
    // A long unchanged stretch closes the current hunk and opens the next one.
    if (code.tag == OpTag::Equal && code.i2 - code.i1 > 2 * context) {
      // With a context of 3, an inner run 10 to 20 ends this hunk with 10 to 13 and starts the
      // next with 17 to 20. A run of exactly 6 stays whole, since its two contexts touch.
      group.push_back(lcs::Opcode{code.i1, std::min(code.i2, code.i1 + context), code.j1,
                                  std::min(code.j2, code.j1 + context), OpTag::Equal});
      hunks.push_back(std::move(group));
      group.clear();
      code.i1 = lower(code.i2, code.i1, context);
      code.j1 = lower(code.j2, code.j1, context);
    }
    group.push_back(code);
  }
  // Identical texts leave just one Equal opcode, which must not become a hunk.
  if (!group.empty() && !(group.size() == 1 && group.front().tag == OpTag::Equal)) {
    hunks.push_back(std::move(group));
  }
  return hunks;
}

std::optional<std::string> str_diff_field(const value::Value& old_value,
                                          const value::Value& new_value,
                                          telva_base::CancellationCheck* check) {
  // A text with a lone surrogate cannot be shown as UTF-8 lines, so it never gets a diff.
  if (!old_value.is_str() || !new_value.is_str()) return std::nullopt;
  const value::Str& old_str = old_value.as_str();
  const value::Str& new_str = new_value.as_str();
  if (!old_str.is_utf8() || !new_str.is_utf8()) return std::nullopt;
  // Only a line feed makes a text multi-line here, although the other boundaries split lines.
  const std::string_view old_text = old_str.bytes();
  const std::string_view new_text = new_str.bytes();
  if (old_text.find('\n') == std::string_view::npos &&
      new_text.find('\n') == std::string_view::npos) {
    return std::nullopt;
  }
  return unified_text(old_text, new_text, check);
}

std::optional<std::string> unified_text(std::string_view old_text, std::string_view new_text,
                                        telva_base::CancellationCheck* check) {
  using lcs::OpTag;
  const std::vector<std::string_view> old_lines = splitlines(old_text);
  const std::vector<std::string_view> new_lines = splitlines(new_text);
  const NumberedLines numbered = number_lines(old_lines, new_lines);
  std::vector<lcs::Opcode> codes =
      lcs::opcodes_of_ids(numbered.old_ids, numbered.new_ids, numbered.id_count, true, check);
  // Must come before the opcodes are used, as a stopped matcher may not have finished them. The
  // caller sees the same empty result as for equal texts and has to ask the check which it was.
  if (check != nullptr && check->stopped()) return std::nullopt;
  const std::vector<Hunk> hunks = grouped_opcodes(std::move(codes), kContext);
  if (hunks.empty()) return std::nullopt;

  std::string out = "--- \n+++ ";
  for (const Hunk& hunk : hunks) {
    out += "\n@@ -";
    // Opcodes in a hunk follow one another without gaps, so the first start and the last end span
    // it.
    out += format_range_unified(hunk.front().i1, hunk.back().i2);
    out += " +";
    out += format_range_unified(hunk.front().j1, hunk.back().j2);
    out += " @@";
    for (const lcs::Opcode& code : hunk) {
      if (code.tag == OpTag::Equal) {
        append_lines(out, ' ', old_lines, code.i1, code.i2);
        continue;
      }
      // A tag that is neither Insert nor Delete passes both tests and prints its old lines before
      // its new ones.
      if (code.tag != OpTag::Insert) append_lines(out, '-', old_lines, code.i1, code.i2);
      if (code.tag != OpTag::Delete) append_lines(out, '+', new_lines, code.j1, code.j2);
    }
  }
  return out;
}

}  // namespace telva_core::unified_diff
