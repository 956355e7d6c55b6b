// Helpers shared by the C++ unit tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace varnel_test {

// Path of a fixture written at build time by tests/cpp/fixtures/gen_<name>.py.
inline std::string fixture_path(std::string_view file_name) {
  return std::string(VARNEL_FIXTURE_DIR) + "/" + std::string(file_name);
}

// The lines of a fixture, without their line ends; one that cannot be read fails the test that
// asks for it. With a `kind`, only the lines that start with that word and a space, the word
// removed.
inline std::vector<std::string> fixture_lines(std::string_view file_name,
                                              std::string_view kind = {}) {
  std::ifstream in(fixture_path(file_name));
  EXPECT_TRUE(in) << "missing fixture " << file_name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (kind.empty()) {
      lines.push_back(std::move(line));
    } else if (line.size() > kind.size() && line.compare(0, kind.size(), kind) == 0 &&
               line[kind.size()] == ' ') {
      lines.push_back(line.substr(kind.size() + 1));
    }
  }
  return lines;
}

// Runs fn on a thread with a 256 KiB stack, where native recursion per level of a deep value
// would overflow.
template <class F>
void on_small_stack(F fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace varnel_test
