/*
 * Compares two sets by asking for the members found on one side only and recording each under its
 * own path. Members are never paired with each other, so a changed member shows as one removal and
 * one addition. The run's working path is shared state: it is extended by the member's text while
 * that member is checked and recorded, and is restored before the next one. The first failure ends
 * the recording, and the findings made so far are not returned.
 */
#include "telva_core/diff/set.hpp"

#include <utility>
#include <vector>

#include "telva_base/disposal.hpp"
#include "telva_base/utf8.hpp"
#include "telva_core/ignore_order/hash.hpp"
#include "telva_core/ignore_order/memo.hpp"
#include "telva_core/path.hpp"
#include "telva_core/value/datetime.hpp"

namespace telva_core::diff::set {

using value::Value;
using value::ValueKind;

namespace {

// Writes exactly four digits, highest first, by shifting 12, 8, 4 and 0 bits: 0xd800 gives d800.
// Bits above the low 16 are dropped, which loses nothing for a surrogate.
void append_hex4(std::string& out, std::uint32_t unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(unit >> shift) & 0xf]);
}

}  // namespace

std::string set_member_text(const Value& member) {
  std::string out;
  switch (member.kind()) {
    case ValueKind::Str: {
      const auto& s = member.as_str();
      out.push_back('\'');
      if (s.is_utf8()) {
        out.append(s.bytes());
      } else {
        const auto bytes = s.bytes();
        value::Wtf8Chars it(bytes);
        // The iterator yields code points but not their bytes, so this offset follows it and must
        // advance by the same character each round.
        std::size_t at = 0;
        while (auto c = it.next()) {
          const auto b0 = static_cast<unsigned char>(bytes[at]);
          const std::size_t width = telva_base::utf8::lead_width(b0);
          if (c->kind == value::Wtf8Char::Kind::Surrogate) {
            out.append("\\u");
            append_hex4(out, c->code);
          } else {
            out.append(bytes.substr(at, width));
          }
          // A surrogate advances by its three encoded bytes, although six characters were written
          // for it.
          at += width;
        }
      }
      out.push_back('\'');
      return out;
    }
    case ValueKind::DateTime:
      return member.as_datetime().rendered(' ');
    case ValueKind::Date:
      datetime::render_date(out, member.as_date());
      return out;
    case ValueKind::Time: {
      const auto t = member.as_time();
      datetime::render_time_fields(out, t.hour, t.minute, t.second, t.microsecond, t.utc_offset);
      return out;
    }
    case ValueKind::TimeDelta:
      return member.as_timedelta().python_str();
    default:
      return path::python_repr(member);
  }
}

error::DiffStatus insert_set_finding(report::Report& report, run::DiffRun& run, const Value& member,
                                     std::size_t depth, bool added) {
  // Recording counts as a step: sets may differ in millions of members.
  if (run.stop_step()) return telva_base::fail(error::cancelled());
  path::Path& path = run.path();
  // Pushed before the depth check, so that the working path already names the member if the check
  // fails. Every return below has to pop it again.
  path.push_back(path::PathSegment::set_member(set_member_text(member)));
  auto checked = run.check_value_depth(member, depth + 1);
  if (!checked.ok()) {
    path.pop_back();
    return telva_base::fail(std::move(checked).error());
  }
  auto& categories = report.set_items_mut();
  auto& target = added ? categories.added : categories.removed;
  // The path is copied while the member's segment is still on it.
  target.insert_or_assign(path::PathSegment::to_vec(path), member.clone(run.cancellation_check()));
  path.pop_back();
  return {};
}

error::DiffResult<report::Report> set_diff(run::DiffRun& run, std::span<const Value> items1,
                                           std::span<const Value> items2, std::size_t depth) {
  // For {1, 2} against {2, 3}, removed holds 1 and added holds 3. Both lists point at members, so
  // the two sets must outlive the recording below.
  const auto [removed, added] = ignore_order::hash::set_difference(
      items1, items2, run.memo().tables, run.cancellation_check());
  // A stop may have left the difference incomplete, so it is checked before either list is used.
  if (run.stop_flagged()) return telva_base::fail(error::cancelled());
  report::Report report;
  const auto record = [&](const std::vector<const Value*>& members,
                          bool as_added) -> error::DiffStatus {
    for (const Value* member : members) {
      TELVA_RETURN_NOT_OK(insert_set_finding(report, run, *member, depth, as_added));
    }
    return {};
  };
  error::DiffStatus recorded = record(removed, false);
  // Additions are recorded only when all removals were, so the first error is the one returned.
  if (recorded.ok()) recorded = record(added, true);
  if (!recorded.ok()) {
    // The findings recorded before a stop, millions of them between two large sets, take longer
    // to free than the stop may wait.
    if (recorded.error().is_cancelled())
      telva_base::dispose(run.cancellation_check(), std::move(report));
    return telva_base::fail(std::move(recorded).error());
  }
  return report;
}

}  // namespace telva_core::diff::set
