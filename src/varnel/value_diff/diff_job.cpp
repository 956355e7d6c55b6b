#include "varnel/value_diff/diff_job.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "telva_base/cancellation.hpp"
#include "telva_base/check.hpp"
#include "telva_core/diff/diff_with_resolver.hpp"
#include "telva_core/diff/dispatch.hpp"
#include "telva_core/diff/list_items.hpp"
#include "telva_core/error.hpp"
#include "telva_core/json/value_writer.hpp"
#include "telva_core/report.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/releaser.hpp"
#include "varnel/runtime/worker.hpp"

namespace varnel::value_diff {

namespace {

using telva_core::value::Value;

using DiffOutcome = std::variant<Output, telva_core::error::Error>;

void raise_engine_error(const telva_core::error::Error& error) {
  if (const auto* max_depth = error.as_max_depth()) {
    PyObject* cls = runtime::max_depth_error();
    if (cls == nullptr) return;
    runtime::raise_message(
        cls, "diffing at " + max_depth->path +
                 " would exceed the configured maximum recursion depth (" +
                 std::to_string(max_depth->max_depth) +
                 "), counting both the traversal needed to reach it and the nesting of any "
                 "value recorded there");
    return;
  }
  // A run is cancelled only when a signal handler raised, and that exception is the answer.
  TELVA_CHECK(!error.is_cancelled(), "a cancelled diff reached the error mapping");
  runtime::raise_message(
      PyExc_ValueError,
      "comparing the datetimes at " + error.path() +
          " needs both normalized to UTC, and the result falls outside the year range a "
          "datetime can hold (1 through 9999)");
}

// The output object of a finished report and its depth, which for millions of findings take a
// while: a stop asked for meanwhile ends the job as a stop during the diff does. What is left of
// the report goes to `spent`, for the caller to free where it still hears Ctrl-C.
DiffOutcome output_of(telva_core::report::Report&& report, telva_base::Cancellation* cancellation,
                      std::optional<telva_core::report::Report>& spent) {
  telva_base::CancellationCheck check(cancellation);
  std::optional<Value> output = std::move(report).to_value(check);
  // NOLINTNEXTLINE(bugprone-use-after-move): what the output left of the report
  spent.emplace(std::move(report));
  if (!output) return DiffOutcome(telva_core::error::cancelled());
  const bool deep = telva_core::diff::dispatch::deeper_than(*output, runtime::kInlineDepth, check);
  if (check.stopped()) {
    runtime::release_later(std::move(*output));
    return DiffOutcome(telva_core::error::cancelled());
  }
  return DiffOutcome(Output{std::move(*output), deep});
}

// Frees what is left of a report, stoppably once the job has succeeded; false, with the handler's
// exception set and `outcome` freed later too, when a handler raised meanwhile.
bool free_spent(std::optional<telva_core::report::Report>&& spent,
                std::optional<DiffOutcome>& outcome) {
  if (!spent) return true;
  if (!outcome) {
    runtime::release_later(std::move(*spent));
    return true;
  }
  if (runtime::release_waiting(std::move(*spent))) return true;
  runtime::release_later(std::move(*outcome));
  outcome.reset();
  return false;
}

// The outcome of a fast path's diff, `run` taking the cancellation and giving the report.
template <class Run>
FastOutcome fast_outcome(Run run, bool on_worker) {
  FastOutcome outcome;
  std::optional<telva_core::report::Report> spent;
  auto job = [&](telva_base::Cancellation* cancellation) -> DiffOutcome {
    auto report = run(cancellation);
    if (!report.ok()) return DiffOutcome(std::move(report).error());
    return output_of(std::move(*report), cancellation, spent);
  };
  // A signal handler's exception ends the call here: the full path never runs.
  std::optional<DiffOutcome> result = runtime::run_stoppable(job, on_worker);
  if (!free_spent(std::move(spent), result) || !result) {
    outcome.kind = FastOutcome::Kind::Failed;
    return outcome;
  }
  if (const auto* error = std::get_if<telva_core::error::Error>(&*result)) {
    TELVA_CHECK(!error->is_cancelled(),
                "a fast path's diff cancelled with no signal handler raising");
    return outcome;
  }
  outcome.output = std::move(std::get<Output>(*result));
  outcome.kind = FastOutcome::Kind::Answered;
  return outcome;
}

}  // namespace

bool is_deep(const Value& value) {
  return telva_core::diff::dispatch::deeper_than(value, runtime::kInlineDepth);
}

bool is_deep(std::size_t height) noexcept {
  return height > runtime::kInlineDepth;
}

std::optional<Output> diff_to_value(const Value& t1, const Value& t2,
                                    const telva_core::diff::options::DiffOptions& options,
                                    telva_core::diff::options::Resolver resolver, bool on_worker) {
  std::optional<telva_core::report::Report> spent;
  auto job = [&](telva_base::Cancellation* cancellation) -> DiffOutcome {
    auto report =
        telva_core::diff::diff_with_resolver(t1, t2, options, std::move(resolver), cancellation);
    if (!report.ok()) return DiffOutcome(std::move(report).error());
    return output_of(std::move(*report), cancellation, spent);
  };
  std::optional<DiffOutcome> outcome = runtime::run_stoppable(job, on_worker);
  if (!free_spent(std::move(spent), outcome)) return std::nullopt;
  if (!outcome) return std::nullopt;
  if (auto* error = std::get_if<telva_core::error::Error>(&*outcome)) {
    raise_engine_error(*error);
    return std::nullopt;
  }
  return std::move(std::get<Output>(*outcome));
}

FastOutcome diff_pairs_to_value(const telva_core::diff::PathTree& paths,
                                std::span<const telva_core::diff::pairs::PairAt> pairs,
                                const telva_core::diff::options::DiffOptions& options,
                                bool on_worker) {
  return fast_outcome(
      [&](telva_base::Cancellation* cancellation) {
        return telva_core::diff::pairs::diff_pairs(paths, pairs, options, cancellation);
      },
      on_worker);
}

FastOutcome diff_list_items_to_value(telva_core::ignore_order::ListItems t1,
                                     telva_core::ignore_order::ListItems t2, std::size_t common,
                                     const telva_core::diff::options::DiffOptions& options,
                                     bool on_worker) {
  return fast_outcome(
      [&](telva_base::Cancellation* cancellation) {
        return telva_core::diff::list_items::diff_list_items(t1, t2, common, options, cancellation);
      },
      on_worker);
}

std::optional<std::string> serialize_value(const Value& value, bool deep, bool force_writer) {
  // The text of a large report takes a while: stoppable with Ctrl-C wherever it is written.
  auto job = [&](telva_base::Cancellation* cancellation) {
    telva_base::CancellationCheck check(cancellation);
    return telva_core::json::to_json_string(value, force_writer, check);
  };
  std::optional<std::optional<std::string>> text = runtime::run_stoppable(job, deep);
  if (!text) return std::nullopt;
  // The text is cut short only when a signal handler raised, which run_stoppable reports.
  TELVA_CHECK(text->has_value(), "a JSON text stopped with no signal handler raising");
  return std::move(*text);
}

}  // namespace varnel::value_diff
