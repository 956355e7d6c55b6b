// The conversion state of one Varnel construction: the objects it keeps alive, its tokens, the
// errors of failed objects and the results of conversions on demand.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "telva_core/value/shared_text.hpp"
#include "telva_core/value/value.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/python_error.hpp"

namespace varnel::convert {

// Lowercase hexadecimal digits of an address, without a prefix: the identity text that keys the
// conversion state's records.
std::string identity_text(const void* address);

// The conversion state of one Varnel construction, shared by both input conversions, by every
// conversion on demand and by the rendering of tokens. Identity texts are object addresses in
// lowercase hexadecimal without a prefix.
class Held {
 public:
  explicit Held(std::size_t max_depth) noexcept : max_depth_(max_depth) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  std::size_t max_depth() const noexcept { return max_depth_; }

  // Keeps the object alive until the construction ends, so that its address, which a value, a
  // token or a record below may hold as text, is not reused meanwhile.
  void keep_alive(PyObject* object) { keepalive_.push_back(runtime::PyRef::borrow(object)); }

  // Custom objects whose attributes are being converted on the current path, outermost first.
  void enter_object(std::uintptr_t address) { ancestors_.push_back(address); }
  void leave_object() noexcept {
    if (!ancestors_.empty()) ancestors_.pop_back();
  }
  void forget_ancestors() noexcept { ancestors_.clear(); }
  bool is_ancestor(std::uintptr_t address) const noexcept;

  // Tokens: objects kept by identity and converted only on demand. A class attribute's value
  // becomes a token; so does an object met again below itself, which is also a cycle target.
  void add_token(PyObject* object);
  void add_cycle_token(PyObject* object);
  // The object behind a token (borrowed), or null.
  PyObject* token(std::string_view identity) const;
  bool is_cycle_target(std::string_view identity) const;
  bool has_cycles() const noexcept { return !cycle_addresses_.empty(); }

  // The converted values hold tokens or Failed objects, so the report must be rendered.
  void note_tokens() noexcept { has_tokens_ = true; }
  bool has_tokens() const noexcept { return has_tokens_; }

  // An object whose conversion failed with `error`; the first error stays. The report holds it as
  // a token from now on.
  void record_failure(std::string identity, runtime::PythonError error);
  // The stored error of a failed object, or null.
  const runtime::PythonError* failure(std::string_view identity) const;

  // Results of on-demand conversions. An absent identity was never converted; a null value is a
  // conversion that gave no answer.
  const std::shared_ptr<const telva_core::value::Value>* converted(std::string_view identity) const;
  void remember_converted(std::string identity,
                          std::shared_ptr<const telva_core::value::Value> value);
  // An on-demand conversion that failed with `error` (a later one replaces an earlier one); it
  // gives no answer.
  void record_conversion_error(std::string identity, runtime::PythonError error);
  // The stored error of a failed on-demand conversion, or null.
  const runtime::PythonError* conversion_error(std::string_view identity) const;
  // The first stored on-demand error that is not an Exception (an interrupt or exit request, which
  // must reach the caller even when the report never shows its object), or null.
  const runtime::PythonError* pending_interrupt() const;

  // Per enum class, the summed attribute counts of its members; computed once per construction.
  std::optional<std::size_t> enum_size(PyObject* enum_class) const;
  void remember_enum_size(PyObject* enum_class, std::size_t size);

  // An on-demand conversion met a string with a lone surrogate.
  void note_wtf8() noexcept { saw_wtf8_ = true; }
  bool saw_wtf8() const noexcept { return saw_wtf8_; }

  // An on-demand conversion produced a value deeper than 32 levels while the diff ran inline.
  void request_worker() noexcept { needs_worker_ = true; }
  bool needs_worker() const noexcept { return needs_worker_; }

  // Python code of the program's own may have run (quiet_types.hpp): it may have changed any
  // object, so what the conversion learnt about objects before no longer holds.
  void note_code_ran() noexcept { ++code_epoch_; }
  // The same when the lock was lent to other threads since last seen (runtime::lock_turns_lent):
  // their code counts as the program's own.
  void note_lock_turns(std::uint64_t turns) noexcept {
    if (turns == lock_turns_) return;
    lock_turns_ = turns;
    ++code_epoch_;
  }
  std::uint64_t code_epoch() const noexcept { return code_epoch_; }
  // The answers of type_may_run_code (quiet_types.hpp) for the construction, by type; a type
  // whose answer is kept is kept alive, so that no other type takes its address meanwhile.
  std::optional<bool> type_runs_code(PyTypeObject* type) const;
  void remember_type_runs_code(PyTypeObject* type, bool runs);

  // A custom object whose conversion, begun at level `depth` below a given set of custom objects,
  // ended in its failure token while no Python code of the program's own ran. Met again below
  // the same custom objects at that level or deeper, with still no such code run since, it ends
  // the same way: the conversion walks the same objects with less room, so it fails no later, and
  // a failure records nothing new once every custom object it finished has failed itself since
  // (the first error of an object is the one kept). Cyclic data that fails at max_depth is met
  // again at every level; converting it anew each time took time exponential in the number of
  // custom objects on the cycle.
  struct KnownFailure {
    std::size_t depth = 0;
    std::uint64_t code_epoch = 0;
    telva_core::SharedText display_name;
    // Custom objects the conversion finished without failing, by address.
    std::vector<std::uintptr_t> finished;
    // A string with a lone surrogate was met by the conversion (or before it, in the same call).
    bool saw_wtf8 = false;
  };
  // `ancestors` in any order.
  void remember_failure(std::uintptr_t address, std::vector<std::uintptr_t> ancestors,
                        KnownFailure failure);
  // The failure of the object at `address` met now at level `depth` below the current custom
  // objects, when it may stand for a conversion; or null.
  const KnownFailure* known_failure(std::uintptr_t address, std::size_t depth) const;
  bool has_known_failures() const noexcept { return !known_failures_.empty(); }
  bool has_ancestors() const noexcept { return !ancestors_.empty(); }

 private:
  std::size_t max_depth_;
  std::vector<runtime::PyRef> keepalive_;
  std::vector<std::uintptr_t> ancestors_;
  std::unordered_map<std::string, runtime::PyRef> tokens_;
  std::unordered_set<std::string> cycle_addresses_;
  std::unordered_map<std::string, std::shared_ptr<const telva_core::value::Value>> resolved_;
  std::unordered_map<std::string, runtime::PythonError> token_errors_;
  std::unordered_map<std::string, runtime::PythonError> failed_;
  std::unordered_map<std::uintptr_t, std::size_t> enum_sizes_;
  bool saw_wtf8_ = false;
  bool has_tokens_ = false;
  bool needs_worker_ = false;

  struct FailureKey {
    std::uintptr_t address;
    std::vector<std::uintptr_t> ancestors;  // sorted
    friend bool operator==(const FailureKey&, const FailureKey&) = default;
  };
  struct FailureKeyHash {
    std::size_t operator()(const FailureKey& key) const noexcept;
  };
  std::uint64_t code_epoch_ = 0;
  std::uint64_t lock_turns_ = 0;
  std::unordered_map<PyTypeObject*, bool> type_runs_code_;
  std::unordered_map<FailureKey, KnownFailure, FailureKeyHash> known_failures_;
};

}  // namespace varnel::convert
