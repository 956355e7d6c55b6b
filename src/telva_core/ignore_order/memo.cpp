#include "telva_core/ignore_order/memo.hpp"

#include <string_view>
#include <utility>

#include "telva_base/check.hpp"
#include "telva_base/machine.hpp"

namespace telva_core::ignore_order {

using value::ClassKind;
using value::Value;

IgnoreOrderMemo::IgnoreOrderMemo(Resolver resolver) : resolver_(std::move(resolver)) {}

std::size_t IgnoreOrderMemo::available_cpus() {
  if (available_cpus_ == 0) {
    available_cpus_ = static_cast<std::size_t>(telva_base::machine::available_cpus());
  }
  return available_cpus_;
}

std::optional<Resolution> IgnoreOrderMemo::resolve(const Value& value, const Value& counterpart,
                                                   bool keep_any) {
  if (!value.is_object()) return std::nullopt;
  const value::ObjectClass* cls = value.as_object().object_class();
  if (cls == nullptr || (cls->kind != ClassKind::Opaque && cls->kind != ClassKind::Cycle)) {
    return std::nullopt;
  }
  const std::string_view identity = cls->identity.view();

  std::optional<Resolution> answer;
  if (auto hit = resolutions_.find(identity); hit != resolutions_.end()) {
    answer = hit->second;
  } else {
    if (resolver_) {
      // The resolver is caller code that must not call back into the run: a nested call would
      // answer from a half-built cache, so it ends the run instead of producing a wrong report.
      TELVA_CHECK(!resolver_in_use_, "the diff resolver was re-entered while answering");
      resolver_in_use_ = true;
      struct InUse {
        bool& flag;
        ~InUse() { flag = false; }
      } in_use{resolver_in_use_};
      answer = resolver_(identity);
    }
    resolutions_.emplace(std::string(identity), answer);
  }

  if (!answer) return std::nullopt;
  if (!keep_any && cls->kind == ClassKind::Cycle &&
      !value::same_class(answer->value(), counterpart)) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace telva_core::ignore_order
