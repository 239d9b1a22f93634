#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// Bounded FIFO of float samples shared by one pushing and one popping thread.
// Never blocks and never allocates after construction: a push into a full
// queue drops its value, a pop from an empty queue fails.
class LockFreeQueue
{
public:
    struct Cell
    {
        float value;
        std::atomic<uint64_t> pushTurn;
        std::atomic<uint64_t> popTurn;
    };

    // Capacity is the smallest power of two at or above requestedSize (at least 1).
    explicit LockFreeQueue (uint64_t requestedSize);
    ~LockFreeQueue();

    LockFreeQueue (const LockFreeQueue&) = delete;
    LockFreeQueue& operator= (const LockFreeQueue&) = delete;

    bool push (float value);
    bool pop (float& value);
    uint64_t size() const;

    // Empties the queue. No other thread may push, pop or read the size meanwhile.
    void reset();

    uint64_t getCapacity() const noexcept { return capacity; }

private:
    static constexpr uint64_t noTurn = ~uint64_t (0);

    uint64_t mask;
    std::unique_ptr<Cell[]> cells;
    uint64_t capacity;
    std::atomic<uint64_t> pushPosition { 0 };
    std::atomic<uint64_t> popPosition { 0 };
};
