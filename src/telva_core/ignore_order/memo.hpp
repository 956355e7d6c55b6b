// The state one diff run shares between all its operations: the ignore-order tables and the
// caller's resolver with the cache of its answers.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "telva_core/diff/options.hpp"
#include "telva_core/ignore_order/memo_tables.hpp"
#include "telva_core/value.hpp"

namespace telva_core::ignore_order {

class IgnoreOrderMemo {
 public:
  explicit IgnoreOrderMemo(diff::options::Resolver resolver = {});
  IgnoreOrderMemo(const IgnoreOrderMemo&) = delete;
  IgnoreOrderMemo& operator=(const IgnoreOrderMemo&) = delete;

  // Distance cache, tuple keys and set-member digests; they only grow during the run.
  MemoTables tables;

  // The value of an Opaque or Cycle object, asking the resolver at most once per identity text
  // (unanswered identities are remembered too). With keep_any false, a Cycle answer counts only
  // when it is of the same class as `counterpart`; that rule is applied on every call, since the
  // cache keeps the raw answer. Any other value gets no answer without the resolver being asked.
  std::optional<diff::options::Resolution> resolve(const value::Value& value,
                                                   const value::Value& counterpart, bool keep_any);

 private:
  diff::options::Resolver resolver_;
  // Owned answers stay alive here until the run ends, so values borrowed from them (and addresses
  // keyed from them in `tables`) remain valid for the whole run.
  std::map<std::string, std::optional<diff::options::Resolution>, std::less<>> resolutions_;
  bool resolver_in_use_ = false;
};

}  // namespace telva_core::ignore_order
