/*
 * Answers identity lookups through resolve_token, so force() also affects callbacks already handed
 * out.
 */
#include "varnel/convert/resolver.hpp"

namespace varnel::convert {

telva_core::diff::options::Resolver TokenResolver::callback() {
  return [this](std::string_view identity) {
    return resolve_token(identity, held_, t1_, t2_, index_, forced_);
  };
}

}  // namespace varnel::convert
