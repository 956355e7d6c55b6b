/*
 * Gathers what a scope's threads left behind, pairing status i with escaped exception i.
 */
#include "telva_arrow/pool/worker_scope.hpp"

#include <utility>

#include "telva_arrow/pool/worker_panic.hpp"

namespace telva_arrow::pool {

TableStatus ThreadOutcome::failure() const {
  // The exception goes first: a body that threw never assigned its status.
  if (panic != nullptr) return telva_base::fail(worker_panic_error(panic));
  return status;
}

std::vector<ThreadOutcome> WorkerScope::join_outcomes() {
  // Workers write their statuses until they end, so nothing is read before this join.
  threads_.join();
  std::vector<ThreadOutcome> outcomes;
  outcomes.reserve(statuses_.size());
  for (std::size_t i = 0; i < statuses_.size(); ++i) {
    outcomes.push_back(ThreadOutcome{std::move(*statuses_[i]), threads_.panic(i)});
  }
  return outcomes;
}

TableStatus WorkerScope::join() {
  threads_.join();
  for (std::size_t i = 0; i < statuses_.size(); ++i) {
    const std::exception_ptr& panic = threads_.panic(i);
    if (panic != nullptr) return telva_base::fail(worker_panic_error(panic));
    if (!statuses_[i]->ok()) return std::move(*statuses_[i]);
  }
  return {};
}

}  // namespace telva_arrow::pool
