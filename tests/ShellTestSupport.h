#pragma once

#include <future>

#include <juce_core/juce_core.h>

// True when some thread holds the lock (tried from a fresh thread, since the
// lock is re-entrant for its holder).
inline bool isLockedByAnyThread (juce::CriticalSection& lock)
{
    return ! std::async (std::launch::async, [&lock] {
                 const bool got = lock.tryEnter();
                 if (got)
                     lock.exit();
                 return got;
             }).get();
}
