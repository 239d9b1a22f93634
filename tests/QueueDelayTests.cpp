#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "FractionalDelayLine.h"
#include "LockFreeQueue.h"

// A queue owns its cells; a copy would free them twice.
static_assert (! std::is_copy_constructible_v<LockFreeQueue>);
static_assert (! std::is_copy_assignable_v<LockFreeQueue>);

namespace
{
// Pushes values start, start + 1, ... until the queue refuses one; returns the count.
uint64_t fill (LockFreeQueue& q, float start)
{
    uint64_t n = 0;
    while (q.push (start + (float) n))
        ++n;
    return n;
}
} // namespace

TEST (LockFreeQueue, CapacityIsNextPowerOfTwo)
{
    const std::pair<uint64_t, uint64_t> cases[] = {
        { 0, 1 },
        { 1, 1 },
        { 2, 2 },
        { 3, 4 },
        { 4, 4 },
        { 5, 8 },
        { 7, 8 },
        { 8, 8 },
        { 9, 16 },
        { 1000, 1024 },
        { 1024, 1024 },
        { 1025, 2048 },
        { 65536, 65536 },
        { 96000, 131072 },
        { 131072, 131072 },
    };

    for (const auto& [requested, capacity] : cases)
    {
        SCOPED_TRACE (requested);
        LockFreeQueue q (requested);
        EXPECT_EQ (q.getCapacity(), capacity);
        EXPECT_EQ (q.size(), 0u);

        // Exactly capacity values fit; the one after is refused and lost.
        EXPECT_EQ (fill (q, 0.0f), capacity);
        EXPECT_EQ (q.size(), capacity);
        float v = -1.0f;
        ASSERT_TRUE (q.pop (v));
        EXPECT_EQ (v, 0.0f);
        EXPECT_TRUE (q.push (12345.0f));
        EXPECT_FALSE (q.push (54321.0f));
        EXPECT_EQ (q.size(), capacity);

        for (uint64_t i = 1; i < capacity; ++i)
        {
            ASSERT_TRUE (q.pop (v));
            ASSERT_EQ (v, (float) i);
        }
        ASSERT_TRUE (q.pop (v));
        EXPECT_EQ (v, 12345.0f);
        EXPECT_FALSE (q.pop (v));
        EXPECT_EQ (q.size(), 0u);
    }
}

TEST (LockFreeQueue, NewQueueIsEmpty)
{
    LockFreeQueue q (96000);
    float v = 7.0f;
    EXPECT_EQ (q.size(), 0u);
    EXPECT_FALSE (q.pop (v));
    EXPECT_EQ (v, 7.0f);
}

TEST (LockFreeQueue, FifoAcrossTheWrap)
{
    LockFreeQueue q (96000);
    const uint64_t capacity = 131072;

    // A full lap, then the next push lands in cell 0 again and comes out next.
    ASSERT_EQ (fill (q, 0.0f), capacity);
    float v = 0.0f;
    for (uint64_t i = 0; i < capacity; ++i)
    {
        ASSERT_TRUE (q.pop (v));
        ASSERT_EQ (v, (float) i);
    }
    EXPECT_EQ (q.size(), 0u);
    ASSERT_TRUE (q.push (-3.5f));
    ASSERT_TRUE (q.pop (v));
    EXPECT_EQ (v, -3.5f);

    // Uneven pushes and pops keep the order and size n - m over many laps.
    LockFreeQueue small (8);
    uint64_t pushed = 0, popped = 0;
    for (int round = 0; round < 200; ++round)
    {
        const int pushes = 1 + round % 7;
        const int pops = 1 + (round * 3) % 5;
        for (int i = 0; i < pushes; ++i)
            if (small.push ((float) pushed))
                ++pushed;
        ASSERT_EQ (small.size(), pushed - popped);
        for (int i = 0; i < pops && popped < pushed; ++i)
        {
            ASSERT_TRUE (small.pop (v));
            ASSERT_EQ (v, (float) popped);
            ++popped;
        }
        ASSERT_EQ (small.size(), pushed - popped);
    }
    EXPECT_GT (pushed, 8u * 20u);
}

TEST (LockFreeQueue, ResetEmptiesWhateverItHeld)
{
    for (uint64_t held : { 0u, 1u, 5u, 8u })
    {
        SCOPED_TRACE (held);
        LockFreeQueue q (8);
        float v = 0.0f;
        // Move the positions away from 0 first, across a wrap.
        for (int i = 0; i < 13; ++i)
        {
            ASSERT_TRUE (q.push ((float) i));
            ASSERT_TRUE (q.pop (v));
        }
        for (uint64_t i = 0; i < held; ++i)
            ASSERT_TRUE (q.push (100.0f + (float) i));

        q.reset();
        EXPECT_EQ (q.size(), 0u);
        EXPECT_FALSE (q.pop (v));
        ASSERT_EQ (fill (q, 0.0f), 8u);
        for (int i = 0; i < 8; ++i)
        {
            ASSERT_TRUE (q.pop (v));
            EXPECT_EQ (v, (float) i);
        }
        EXPECT_FALSE (q.pop (v));
    }
}

namespace halvora::test
{
// Block-wise push, pop and drop, with single pushes and pops around them: from a
// start position (which puts the wrap inside a block) and a fill level.
TEST (LockFreeQueue, BlockOperations)
{
    struct Case
    {
        const char* what;
        uint64_t capacity, start, held, pushCount, pushed, popCount, popped;
    };
    const Case cases[] = {
        { "pop from an empty ring", 8, 0, 0, 0, 0, 4, 0 },
        { "whole ring in one block", 8, 0, 0, 8, 8, 8, 8 },
        { "push into a nearly full ring stores what fits", 8, 0, 5, 6, 3, 8, 8 },
        { "full ring takes nothing", 8, 3, 8, 4, 0, 2, 2 },
        { "pop takes what is there", 8, 0, 2, 3, 3, 9, 5 },
        { "wrap inside the push", 8, 6, 0, 5, 5, 5, 5 },
        { "wrap inside the pop", 8, 5, 2, 3, 3, 5, 5 },
        { "blocks of nothing", 8, 2, 1, 0, 0, 0, 0 },
        { "block larger than the ring", 8, 0, 0, 20, 8, 20, 8 },
        { "program capacity across the wrap", 131072, 131000, 0, 512, 512, 512, 512 },
        { "one-value ring", 1, 3, 0, 2, 1, 2, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LockFreeQueue q (c.capacity);
        float v = 0.0f;
        for (uint64_t i = 0; i < c.start; ++i)
        {
            ASSERT_TRUE (q.push (-1.0f));
            ASSERT_TRUE (q.pop (v));
        }

        std::vector<float> expectedOrder;
        for (uint64_t i = 0; i < c.held; ++i)
        {
            ASSERT_TRUE (q.push (100.0f + (float) i));
            expectedOrder.push_back (100.0f + (float) i);
        }

        std::vector<float> block (c.pushCount);
        for (size_t j = 0; j < block.size(); ++j)
            block[j] = 1000.0f + (float) j;
        EXPECT_EQ (q.push (block.data(), block.size()), c.pushed);
        expectedOrder.insert (expectedOrder.end(), block.begin(), block.begin() + (int64_t) c.pushed);

        const auto total = c.held + c.pushed;
        EXPECT_EQ (q.size(), total);
        EXPECT_TRUE (q.holds (total));
        EXPECT_FALSE (q.holds (total + 1));
        EXPECT_TRUE (q.holds (0));

        std::vector<float> out (c.popCount + 1, -7.0f);
        ASSERT_EQ (q.pop (out.data(), c.popCount), c.popped);
        for (size_t j = 0; j < c.popped; ++j)
            ASSERT_EQ (out[j], expectedOrder[j]) << j;
        EXPECT_EQ (out[c.popped], -7.0f) << "wrote past what it popped";
        EXPECT_EQ (q.size(), total - c.popped);

        // The rest goes unread; afterwards the ring works as new, value by value.
        EXPECT_EQ (q.drop (1u << 20), total - c.popped);
        EXPECT_EQ (q.size(), 0u);
        EXPECT_FALSE (q.pop (v));
        EXPECT_EQ (q.drop (1), 0u);
        ASSERT_EQ (fill (q, 0.0f), c.capacity);
        ASSERT_TRUE (q.pop (v));
        EXPECT_EQ (v, 0.0f);
    }
}

// The audio and inference threads' pattern: blocks of changing sizes on a small ring
// that runs full and empty, the popper asking holds() first. Every value arrives
// once and in order, a pop after holds(k) takes all k, and under the thread
// sanitizer the values cross without a race.
TEST (LockFreeQueue, ConcurrentBlocksKeepTheSequence)
{
    constexpr uint64_t count = 300000;
    LockFreeQueue q (64);

    std::thread pusher ([&q] {
        std::vector<float> block (97);
        uint64_t sent = 0;
        for (uint64_t round = 0; sent < count; ++round)
        {
            const auto size = std::min<uint64_t> (1 + (round * 7) % block.size(), count - sent);
            for (uint64_t j = 0; j < size; ++j)
                block[j] = (float) (sent + j);
            // Single pushes now and then, between the blocks.
            const auto stored = round % 5 == 0 ? (q.push (block[0]) ? 1u : 0u) : q.push (block.data(), size);
            sent += stored;
            if (stored == 0)
                std::this_thread::yield();
        }
    });

    std::vector<float> out (80);
    uint64_t expected = 0;
    bool shortPop = false, outOfOrder = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    for (uint64_t round = 0; expected < count && std::chrono::steady_clock::now() < deadline; ++round)
    {
        const auto want = std::min<uint64_t> (1 + (round * 5) % out.size(), count - expected);
        if (round % 11 == 0)
        {
            // Values taken unread still leave the sequence where it should be.
            expected += q.drop (1);
            continue;
        }
        if (! q.holds (want))
        {
            std::this_thread::yield();
            continue;
        }
        const auto got = q.pop (out.data(), want);
        shortPop |= got != want;
        for (uint64_t j = 0; j < got; ++j)
            outOfOrder |= out[j] != (float) (expected + j);
        expected += got;
    }
    pusher.join();

    EXPECT_EQ (expected, count);
    EXPECT_FALSE (shortPop);
    EXPECT_FALSE (outOfOrder);
    EXPECT_EQ (q.size(), 0u);
}
} // namespace halvora::test

//==============================================================================
namespace
{
// Input of call t (0-based) is t + 1, so every stored sample is distinct and non-zero.
float ramp (int t) { return (float) (t + 1); }

// Runs n calls with a fixed delay and returns the outputs.
std::vector<float> run (FractionalDelayLine& line, float delay, int n)
{
    std::vector<float> out;
    out.reserve ((size_t) n);
    for (int t = 0; t < n; ++t)
        out.push_back (line.process (ramp (t), delay));
    return out;
}

// What call t returns for delay d: (1 - frac) x[t - k] + frac x[t - k - 1], x = 0 before the start.
float expected (int t, float delay)
{
    const auto k = (int) std::floor (delay);
    const auto frac = delay - (float) k;
    auto x = [] (int i) { return i >= 0 ? ramp (i) : 0.0f; };
    return (1.0f - frac) * x (t - k) + frac * x (t - k - 1);
}
} // namespace

TEST (FractionalDelayLine, DelayTable)
{
    const float delays[] = { 0.0f, 0.5f, 1.0f, 2.25f, 3.0f, 100.75f, 4095.0f };
    for (auto delay : delays)
    {
        SCOPED_TRACE (delay);
        FractionalDelayLine line;
        const auto out = run (line, delay, 5000);
        for (int t = 0; t < 5000; ++t)
            ASSERT_FLOAT_EQ (out[(size_t) t], expected (t, delay)) << "call " << t;
    }
}

TEST (FractionalDelayLine, EdgesOfTheRing)
{
    FractionalDelayLine line;
    EXPECT_EQ (line.getSize(), 96000);

    // Delay 95999 returns the oldest sample held, the input 95999 calls before.
    auto out = run (line, 95999.0f, 96000);
    EXPECT_EQ (out[95998], 0.0f);
    EXPECT_EQ (out[95999], ramp (0));
    // A whole turn later the ring goes on: the oldest sample is the input 95999 calls before.
    auto turned = line;
    EXPECT_EQ (turned.process (ramp (96000), 95999.0f), ramp (1));

    // Between 95999 and 96000 the older tap is the slot the current input just overwrote.
    const auto t = 96000;
    const auto result = line.process (ramp (t), 95999.5f);
    EXPECT_FLOAT_EQ (result, 0.5f * ramp (t - 95999) + 0.5f * ramp (t));
}

TEST (FractionalDelayLine, ClearStartsAfresh)
{
    FractionalDelayLine line;
    run (line, 0.0f, 1234);
    line.clear();
    // Nothing of the earlier input is left: it answers as a fresh line does, at any delay.
    {
        auto cleared = line;
        FractionalDelayLine fresh;
        for (const float delay : { 0.0f, 1.0f, 1233.5f, 95999.0f })
            EXPECT_EQ (run (cleared, delay, 1300), run (fresh, delay, 1300)) << delay;
    }

    // Delay 1: the first call after clear returns 0, then the previous input.
    EXPECT_EQ (line.process (9.0f, 1.0f), 0.0f);
    EXPECT_EQ (line.process (4.0f, 1.0f), 9.0f);

    line.clear();
    const int k = 37;
    const auto out = run (line, (float) k, 100);
    for (int i = 0; i < k; ++i)
        ASSERT_EQ (out[(size_t) i], 0.0f) << i;
    EXPECT_EQ (out[(size_t) k], ramp (0));

    line.prepare();
    {
        auto prepared = line;
        FractionalDelayLine fresh;
        EXPECT_EQ (run (prepared, 99.0f, 300), run (fresh, 99.0f, 300));
    }
    EXPECT_EQ (line.process (5.0f, 2.0f), 0.0f);
}

// Delays outside the ring are clamped into it: below 0 and NaN act as 0, 96000 and
// above as 95999. Run under the address sanitizer, a read outside the buffer fails.
TEST (FractionalDelayLine, OutOfRangeDelaysStayInsideTheRing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> cases[] = {
        { nan, 0.0f },
        { -nan, 0.0f },
        { -0.5f, 0.0f },
        { -1.0f, 0.0f },
        { -96001.0f, 0.0f },
        { -1.0e30f, 0.0f },
        { -inf, 0.0f },
        { 96000.0f, 95999.0f },
        { 96000.5f, 95999.0f },
        { 192000.0f, 95999.0f },
        { 1.0e30f, 95999.0f },
        { inf, 95999.0f },
    };

    for (const auto& [delay, clamped] : cases)
    {
        SCOPED_TRACE (delay);
        FractionalDelayLine line, reference;
        // Walk the write position through the whole ring so every wrap case is hit.
        for (int t = 0; t < 96000 + 17; ++t)
        {
            const auto got = line.process (ramp (t), delay);
            const auto want = reference.process (ramp (t), clamped);
            ASSERT_TRUE (std::isfinite (got)) << "call " << t;
            ASSERT_EQ (got, want) << "call " << t;
        }
    }
}
