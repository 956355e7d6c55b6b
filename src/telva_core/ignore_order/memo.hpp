// The caches one diff run shares between all its operations: the ignore-order tables and the
// caller's resolver with the cache of its answers. The run object (diff/run.hpp) holds it; runs
// nested for leaf counting share their parent's memo.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "telva_core/ignore_order/list_report_memo.hpp"
#include "telva_core/ignore_order/memo_tables.hpp"
#include "telva_core/ignore_order/resolution.hpp"
#include "telva_core/value/value.hpp"

namespace telva_core::ignore_order {

class IgnoreOrderMemo {
 public:
  explicit IgnoreOrderMemo(Resolver resolver = {});
  IgnoreOrderMemo(const IgnoreOrderMemo&) = delete;
  IgnoreOrderMemo& operator=(const IgnoreOrderMemo&) = delete;

  // Distance cache, tuple keys and set-member digests; they only grow during the run.
  MemoTables tables;
  // Reports of list pairs diffed while counting leaves, replayed when the pair is diffed again.
  ListReportMemo list_reports;

  // The value of an Opaque or Cycle object, asking the resolver at most once per identity text
  // (unanswered identities are remembered too). With keep_any false, a Cycle answer counts only
  // when it is of the same class as `counterpart`; that rule is applied on every call, since the
  // cache keeps the raw answer. Any other value gets no answer without the resolver being asked.
  std::optional<Resolution> resolve(const value::Value& value, const value::Value& counterpart,
                                    bool keep_any);

  // The CPUs this process may use (`telva_base::machine::available_cpus`, its control group's
  // quota included), read at the first call and kept for the run: however many lists the run
  // pairs, the machine is read at most once.
  std::size_t available_cpus();

 private:
  Resolver resolver_;
  // Owned answers stay alive here until the run ends, so values borrowed from them (and addresses
  // keyed from them in `tables`) remain valid for the whole run.
  std::map<std::string, std::optional<Resolution>, std::less<>> resolutions_;
  bool resolver_in_use_ = false;
  std::size_t available_cpus_ = 0;  // 0 until read
};

}  // namespace telva_core::ignore_order
