// The resolver a Varnel construction gives its diff passes: how the engine obtains values for
// objects that the conversion kept as identity-only tokens.
#pragma once

#include "telva_core/diff/options.hpp"
#include "telva_core/value/value.hpp"
#include "varnel/convert/convert.hpp"
#include "varnel/convert/tokens.hpp"

namespace varnel::convert {

// The resolver of one Varnel construction. It lives as long as the construction, across both
// diff passes, and reads and fills the construction's conversion state.
class TokenResolver {
 public:
  TokenResolver(Held& held, const telva_core::value::Value& t1,
                const telva_core::value::Value& t2) noexcept
      : held_(held), t1_(t1), t2_(t2) {}
  TokenResolver(const TokenResolver&) = delete;
  TokenResolver& operator=(const TokenResolver&) = delete;

  // The callback handed to one diff pass; it refers to this object, which outlives the pass.
  telva_core::diff::options::Resolver callback();

  // Whether the pass must run on the worker and answer on-demand values of any depth.
  bool forced() const noexcept { return forced_; }
  void force() noexcept { forced_ = true; }

 private:
  Held& held_;
  const telva_core::value::Value& t1_;
  const telva_core::value::Value& t2_;
  TokenIndex index_;
  bool forced_ = false;
};

}  // namespace varnel::convert
