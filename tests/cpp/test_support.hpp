// Helpers shared by the C++ unit tests.
#pragma once

#include <string>
#include <string_view>

namespace varnel_test {

// Path of a fixture written at build time by tests/cpp/fixtures/gen_<name>.py.
inline std::string fixture_path(std::string_view file_name) {
  return std::string(VARNEL_FIXTURE_DIR) + "/" + std::string(file_name);
}

}  // namespace varnel_test
