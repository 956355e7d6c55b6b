// Values kept as tokens by the conversion: answering them on demand while a diff runs, and
// re-rendering a report whose inputs held them (or refusing to, with the right error).
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "telva_core/diff/options.hpp"
#include "telva_core/value/value.hpp"
#include "varnel/convert/convert.hpp"
#include "varnel/runtime/py_ref.hpp"

namespace varnel::convert {

// Custom and failed objects of the two converted inputs by identity text, built the first time a
// cycle token is asked about and kept for the rest of the construction.
class TokenIndex {
 public:
  const telva_core::value::Value* find(std::string_view identity,
                                       const telva_core::value::Value& t1,
                                       const telva_core::value::Value& t2);

 private:
  std::optional<std::unordered_map<std::string, const telva_core::value::Value*>> map_;
};

// The answer for one identity-only object of a diff pass; `forced` is set on the pass that runs on
// the worker so that any value can be answered. An inline pass is answered only values that are
// shallow and hold no token the resolver would answer, so that it cannot nest past the calling
// thread's stack. Called from the engine on whichever thread runs the pass; takes the interpreter
// lock when it needs it.
std::optional<telva_core::diff::options::Resolution> resolve_token(
    std::string_view identity, Held& held, const telva_core::value::Value& t1,
    const telva_core::value::Value& t2, TokenIndex& index, bool forced);

// One token that a report would have to show.
struct Unrendered {
  std::string path;  // full path text, starting with root
  std::string display_name;
  std::string identity;
};

// The output object with class-attribute entries dropped from reported objects, or every token
// it would have to show, in the order met. Touches no Python object; recurses once per level of
// the output, so a deep output must be rendered on the worker.
std::variant<telva_core::value::Value, std::vector<Unrendered>> render_report(
    const telva_core::value::Value& output);

// The exception to raise for a token the report would have to show (a new reference).
runtime::PyRef token_error(const Unrendered& token, const Held& held);

}  // namespace varnel::convert
