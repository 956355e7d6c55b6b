#include "varnel/convert/resolver.hpp"

namespace varnel::resolver {

telva_core::diff::options::Resolver TokenResolver::callback() {
  return [this](std::string_view identity) {
    return convert::resolve_token(identity, held_, t1_, t2_, index_, forced_);
  };
}

telva_core::diff::options::Resolver never() {
  return [](std::string_view) { return std::optional<telva_core::diff::options::Resolution>(); };
}

}  // namespace varnel::resolver
