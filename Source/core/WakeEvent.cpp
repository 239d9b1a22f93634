#include "WakeEvent.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

void WakeEvent::signal() noexcept
{
    // Sequentially consistent on both sides: either the waiter sees the flag
    // before it sleeps, or this sees the sleeper and wakes it.
    if (signalled.exchange (1) == 0 && sleepers.load() > 0)
        syscall (SYS_futex, reinterpret_cast<uint32_t*> (&signalled), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool WakeEvent::waitFor (std::chrono::microseconds timeout) noexcept
{
    if (signalled.exchange (0) == 1)
        return true;
    if (timeout.count() <= 0)
        return false;

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds> (timeout);
    timespec relative {};
    relative.tv_sec = (time_t) seconds.count();
    relative.tv_nsec = (long) std::chrono::duration_cast<std::chrono::nanoseconds> (timeout - seconds).count();

    sleepers.fetch_add (1);
    // Sleeps only while the flag is still clear; a signal, a time-out or an
    // interruption ends it, and the flag tells which.
    syscall (SYS_futex, reinterpret_cast<uint32_t*> (&signalled), FUTEX_WAIT_PRIVATE, 0u, &relative, nullptr, 0);
    sleepers.fetch_sub (1);
    return signalled.exchange (0) == 1;
}
