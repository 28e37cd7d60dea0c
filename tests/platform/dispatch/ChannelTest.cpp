#include "platform/dispatch/Channel.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::dispatch {
namespace {

TEST(Channel, DeliversInOrderThenEnds) {
    Channel<int> channel;
    EXPECT_TRUE(channel.send(1));
    EXPECT_TRUE(channel.send(2));
    channel.close();
    EXPECT_FALSE(channel.send(3)); // dropped after the end
    EXPECT_EQ(channel.receive(), 1);
    EXPECT_EQ(channel.tryReceive(), 2);
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_TRUE(channel.isClosed());

    Channel<int> open;
    EXPECT_EQ(open.tryReceive(), std::nullopt);
}

TEST(Channel, AnErrorEndComesAfterTheQueuedValues) {
    Channel<int> channel;
    channel.send(7);
    channel.close(std::make_exception_ptr(std::runtime_error("failed")));
    channel.close(); // only the first end counts
    EXPECT_EQ(channel.receive(), 7);
    EXPECT_THROW(channel.receive(), std::runtime_error);
}

TEST(Channel, AWaitingReaderWakesForValuesEndAndCancellation) {
    Channel<int> channel;
    std::vector<int> received;
    std::thread reader([&] {
        while (auto value = channel.receive())
            received.push_back(*value);
    });
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            channel.send(i);
        channel.close();
    });
    producer.join();
    reader.join();
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(received[static_cast<std::size_t>(i)], i);

    Channel<int> idle;
    CancellationToken token;
    std::thread waiter([&] { EXPECT_THROW(idle.receive(token), CancellationError); });
    token.cancel();
    waiter.join();
    EXPECT_THROW(idle.receive(token), CancellationError); // already cancelled: no wait
}

} // namespace
} // namespace platform::dispatch
