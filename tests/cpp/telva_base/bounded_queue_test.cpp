#include "telva_base/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace telva_base {
namespace {

TEST(BoundedQueue, KeepsOrderAndBlocksAtCapacity) {
  BoundedQueue<int> queue(2);
  auto tx = queue.sender();
  auto rx = queue.receiver();
  std::atomic<int> sent{0};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(tx.send(i));
      sent.fetch_add(1);
    }
  });
  // The producer stops at the capacity until something is taken.
  for (int i = 0; i < 500 && sent.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent.load(), 2);
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);  // ends once the producer's sender is gone
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedQueue, SendFailsOnceEveryReceiverIsGone) {
  BoundedQueue<std::shared_ptr<int>> queue(1);
  auto tx = queue.sender();
  auto rx = queue.receiver();
  auto rx2 = rx.clone();
  auto held = std::make_shared<int>(7);
  EXPECT_TRUE(tx.send(held));
  rx.reset();
  EXPECT_EQ(held.use_count(), 2);  // still queued: one receiver is left
  std::thread dropper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rx2.reset();  // wakes the blocked send below and releases the queued message
  });
  EXPECT_FALSE(tx.send(std::make_shared<int>(8)));
  dropper.join();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(BoundedQueue, AbandonWakesBothSides) {
  BoundedQueue<int> queue(1);
  auto tx = queue.sender();
  auto rx = queue.receiver();
  ASSERT_TRUE(tx.send(1));
  std::thread blocked_sender([&] { EXPECT_FALSE(tx.send(2)); });
  BoundedQueue<int> empty(1);
  auto etx = empty.sender();
  auto erx = empty.receiver();
  std::thread blocked_receiver([&] { EXPECT_FALSE(erx.recv().has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  queue.abandon();
  empty.abandon();
  blocked_sender.join();
  blocked_receiver.join();
  EXPECT_FALSE(rx.recv().has_value());  // the queued message was dropped too
}

}  // namespace
}  // namespace telva_base
