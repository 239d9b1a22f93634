#include "LockFreeQueue.h"

namespace
{
uint64_t roundUpMask (uint64_t requestedSize)
{
    // A size of 0 would give a mask of all ones; treat it as 1.
    uint64_t m = requestedSize > 0 ? requestedSize - 1 : 0;
    m |= m >> 1;
    m |= m >> 2;
    m |= m >> 4;
    m |= m >> 8;
    m |= m >> 16;
    m |= m >> 32;
    return m;
}
}

LockFreeQueue::LockFreeQueue (uint64_t requestedSize)
    : mask (roundUpMask (requestedSize)),
      cells (new Cell[mask + 1]),
      capacity (mask + 1)
{
    for (uint64_t i = 0; i < capacity; ++i)
    {
        cells[i].pushTurn.store (i, std::memory_order_relaxed);
        cells[i].popTurn.store (noTurn, std::memory_order_relaxed);
    }

    pushPosition.store (0, std::memory_order_release);
    popPosition.store (0, std::memory_order_release);
}

LockFreeQueue::~LockFreeQueue() = default;

bool LockFreeQueue::push (float value)
{
    auto pos = pushPosition.load (std::memory_order_acquire);

    for (;;)
    {
        auto& cell = cells[pos & mask];

        if (cell.pushTurn.load (std::memory_order_acquire) != pos)
            return false;

        if (pushPosition.compare_exchange_strong (pos, pos + 1,
                                                std::memory_order_acquire,
                                                std::memory_order_acquire))
        {
            cell.value = value;
            cell.popTurn.store (pos, std::memory_order_release);
            return true;
        }
    }
}

bool LockFreeQueue::pop (float& value)
{
    auto pos = popPosition.load (std::memory_order_acquire);

    for (;;)
    {
        auto& cell = cells[pos & mask];

        if (cell.popTurn.load (std::memory_order_acquire) != pos)
            return false;

        if (popPosition.compare_exchange_strong (pos, pos + 1,
                                               std::memory_order_acquire,
                                               std::memory_order_acquire))
        {
            value = cell.value;
            cell.pushTurn.store (pos + capacity, std::memory_order_release);
            return true;
        }
    }
}

uint64_t LockFreeQueue::size() const
{
    const auto popped = popPosition.load (std::memory_order_acquire);
    const auto pushed = pushPosition.load (std::memory_order_acquire);
    return pushed - popped;
}

void LockFreeQueue::reset()
{
    // Atomic stores, so a reader that misbehaves sees whole values rather than torn ones.
    for (uint64_t i = 0; i < capacity; ++i)
    {
        cells[i].pushTurn.store (i, std::memory_order_release);
        cells[i].popTurn.store (noTurn, std::memory_order_release);
    }

    pushPosition.store (0, std::memory_order_release);
    popPosition.store (0, std::memory_order_release);
}
