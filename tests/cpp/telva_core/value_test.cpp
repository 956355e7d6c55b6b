/*
 * Checks that a Value takes 16 bytes, and that comparing and releasing lists nested a million
 * levels deep works on a 256 KiB stack, which recursion per level would overflow.
 */
#include "telva_core/value.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>

namespace telva_core::value {
namespace {

TEST(ValueLayout, StaysSmall) { EXPECT_EQ(sizeof(Value), 16u); }

// Wraps the empty list depth times, so deep_list(2) is [[[]]]; the loop moves each level into the
// next.
Value deep_list(std::size_t depth) {
  Value v = Value::list({});
  for (std::size_t i = 0; i < depth; ++i) {
    std::vector<Value> items;
    items.push_back(std::move(v));
    v = Value::list(std::move(items));
  }
  return v;
}

// Runs fn on a thread with a small stack so that native recursion per level would overflow.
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

TEST(ValueRelease, MillionLevelsOnSmallStack) {
  Value a = deep_list(1000000);
  Value b = deep_list(1000000);
  bool equal = false;
  int order = 1;
  on_small_stack([&] {
    equal = a.eq(b);
    order = canonical_cmp(a, b) == 0 ? 0 : 1;
    // Moving into a local makes the release happen here, on the small stack; a is left null.
    Value drop = std::move(a);
  });
  EXPECT_TRUE(equal);
  EXPECT_EQ(order, 0);
  EXPECT_TRUE(a.is_null());
}

}  // namespace
}  // namespace telva_core::value
