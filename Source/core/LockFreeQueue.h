#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// Bounded FIFO of float samples shared by one pushing and one popping thread.
// Never blocks and never allocates after construction: a push into a full
// queue drops its value, a pop from an empty queue fails.
//
// Each cell of the ring has its value and two turns: the lap (position divided
// by the capacity) whose push may fill it next, and the lap whose pop may empty
// it next. A cell is never more than one lap from the position that looks at
// it, so a turn holds the lap modulo 256; the first pop turn is lap -1 (all
// ones). Values and turns lie in three arrays, so that every cache line has a
// single writing thread: the pusher writes values and pop turns, the popper
// push turns.
class LockFreeQueue
{
public:
    // Capacity is the smallest power of two at or above requestedSize (at least 1).
    explicit LockFreeQueue (uint64_t requestedSize);
    ~LockFreeQueue();

    LockFreeQueue (const LockFreeQueue&) = delete;
    LockFreeQueue& operator= (const LockFreeQueue&) = delete;

    bool push (float value);
    bool pop (float& value);

    // Block-wise forms, one position update per call. push stores as many of
    // the count values as fit, in order, and drops the rest; pop takes as many
    // as are ready, up to count, into destination; drop pops up to count
    // values without reading them. Each returns how many it moved.
    size_t push (const float* values, size_t count);
    size_t pop (float* destination, size_t count);
    size_t drop (size_t count);

    // Pushes that have claimed a position, published or not (a pop right after
    // may still miss the newest values).
    uint64_t size() const;

    // True when the next count values are published, so that a pop of count
    // takes them all (with one pushing thread, which publishes in order).
    bool holds (uint64_t count) const;

    // Empties the queue. No other thread may push, pop or read the size meanwhile.
    void reset();

    uint64_t getCapacity() const noexcept { return capacity; }

private:
    using Turn = std::atomic<uint8_t>;

    // Keeps the pushing and the popping thread's writes off each other's cache lines.
    static constexpr size_t cacheLine = 128;

    uint8_t lapOf (uint64_t position) const noexcept { return (uint8_t) (position >> lapShift); }
    template <typename Step>
    size_t forEachRun (uint64_t first, size_t count, Step&& step);
    size_t claim (std::atomic<uint64_t>& position, const Turn* turns, size_t count, uint64_t& first);
    size_t popInto (float* destination, size_t count);

    // Read-only after construction; shared by both threads.
    alignas (cacheLine) uint64_t mask;
    uint64_t capacity;
    unsigned lapShift;
    std::unique_ptr<float[]> cellValues;
    std::unique_ptr<Turn[]> pushTurns;
    std::unique_ptr<Turn[]> popTurns;

    alignas (cacheLine) std::atomic<uint64_t> pushPosition { 0 };
    alignas (cacheLine) std::atomic<uint64_t> popPosition { 0 };
};
