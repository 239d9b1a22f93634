#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Wakes one waiting thread from any thread, the audio thread included: signal
// takes no lock, allocates nothing and makes a system call only when the
// waiter sleeps. A signal given while nobody waits is kept for the next wait;
// any number of them count as one.
class WakeEvent
{
public:
    void signal() noexcept;

    // Returns true when a signal came (or was pending), false after timeout.
    // For one waiting thread at a time.
    bool waitFor (std::chrono::microseconds timeout) noexcept;

private:
    std::atomic<uint32_t> signalled { 0 };
    std::atomic<int> sleepers { 0 };
};
