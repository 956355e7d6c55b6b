// Helpers shared by the C++ unit tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <string_view>

namespace varnel_test {

// Path of a fixture written at build time by tests/cpp/fixtures/gen_<name>.py.
inline std::string fixture_path(std::string_view file_name) {
  return std::string(VARNEL_FIXTURE_DIR) + "/" + std::string(file_name);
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
