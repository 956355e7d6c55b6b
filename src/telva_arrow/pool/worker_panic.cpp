/*
 * Rethrows a captured exception to find its type and turns its text into a `WorkerPanic` error.
 */
#include "telva_arrow/pool/worker_panic.hpp"

#include <string>

namespace telva_arrow::pool {

TableDiffError worker_panic_error(const std::exception_ptr& payload) {
  std::string text = "worker thread panicked";
  // Also the message for a null payload, which must not be rethrown.
  if (payload != nullptr) {
    try {
      std::rethrow_exception(payload);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (const std::string& s) {
      text = s;
    } catch (const char* s) {
      if (s != nullptr) text = s;
    } catch (...) {
      // A payload without text keeps the generic message.
    }
  }
  return TableDiffError::worker_panic(std::move(text));
}

}  // namespace telva_arrow::pool
