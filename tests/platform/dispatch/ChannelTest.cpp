/*
 * Exercises a channel that carries values from a producer to a reader, and the reader object that
 * wraps it. Values queued before a close are still delivered, then comes the end or the error,
 * while terminating discards what is left. Cancellation wakes a waiting receive. Both sides can
 * end the channel, and its termination handler must run once however that happens.
 */
#include "platform/dispatch/Channel.hpp"
#include "platform/dispatch/ChannelReader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
    // The end is a lasting state: asking again gives the same empty answer instead of waiting.
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_TRUE(channel.isClosed());

    // On an open, empty channel tryReceive returns nothing at once, so an empty result from it
    // does not by itself mean the end.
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
        // The loop stops at the empty optional that marks the end. A value of 0 does not stop it,
        // because the test is on the optional and not on the integer.
        while (auto value = channel.receive())
            received.push_back(*value);
    });
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            channel.send(i);
        // Without this close the reader would wait for more values and the join below would never
        // return.
        channel.close();
    });
    producer.join();
    reader.join();
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(received[static_cast<std::size_t>(i)], i);

    // Nothing is ever sent or closed here, so cancellation is the one thing that can end the wait.
    // The cancel may come before or during the receive, and both orders must throw.
    Channel<int> idle;
    CancellationToken token;
    std::thread waiter([&] { EXPECT_THROW(idle.receive(token), CancellationError); });
    token.cancel();
    waiter.join();
    EXPECT_THROW(idle.receive(token), CancellationError); // already cancelled: no wait
}

TEST(Channel, TheTerminationHandlerRunsOnceWhicheverSideEnds) {
    struct Case {
        const char* name;
        std::function<void(Channel<int>&)> end;
    };
    const std::vector<Case> cases{
        {"producer closes", [](Channel<int>& channel) { channel.close(); }},
        {"producer fails",
         [](Channel<int>& channel) { channel.close(std::make_exception_ptr(std::runtime_error("x"))); }},
        {"reader terminates", [](Channel<int>& channel) { channel.terminate(); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Channel<int> channel;
        int runs = 0;
        channel.onTermination([&] { ++runs; });
        channel.send(1);
        row.end(channel);
        // Two more endings follow the one under test, yet the handler's count must stay at 1.
        channel.close();
        channel.terminate();
        EXPECT_EQ(runs, 1);
        EXPECT_FALSE(channel.send(2));
        int late = 0;
        channel.onTermination([&] { ++late; }); // installed after the end: runs at once
        EXPECT_EQ(late, 1);
    }
    // A terminated channel drops what was queued, and its error.
    Channel<int> dropped;
    // Closing alone would deliver the 1 and then throw the error. Terminating afterwards removes
    // both, so the reader sees a plain end.
    dropped.send(1);
    dropped.close(std::make_exception_ptr(std::runtime_error("x")));
    dropped.terminate();
    EXPECT_EQ(dropped.receive(), std::nullopt);
}

TEST(ChannelReader, ACancelledReadOrADroppedReaderTerminatesTheChannel) {
    auto channel = std::make_shared<Channel<int>>();
    int terminations = 0;
    channel->onTermination([&] { ++terminations; });
    channel->send(1);
    channel->send(2);
    {
        ChannelReader<int> reader(channel);
        EXPECT_EQ(reader.next(), 1);
        CancellationToken token;
        token.cancel();
        // The value 2 is still queued at this point. The cancelled read terminates the channel and
        // discards it, which is why the later read without a token finds nothing either.
        EXPECT_EQ(reader.next(token), std::nullopt); // no error for the reader's own cancellation
        EXPECT_EQ(terminations, 1);
        EXPECT_EQ(reader.next(), std::nullopt);
    }

    auto unread = std::make_shared<Channel<int>>();
    auto owner = std::make_shared<int>(0);
    // A weak pointer watches the object without keeping it alive, so it expires when the reader,
    // which takes over the owner, lets go.
    std::weak_ptr<int> watched = owner;
    bool terminated = false;
    unread->onTermination([&] { terminated = true; });
    {
        const ChannelReader<int> dropped(unread, std::move(owner)); // never read
    }
    EXPECT_TRUE(terminated);
    // The channel itself is still held by the test, so the owner's release has to come from the
    // reader's destruction.
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(unread->send(3));
}

} // namespace
} // namespace platform::dispatch
