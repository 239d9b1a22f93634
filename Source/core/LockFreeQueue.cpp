/*
 * Passes floats through a power-of-two ring in which two growing positions pick the cells and a
 * pair of turn counters per cell says who may use them. A push claims a position by
 * compare-exchange, writes the value, then sets the cell's pop turn to its lap; a pop claims,
 * reads, then sets the push turn to the next lap. The single and bulk calls follow the same
 * protocol, so they can be mixed. Positions are never wrapped: the low bits give the cell and the
 * lap comes from the bits above.
 */
#include "LockFreeQueue.h"

#include <algorithm>
#include <cstring>

namespace
{
// Copies the highest set bit into every lower one. 5 gives 4, then 7, so a capacity of 8; 8 gives
// 7 and stays 8.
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

unsigned log2Of (uint64_t powerOfTwo)
{
    unsigned shift = 0;
    while ((uint64_t (1) << shift) < powerOfTwo)
        ++shift;
    return shift;
}

// Differs from lap 0, so a pop on a new queue finds nothing ready.
constexpr uint8_t lapBeforeFirst = 0xff;
} // namespace

// Capacity is computed from mask and lapShift from capacity, so the members must be declared in
// that order.
LockFreeQueue::LockFreeQueue (uint64_t requestedSize)
    : mask (roundUpMask (requestedSize)),
      capacity (mask + 1),
      lapShift (log2Of (capacity)),
      cellValues (new float[capacity]),
      pushTurns (new Turn[capacity]),
      popTurns (new Turn[capacity])
{
    for (uint64_t i = 0; i < capacity; ++i)
    {
        pushTurns[i].store (0, std::memory_order_relaxed);
        popTurns[i].store (lapBeforeFirst, std::memory_order_relaxed);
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
        const auto cell = pos & mask;

        // A turn still on the previous lap means the value stored there a lap ago has not been
        // read out yet.
        if (pushTurns[cell].load (std::memory_order_acquire) != lapOf (pos))
            return false;

        // On failure pos receives the current position, so the loop retries without another load.
        if (pushPosition.compare_exchange_strong (pos, pos + 1,
                                                  std::memory_order_acquire,
                                                  std::memory_order_acquire))
        {
            cellValues[cell] = value;
            // Must follow the write of the value: a reader that sees this turn with acquire also
            // sees the value.
            popTurns[cell].store (lapOf (pos), std::memory_order_release);
            return true;
        }
    }
}

bool LockFreeQueue::pop (float& value)
{
    auto pos = popPosition.load (std::memory_order_acquire);

    for (;;)
    {
        const auto cell = pos & mask;

        if (popTurns[cell].load (std::memory_order_acquire) != lapOf (pos))
            return false;

        if (popPosition.compare_exchange_strong (pos, pos + 1,
                                                 std::memory_order_acquire,
                                                 std::memory_order_acquire))
        {
            value = cellValues[cell];
            // Hands the cell to the push one lap later, so the value must be copied out first. The
            // cast wraps lap 255 to 0.
            pushTurns[cell].store ((uint8_t) (lapOf (pos) + 1), std::memory_order_release);
            return true;
        }
    }
}

// Calls step (cell, length, lap, offset) for the count positions from first on,
// in at most two runs of contiguous cells (before and after the wrap); offset
// counts from first. Stops when step accepts less than the whole run and
// returns how many positions were accepted.
template <typename Step>
size_t LockFreeQueue::forEachRun (uint64_t first, size_t count, Step&& step)
{
    size_t done = 0;
    while (done < count)
    {
        const auto position = first + done;
        const auto cell = position & mask;
        // With capacity 8, first 6 and count 5, the runs are cells 6 to 7 at offset 0, then cells
        // 0 to 2 at offset 2 on the next lap.
        const auto length = (size_t) std::min<uint64_t> (count - done, capacity - cell);
        const auto accepted = step (cell, length, lapOf (position), done);
        done += accepted;
        if (accepted < length)
            break;
    }
    return done;
}

// Claims the longest run, up to count, of consecutive positions whose cells are
// this side's to use (turn equal to the position's lap), with one compare-exchange.
size_t LockFreeQueue::claim (std::atomic<uint64_t>& position, const Turn* turns, size_t count, uint64_t& first)
{
    auto pos = position.load (std::memory_order_acquire);

    for (;;)
    {
        // Capped at capacity so that no cell is looked at twice in one scan.
        const auto ready = forEachRun (pos, (size_t) std::min<uint64_t> (count, capacity),
                                       [turns] (uint64_t cell, size_t length, uint8_t lap, size_t) {
            size_t k = 0;
            while (k < length && turns[cell + k].load (std::memory_order_acquire) == lap)
                ++k;
            return k;
        });

        if (ready == 0)
            return 0;

        // One exchange takes the whole run. If another caller moved the position, the scan starts
        // again from the new one, as a different number of cells may be ready there.
        if (position.compare_exchange_strong (pos, pos + ready,
                                              std::memory_order_acquire,
                                              std::memory_order_acquire))
        {
            first = pos;
            return ready;
        }
    }
}

// May take fewer than count and returns how many, always from the start of values. The copy step
// accepts whole runs, because a claimed position left unpublished would stop the readers there.
size_t LockFreeQueue::push (const float* values, size_t count)
{
    uint64_t first = 0;
    const auto claimed = claim (pushPosition, pushTurns.get(), count, first);

    return forEachRun (first, claimed, [this, values] (uint64_t cell, size_t length, uint8_t lap, size_t offset) {
        std::memcpy (cellValues.get() + cell, values + offset, length * sizeof (float));
        for (size_t k = 0; k < length; ++k)
            popTurns[cell + k].store (lap, std::memory_order_release);
        return length;
    });
}

// A null destination discards the values but still frees their cells, which is how drop() works.
size_t LockFreeQueue::popInto (float* destination, size_t count)
{
    uint64_t first = 0;
    const auto claimed = claim (popPosition, popTurns.get(), count, first);

    return forEachRun (first, claimed, [this, destination] (uint64_t cell, size_t length, uint8_t lap, size_t offset) {
        if (destination != nullptr)
            std::memcpy (destination + offset, cellValues.get() + cell, length * sizeof (float));
        const auto next = (uint8_t) (lap + 1);
        for (size_t k = 0; k < length; ++k)
            pushTurns[cell + k].store (next, std::memory_order_release);
        return length;
    });
}

size_t LockFreeQueue::pop (float* destination, size_t count)
{
    // Null is refused here so that a missing buffer does not silently discard samples.
    return destination == nullptr ? 0 : popInto (destination, count);
}

size_t LockFreeQueue::drop (size_t count)
{
    return popInto (nullptr, count);
}

uint64_t LockFreeQueue::size() const
{
    // Loaded before the push position: the other way round, pops between the two loads could make
    // the unsigned difference wrap. The result counts claimed positions, including those whose
    // value is still being written.
    const auto popped = popPosition.load (std::memory_order_acquire);
    const auto pushed = pushPosition.load (std::memory_order_acquire);
    return pushed - popped;
}

bool LockFreeQueue::holds (uint64_t count) const
{
    if (count == 0)
        return true;

    // The size test first keeps this off the cells while they are far from ready.
    const auto pos = popPosition.load (std::memory_order_acquire);
    if (count > capacity || pushPosition.load (std::memory_order_acquire) - pos < count)
        return false;

    // Positions move before values are stored, so the last cell's turn is checked too. From
    // position 6 with count 5 and capacity 8, that is position 10: cell 2, lap 1. A single
    // producer publishes in ascending order, so this turn then covers the earlier cells as well.
    const auto last = pos + count - 1;
    return popTurns[last & mask].load (std::memory_order_acquire) == lapOf (last);
}

// Restores the state the constructor sets up. Old values can stay, since no pop reaches a cell
// before a new push publishes it. No push or pop may run meanwhile, because turns and positions
// change one by one.
void LockFreeQueue::reset()
{
    // Atomic stores, so a reader that misbehaves sees whole values rather than torn ones.
    for (uint64_t i = 0; i < capacity; ++i)
    {
        pushTurns[i].store (0, std::memory_order_release);
        popTurns[i].store (lapBeforeFirst, std::memory_order_release);
    }

    pushPosition.store (0, std::memory_order_release);
    popPosition.store (0, std::memory_order_release);
}
