#include "proxy/relay_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace proxy {
namespace {

bool readable(const Wakeup &wakeup) {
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
TEST(RelayQueue, FullQueueRefusesAndWakesTheProducerWhenItDrains) {
  Wakeup consumer;
  Wakeup producer;
  EventQueue queue(2, consumer, producer);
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
  producer.drain();
  EXPECT_FALSE(readable(producer));
  EXPECT_TRUE(queue.try_push(third));
  // Full again: order is kept, and only the done from the full queue wakes.
  EXPECT_EQ(queue.try_pop()->bytes[0], 'b');
  queue.done();
  EXPECT_TRUE(readable(producer));
  producer.drain();
  EXPECT_EQ(queue.try_pop()->bytes[0], 'c');
  queue.done();
  EXPECT_FALSE(readable(producer));
  EXPECT_FALSE(queue.try_pop());
}

// With one event in flight, the next is taken only once the consumer is
// done with the one before; a close is taken all the same, behind it.
TEST(RelayQueue, OneInFlightCountsTheEventBeingActedOn) {
  Wakeup consumer;
  Wakeup producer;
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

}  // namespace
}  // namespace proxy
