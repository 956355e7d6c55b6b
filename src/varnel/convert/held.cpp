/*
 * Keeps what a conversion learns about Python objects, so that later steps can look it up instead
 * of working it out again. Tokens, results and errors are keyed by identity text; enum sizes, type
 * answers and known failures by raw address or type pointer. A lookup answers null or nullopt when
 * there is no record. A known failure is reused only under the same set of ancestors_ and an
 * unchanged code_epoch_, and that check also consults failed_.
 */
#include "varnel/convert/held.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace varnel::convert {

using runtime::PyRef;
using runtime::PythonError;

bool Held::is_ancestor(std::uintptr_t address) const noexcept {
  return std::find(ancestors_.begin(), ancestors_.end(), address) != ancestors_.end();
}

void Held::add_token(PyObject* object) {
  tokens_.insert_or_assign(identity_text(object), PyRef::borrow(object));
}

void Held::add_cycle_token(PyObject* object) {
  std::string identity = identity_text(object);
  tokens_.insert_or_assign(identity, PyRef::borrow(object));
  cycle_addresses_.insert(std::move(identity));
}

PyObject* Held::token(std::string_view identity) const {
  auto found = tokens_.find(std::string(identity));
  return found == tokens_.end() ? nullptr : found->second.get();
}

bool Held::is_cycle_target(std::string_view identity) const {
  return cycle_addresses_.contains(std::string(identity));
}

void Held::record_failure(std::string identity, PythonError error) {
  // Set even when the identity already has an error, which try_emplace then leaves in place.
  has_tokens_ = true;
  failed_.try_emplace(std::move(identity), std::move(error));
}

const PythonError* Held::failure(std::string_view identity) const {
  auto found = failed_.find(std::string(identity));
  // Stays valid while other failures are added, since a rehash of an unordered_map does not move
  // its elements.
  return found == failed_.end() ? nullptr : &found->second;
}

const std::shared_ptr<const telva_core::value::Value>* Held::converted(
    std::string_view identity) const {
  auto found = resolved_.find(std::string(identity));
  return found == resolved_.end() ? nullptr : &found->second;
}

void Held::remember_converted(std::string identity,
                              std::shared_ptr<const telva_core::value::Value> value) {
  resolved_.insert_or_assign(std::move(identity), std::move(value));
}

void Held::record_conversion_error(std::string identity, PythonError error) {
  token_errors_.insert_or_assign(identity, std::move(error));
  // The null result makes converted() return a non-null pointer to an empty value, which tells a
  // failed attempt from none. The identity is moved only here because the line above still needs
  // it.
  resolved_.insert_or_assign(std::move(identity), nullptr);
}

const PythonError* Held::conversion_error(std::string_view identity) const {
  auto found = token_errors_.find(std::string(identity));
  return found == token_errors_.end() ? nullptr : &found->second;
}

const PythonError* Held::pending_interrupt() const {
  for (const auto& [identity, error] : token_errors_) {
    if (!error.is_exception()) return &error;
  }
  return nullptr;
}

std::optional<std::size_t> Held::enum_size(PyObject* enum_class) const {
  auto found = enum_sizes_.find(reinterpret_cast<std::uintptr_t>(enum_class));
  if (found == enum_sizes_.end()) return std::nullopt;
  return found->second;
}

void Held::remember_enum_size(PyObject* enum_class, std::size_t size) {
  enum_sizes_.emplace(reinterpret_cast<std::uintptr_t>(enum_class), size);
  keep_alive(enum_class);
}

std::optional<bool> Held::type_runs_code(PyTypeObject* type) const {
  auto found = type_runs_code_.find(type);
  if (found == type_runs_code_.end()) return std::nullopt;
  return found->second;
}

void Held::remember_type_runs_code(PyTypeObject* type, bool runs) {
  // Only the first answer takes a reference, so repeated calls do not grow keepalive_.
  if (!type_runs_code_.emplace(type, runs).second) return;
  keep_alive(reinterpret_cast<PyObject*>(type));
}

std::size_t Held::FailureKeyHash::operator()(const FailureKey& key) const noexcept {
  std::size_t h = std::hash<std::uintptr_t>()(key.address);
  // The mix depends on order, so equal sets hash alike only because both callers sort the
  // ancestors first.
  for (std::uintptr_t a : key.ancestors)
    h = h * 0x9e3779b97f4a7c15ULL + std::hash<std::uintptr_t>()(a);
  return h;
}

void Held::remember_failure(std::uintptr_t address, std::vector<std::uintptr_t> ancestors,
                            KnownFailure failure) {
  // Ancestors {3, 1} and {1, 3} must give one key.
  std::sort(ancestors.begin(), ancestors.end());
  auto [at, inserted] = known_failures_.try_emplace(FailureKey{address, std::move(ancestors)});
  // A failure found higher up stands for more of the levels below.
  if (inserted || at->second.code_epoch != failure.code_epoch || failure.depth < at->second.depth) {
    // Within one epoch a failure at depth 5 replaces one at 7, but not the reverse; one from
    // another epoch is replaced whatever its depth.
    at->second = std::move(failure);
  }
}

const Held::KnownFailure* Held::known_failure(std::uintptr_t address, std::size_t depth) const {
  // Spares the copy and sort of ancestors_ while nothing is recorded.
  if (known_failures_.empty()) return nullptr;
  FailureKey key{address, ancestors_};
  std::sort(key.ancestors.begin(), key.ancestors.end());
  auto found = known_failures_.find(key);
  if (found == known_failures_.end()) return nullptr;
  const KnownFailure& known = found->second;
  // A failure known at depth 5 answers for 5 or 7, but at 4 there is more room and the conversion
  // might succeed.
  if (known.code_epoch != code_epoch_ || depth < known.depth) return nullptr;
  for (std::uintptr_t finished : known.finished) {
    // One finished object without a recorded failure is enough to require a real conversion, which
    // could still record an error for it.
    if (failure(identity_text(reinterpret_cast<const void*>(finished))) == nullptr) return nullptr;
  }
  return &known;
}

}  // namespace varnel::convert
