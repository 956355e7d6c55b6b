/*
 * Records a compared pair as a whole, as a changed value or a changed type. Numbers are first
 * sorted into one of the two, and datetimes are brought to UTC, so that both share the recording
 * code of the general handlers. That code checks the depth of both values before it copies either
 * into the report. It looks at the run's cancellation check again after the copies, so a stopped
 * run yields an error and no report.
 */
#include "telva_core/diff/scalar.hpp"

#include <compare>
#include <optional>
#include <string>
#include <utility>

#include "telva_core/unified_diff.hpp"

namespace telva_core::diff::scalar {

using error::DiffResult;
using report::Report;
using value::Value;
using value::ValueKind;

namespace {

// A null subclass name means the value goes by its builtin name. The name is copied, so the result
// does not depend on the value's lifetime.
std::string class_or(const Value& v, std::string_view builtin) {
  if (const SharedText* name = v.subclass_name()) return std::string(name->view());
  return std::string(builtin);
}

}  // namespace

DiffResult<Report> scalar_diff(const run::DiffRun& run, bool equal, const Value& t1,
                               const Value& t2, std::size_t depth) {
  // Equal pairs leave before the depth checks, so depth matters only for values that would be
  // recorded.
  if (equal) return Report{};
  TELVA_RETURN_NOT_OK(run.check_value_depth(t1, depth));
  TELVA_RETURN_NOT_OK(run.check_value_depth(t2, depth));
  telva_base::CancellationCheck& check = run.cancellation_check();
  std::optional<std::string> text_diff = unified_diff::str_diff_field(t1, t2, &check);
  // The text diff is handed the same check, so a stop during it ends the call before either value
  // is cloned.
  if (check.stopped()) return telva_base::fail(error::cancelled());
  Report report;
  report.insert_values_changed(path::PathSegment::to_vec(run.path()),
                               report::ValuesChangedEntry{t1.clone(check), t2.clone(check),
                                                          std::nullopt, std::move(text_diff)});
  // The clones may have been cut short by a stop, so the report is dropped here.
  if (check.stopped()) return telva_base::fail(error::cancelled());
  return report;
}

DiffResult<Report> numeric_diff(const run::DiffRun& run, const value::Number& x,
                                const value::Number& y, const Value& t1, const Value& t2,
                                std::size_t depth) {
  // Past this line both numbers are integers or both are floats. 1 against 1.0 leaves here as int
  // to float, while 1 against 2 goes on as a changed value.
  if (x.is_float() != y.is_float()) return type_change_report(run, t1, t2, depth);
  return scalar_diff(run, numbers_equal(x, y), t1, t2, depth);
}

DiffResult<Report> type_change_report(const run::DiffRun& run, const Value& t1, const Value& t2,
                                      std::size_t depth) {
  TELVA_RETURN_NOT_OK(run.check_value_depth(t1, depth));
  TELVA_RETURN_NOT_OK(run.check_value_depth(t2, depth));
  // Either side may be a large tree: its copy counts a step per node.
  telva_base::CancellationCheck& check = run.cancellation_check();
  Report report;
  report.insert_type_change(
      path::PathSegment::to_vec(run.path()),
      report::TypeChangeEntry{effective_type_name(t1), effective_type_name(t2), t1.clone(check),
                              t2.clone(check), std::nullopt});
  if (check.stopped()) return telva_base::fail(error::cancelled());
  return report;
}

std::string effective_type_name(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return "NoneType";
    case ValueKind::Bool:
      return "bool";
    case ValueKind::Number:
      return v.as_number().is_float() ? "float" : "int";
    case ValueKind::Str:
      return "str";
    case ValueKind::DateTime:
      return class_or(v, "datetime");
    case ValueKind::Date:
      return class_or(v, "date");
    case ValueKind::Time:
      return class_or(v, "time");
    case ValueKind::TimeDelta:
      return class_or(v, "timedelta");
    case ValueKind::List:
      return class_or(v, "list");
    case ValueKind::Tuple:
      return class_or(v, "tuple");
    case ValueKind::Set:
      return class_or(v, "set");
    case ValueKind::FrozenSet:
      return class_or(v, "frozenset");
    case ValueKind::Object:
      // An object without a class is a plain mapping and takes the builtin name below.
      if (const value::ObjectClass* cls = v.as_object().object_class()) {
        return std::string(cls->display_name.view());
      }
      return "dict";
  }
  // Reached only for a kind that no case above lists.
  return std::string();
}

DiffResult<std::pair<datetime::DateTime, datetime::DateTime>> normalized_pair(
    const path::Path& path, const datetime::DateTime& t1, const datetime::DateTime& t2) {
  std::optional<datetime::DateTime> u1 = t1.to_utc();
  // Both sides fail with the same path, so the error does not tell which one left the range. For
  // example, 0001-01-01 00:00 at +01:00 falls in year 0 in UTC.
  if (!u1) return telva_base::fail(error::utc_out_of_range_at(path));
  std::optional<datetime::DateTime> u2 = t2.to_utc();
  if (!u2) return telva_base::fail(error::utc_out_of_range_at(path));
  return std::make_pair(*u1, *u2);
}

DiffResult<Report> datetime_diff(const run::DiffRun& run, const Value& t1, const Value& t2,
                                 std::size_t depth) {
  TELVA_ASSIGN_OR_RETURN(auto utc, normalized_pair(run.path(), t1.as_datetime(), t2.as_datetime()));
  // Field-wise equality of two aware values at offset 0 is equality of instants.
  if (utc.first == utc.second) return Report{};
  // 12:00 at +02:00 against 10:00 at +00:00 on the same day has already left as equal. Against
  // 12:00 at +00:00 it is recorded here as 10:00 to 12:00.
  return scalar_diff(run, false, Value::datetime(utc.first), Value::datetime(utc.second), depth);
}

}  // namespace telva_core::diff::scalar
