// The place of the object being converted, rendered only when a message needs it.
#pragma once

#include <string>

namespace varnel::convert {

class PathView {
 public:
  // The display text of the rendered path ("root['a'][0]"), lossy for lone surrogates.
  virtual std::string text() const = 0;

 protected:
  ~PathView() = default;
};

// The path of a conversion root.
class RootPath final : public PathView {
 public:
  std::string text() const override { return "root"; }
};

}  // namespace varnel::convert
