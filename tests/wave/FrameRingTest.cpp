// The lock-free frame queue of the PipeWire streams: order across the wrap, a full and an
// empty queue, a drop that keeps what came after it, and one producer and one consumer on
// two threads (which ThreadSanitizer also reads for races).
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "FrameRing.h"

namespace {

// Frames of two bytes that count up, so any frame lost, repeated or torn shows.
std::vector<std::uint16_t> Count(std::uint16_t From, std::size_t N) {
    std::vector<std::uint16_t> v(N);
    for (std::size_t i = 0; i < N; ++i) v[i] = std::uint16_t(From + i);
    return v;
}

TEST(FrameRing, KeepsOrderAcrossTheWrapAndRefusesWhatDoesNotFit) {
    TFrameRing ring(5, 2);
    std::vector<std::uint16_t> out(5);
    EXPECT_EQ(ring.Pop(out.data(), 5), 0u) << "an empty queue gives nothing";
    std::uint16_t next = 0, expect = 0;
    std::size_t queued = 0;
    bool filled = false;
    // Pushes of 3 and pops of 2 walk the positions round the end of the buffer many times,
    // and fill it: then a push takes only the room there is.
    for (int round = 0; round < 20; ++round) {
        auto in = Count(next, 3);
        const std::size_t pushed = ring.Push(in.data(), 3);
        EXPECT_EQ(pushed, std::min<std::size_t>(3, 5 - queued)) << "round " << round;
        next = std::uint16_t(next + pushed);
        queued += pushed;
        filled = filled || queued == 5;
        const std::size_t popped = ring.Pop(out.data(), 2);
        EXPECT_EQ(popped, std::min<std::size_t>(2, queued));
        queued -= popped;
        for (std::size_t i = 0; i < popped; ++i) EXPECT_EQ(out[i], expect++) << "round " << round;
        EXPECT_EQ(ring.Size(), queued);
    }
    EXPECT_TRUE(filled) << "the rounds never filled the queue";
}

TEST(FrameRing, ADropSkipsWhatWasQueuedBeforeItAndKeepsWhatCameAfter) {
    TFrameRing ring(8, 2);
    auto before = Count(0, 4);
    ring.Push(before.data(), 4);
    const std::uint64_t dropAt = ring.WritePosition();
    auto after = Count(100, 2);
    ring.Push(after.data(), 2);
    ring.SkipTo(dropAt);
    std::vector<std::uint16_t> out(8);
    ASSERT_EQ(ring.Pop(out.data(), 8), 2u);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 101);
    // A position already read is no step back.
    ring.SkipTo(0);
    EXPECT_EQ(ring.Size(), 0u);
}

TEST(FrameRing, OneProducerAndOneConsumerOnTwoThreadsLoseAndRepeatNothing) {
    TFrameRing ring(97, 2);  // a size no push or pop divides, so the wrap falls anywhere
    constexpr std::uint32_t total = 200000;
    std::thread producer([&] {
        std::uint32_t sent = 0;
        while (sent < total) {
            auto chunk = Count(std::uint16_t(sent), std::min<std::uint32_t>(13, total - sent));
            sent += std::uint32_t(ring.Push(chunk.data(), chunk.size()));
        }
    });
    std::uint32_t got = 0;
    std::vector<std::uint16_t> out(17);
    while (got < total) {
        const std::size_t n = ring.Pop(out.data(), out.size());
        for (std::size_t i = 0; i < n; ++i, ++got)
            if (out[i] != std::uint16_t(got)) {
                producer.join();
                FAIL() << "frame " << got << " is " << out[i];
            }
    }
    producer.join();
    EXPECT_EQ(ring.Size(), 0u);
}

}  // namespace
