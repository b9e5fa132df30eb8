#include "proxy/relay_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace proxy {
namespace {

bool readable(const LoopWake &wakeup) {
  pollfd waiting{wakeup.fd(), POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 1;
}

RelayEvent data(char byte) {
  RelayEvent event = RelayEvent::of(RelayEvent::Kind::Data);
  event.bytes.push_back(static_cast<std::uint8_t>(byte));
  return event;
}

// A full queue keeps the producer's event with it, and the consumer's done
// with an event taken from a full queue wakes the producer: without that
// wake-up a relay whose queue filled up would never resume reading its
// channel. The event being acted on still counts until it is done.
// Both threads sleep here, so every signal reaches their descriptors.
TEST(RelayQueue, FullQueueRefusesAndWakesTheProducerWhenItDrains) {
  LoopWake consumer;
  LoopWake producer;
  EventQueue queue(2, consumer, producer);
  auto sleep = [](LoopWake &wake) {
    wake.woke();
    wake.drain();
    ASSERT_TRUE(wake.sleep_after(wake.posted()));
  };
  sleep(consumer);
  sleep(producer);
  for (char byte : {'a', 'b'}) {
    RelayEvent event = data(byte);
    EXPECT_TRUE(queue.try_push(event));
  }
  EXPECT_TRUE(readable(consumer));
  RelayEvent third = data('c');
  EXPECT_FALSE(queue.try_push(third));
  ASSERT_EQ(third.bytes.size(), 1u);
  EXPECT_EQ(third.bytes[0], 'c');
  EXPECT_FALSE(readable(producer));

  auto first = queue.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes[0], 'a');
  EXPECT_FALSE(queue.has_room());
  EXPECT_FALSE(readable(producer));
  queue.done();
  EXPECT_TRUE(readable(producer));
  sleep(producer);
  EXPECT_FALSE(readable(producer));
  EXPECT_TRUE(queue.try_push(third));
  // Full again: order is kept, and only the done from the full queue wakes.
  EXPECT_EQ(queue.try_pop()->bytes[0], 'b');
  queue.done();
  EXPECT_TRUE(readable(producer));
  sleep(producer);
  EXPECT_EQ(queue.try_pop()->bytes[0], 'c');
  queue.done();
  EXPECT_FALSE(readable(producer));
  EXPECT_FALSE(queue.try_pop());
}

// With one event in flight, the next is taken only once the consumer is
// done with the one before; a close is taken all the same, behind it.
TEST(RelayQueue, OneInFlightCountsTheEventBeingActedOn) {
  LoopWake consumer;
  LoopWake producer;
  ASSERT_TRUE(producer.sleep_after(producer.posted()));
  EventQueue queue(1, consumer, producer);
  RelayEvent first = data('a');
  ASSERT_TRUE(queue.try_push(first));
  ASSERT_TRUE(queue.try_pop());
  RelayEvent second = data('b');
  EXPECT_FALSE(queue.has_room());
  EXPECT_FALSE(queue.try_push(second));
  RelayEvent close = RelayEvent::of(RelayEvent::Kind::Close);
  EXPECT_TRUE(queue.try_push(close));
  queue.done();
  EXPECT_TRUE(readable(producer));
  auto next = queue.try_pop();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, RelayEvent::Kind::Close);
}

// A thread that is not asleep is told of a hand-off by the count alone: no
// descriptor write for it to drain. One that goes to sleep after a signal
// it has not looked at yet is kept awake, whichever of the two came first:
// otherwise that event would wait for the next poll's time-out.
TEST(RelayQueue, OnlyASleepingThreadIsWokenThroughItsDescriptor) {
  LoopWake owner;
  const std::uint64_t seen = owner.posted();
  owner.signal();
  EXPECT_FALSE(readable(owner));
  EXPECT_NE(owner.posted(), seen);
  EXPECT_FALSE(owner.sleep_after(seen));
  EXPECT_FALSE(readable(owner));

  ASSERT_TRUE(owner.sleep_after(owner.posted()));
  owner.signal();
  EXPECT_TRUE(readable(owner));
  // One write per sleep: later signals only count.
  owner.signal();
  owner.woke();
  owner.drain();
  owner.signal();
  EXPECT_FALSE(readable(owner));

  // A signal from another thread racing the sleep is never lost.
  for (int round = 0; round < 200; ++round) {
    owner.woke();
    owner.drain();
    const std::uint64_t before = owner.posted();
    std::thread other([&] { owner.signal(); });
    const bool slept = owner.sleep_after(before);
    other.join();
    EXPECT_TRUE(!slept || readable(owner)) << "round " << round;
  }
}

// Data buffers go back to the producer for the next read, emptied but with
// their room, and only a few are kept.
TEST(RelayQueue, SpentBuffersComeBackForReuse) {
  LoopWake consumer;
  LoopWake producer;
  EventQueue queue(4, consumer, producer);
  EXPECT_EQ(queue.take_spare().capacity(), 0u);
  for (int i = 0; i < 3; ++i) {
    RelayEvent event = data('a');
    event.bytes.resize(65536);
    ASSERT_TRUE(queue.try_push(event));
    auto taken = queue.try_pop();
    ASSERT_TRUE(taken);
    queue.done(std::move(taken->bytes));
  }
  for (int i = 0; i < 2; ++i) {
    RelayBytes spare = queue.take_spare();
    EXPECT_TRUE(spare.empty());
    EXPECT_GE(spare.capacity(), 65536u);
  }
  EXPECT_EQ(queue.take_spare().capacity(), 0u);
}

}  // namespace
}  // namespace proxy
