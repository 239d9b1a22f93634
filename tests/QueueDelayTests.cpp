#include <cmath>
#include <limits>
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
        { 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 4 }, { 4, 4 }, { 5, 8 }, { 7, 8 }, { 8, 8 }, { 9, 16 },
        { 1000, 1024 }, { 1024, 1024 }, { 1025, 2048 }, { 65536, 65536 }, { 96000, 131072 }, { 131072, 131072 },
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
        { nan, 0.0f }, { -nan, 0.0f }, { -0.5f, 0.0f }, { -1.0f, 0.0f }, { -96001.0f, 0.0f }, { -1.0e30f, 0.0f },
        { -inf, 0.0f }, { 96000.0f, 95999.0f }, { 96000.5f, 95999.0f }, { 192000.0f, 95999.0f },
        { 1.0e30f, 95999.0f }, { inf, 95999.0f },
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
