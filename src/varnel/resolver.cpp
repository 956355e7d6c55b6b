#include "varnel/resolver.hpp"

namespace varnel::resolver {

telva_core::diff::options::Resolver TokenResolver::callback() {
  // Inputs made only of builtin types hold no tokens, so nothing is ever asked; the on-demand
  // conversion answers here once custom objects are routed into tokens.
  return never();
}

telva_core::diff::options::Resolver never() {
  return [](std::string_view) { return std::optional<telva_core::diff::options::Resolution>(); };
}

}  // namespace varnel::resolver
