// Inside processBlock nothing allocates and no mutex is taken, in every state
// the block can meet. This program interposes the allocation and mutex
// functions; a thread-local flag arms the counting around processBlock only.
#include <atomic>
#include <cstdlib>
#include <new>
#include <pthread.h>

#include <gtest/gtest.h>

#include "PluginProcessor.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"

namespace
{
// Each thread has its own copy, false by default, so allocations and locks on the processor's
// background threads during an armed block are not counted; only the thread that set the flag is
// watched.
thread_local bool armed = false;
std::atomic<int> allocations { 0 };
std::atomic<int> mutexLocks { 0 };

// This runs inside malloc itself, so it must not allocate or lock: an allocation here would call
// back into it without end. An atomic add does neither.
inline void noteAllocation()
{
    if (armed)
        allocations.fetch_add (1);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer owns malloc; it reports every allocation to a hook.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, size_t),
                                                          void (*) (const volatile void*));
namespace
{
void mallocHook (const volatile void*, size_t) { noteAllocation(); }
void freeHook (const volatile void*) {}
// The initializer is there for its side effect: it registers the hooks during static
// initialization, before main runs the tests.
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (mallocHook, freeHook);
} // namespace
// With this false mutexLocks stays at 0, so the checks for 0 locks hold trivially in this build
// and only the allocation checks can fail.
constexpr bool mutexesCounted = false;
#else
// Under the address sanitizer the real lock cannot be reached this way, so
// only the plain build counts mutex locks.
constexpr bool mutexesCounted = true;
// The assembler label ties this declaration to glibc's internal name, so the replacements below
// can reach the real lock without calling themselves.
extern "C" int realMutexLock (pthread_mutex_t*) __asm__("__pthread_mutex_lock");
extern "C" int realMutexTrylock (pthread_mutex_t*) __asm__("__pthread_mutex_trylock");
// The reference is bound to one symbol version, the base version of glibc on x86-64; a target
// whose glibc lacks that version will not link.
__asm__(".symver __pthread_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver __pthread_mutex_trylock,__pthread_mutex_trylock@GLIBC_2.2.5");

// A definition in the executable takes precedence over the shared library's, so std::mutex::lock
// ends up here too. The attempt is counted before the real call, whether or not the lock is
// contended.
extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    if (armed)
        mutexLocks.fetch_add (1);
    return realMutexLock (m);
}

// A failed attempt counts as well, because the counter goes up before the result is known.
extern "C" int pthread_mutex_trylock (pthread_mutex_t* m)
{
    if (armed)
        mutexLocks.fetch_add (1);
    return realMutexTrylock (m);
}

// These are glibc's own entry points to the same heap. Forwarding to them avoids recursion, and
// since free is not replaced, blocks handed out below can be released by the library's usual free.
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);
extern "C" void __libc_free (void*);

extern "C" void* malloc (size_t size)
{
    noteAllocation();
    return __libc_malloc (size);
}
extern "C" void* calloc (size_t n, size_t size)
{
    noteAllocation();
    return __libc_calloc (n, size);
}
// Counted even when the block shrinks or grows in place, so a resize that happens to be cheap
// still fails the test.
extern "C" void* realloc (void* p, size_t size)
{
    noteAllocation();
    return __libc_realloc (p, size);
}
extern "C" void* memalign (size_t alignment, size_t size)
{
    noteAllocation();
    return __libc_memalign (alignment, size);
}
extern "C" void* aligned_alloc (size_t alignment, size_t size)
{
    noteAllocation();
    return __libc_memalign (alignment, size);
}
extern "C" int posix_memalign (void** out, size_t alignment, size_t size)
{
    noteAllocation();
    *out = __libc_memalign (alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}

// Goes straight to __libc_malloc instead of the malloc above, so one new counts once. A size of 0
// becomes 1, as new must return a non-null pointer for it.
void* operator new (size_t size)
{
    noteAllocation();
    if (auto* p = __libc_malloc (size > 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t size) { return operator new (size); }
void* operator new (size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc (size > 0 ? size : 1);
}
void* operator new[] (size_t size, const std::nothrow_t& tag) noexcept { return operator new (size, tag); }
// The counterpart of the operators above, which take their memory from __libc_malloc. Releasing
// memory is not counted.
void operator delete (void* p) noexcept { __libc_free (p); }
void operator delete[] (void* p) noexcept { __libc_free (p); }
void operator delete (void* p, size_t) noexcept { __libc_free (p); }
void operator delete[] (void* p, size_t) noexcept { __libc_free (p); }
#endif

using namespace halvora::test;
using Access = HalvoraProcessorTestAccess;

namespace
{
juce::MidiBuffer noMidi;

struct Counts
{
    int allocations, mutexLocks;
};

// The counters are zeroed before arming and the flag is cleared before they are read, so the
// result covers processBlock alone and not the caller's buffers, strings or test messages.
Counts armedProcess (HalvoraAudioProcessor& p, juce::AudioBuffer<float>& buffer)
{
    allocations.store (0);
    mutexLocks.store (0);
    armed = true;
    p.processBlock (buffer, noMidi);
    armed = false;
    return { allocations.load(), mutexLocks.load() };
}

void setMono (HalvoraAudioProcessor& p)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::mono());
    p.setBusesLayout (layout);
}
} // namespace

// The control for the tests below: without it, a count of 0 could just as well mean that the
// replacements never took effect.
TEST (Realtime, InterpositionSeesAllocationsAndLocks)
{
    std::mutex m;
    armed = true;
    allocations.store (0);
    mutexLocks.store (0);
    auto* v = new std::vector<float> (100);
    m.lock();
    m.unlock();
    armed = false;
    delete v;
    EXPECT_GE (allocations.load(), 1);
    if (mutexesCounted)
    {
        EXPECT_GE (mutexLocks.load(), 1);
    }
}

TEST (Realtime, ProcessBlockNeitherAllocatesNorLocksInAnyState)
{
    struct State
    {
        const char* name;
        int channels;
        int samples;
        std::function<void (HalvoraAudioProcessor&)> before;
    };

    // Puts n samples of 0.1 on each output queue, standing in for the model's results, so a state
    // can choose how much wet signal a block finds.
    auto pushWet = [] (HalvoraAudioProcessor& p, int n) {
        for (auto& q : Access::outputQueues (p))
            for (int s = 0; s < n; ++s)
                q->push (0.1f);
    };

    // The wet count sets the case: 512 covers a whole block, while 100 leaves 412 samples of it
    // without wet signal. "fading out" also clears fadedOut by hand, because no block has played
    // yet that could have faded the processor in.
    const std::vector<State> states {
        { "faded out", 2, 512, [] (auto&) {} },
        { "model busy", 2, 512, [] (auto& p) { p.requestFadeIn(); p.setModelBusy (true); } },
        { "processed", 2, 512, [pushWet] (auto& p) { p.requestFadeIn(); pushWet (p, 512); } },
        { "short output", 2, 512, [pushWet] (auto& p) { p.requestFadeIn(); pushWet (p, 100); } },
        { "mono", 1, 512, [pushWet] (auto& p) { setMono (p); p.requestFadeIn(); pushWet (p, 512); } },
        { "0 samples", 2, 0, [] (auto& p) { p.requestFadeIn(); } },
        { "3 channels", 3, 512, [] (auto& p) { p.requestFadeIn(); } },
        { "fading out", 2, 512, [pushWet] (auto& p) { p.requestFadeOut(); Access::fadedOut (p) = false; pushWet (p, 512); } },
        { "no playable model", 2, 512, [pushWet] (auto& p) { p.setModelPlayable (false); p.requestFadeIn(); pushWet (p, 512); } },
        { "offline", 2, 512, [pushWet] (auto& p) { p.setNonRealtime (true); p.requestFadeIn(); pushWet (p, 512); } },
    };

    // A new processor for each state, so no flag, fade or queue content carries over to the next.
    for (const auto& state : states)
    {
        SCOPED_TRACE (state.name);
        HalvoraAudioProcessor p;
        p.prepareToPlay (48000.0, 512);
        // Interrupts the background jobs and waits up to 5 s for them, so that the queues hold
        // only what pushWet puts there.
        Access::backgroundProcessPool (p).removeAllJobs (true, 5000);
        // Set before the state's own step, so that "no playable model" can turn it off again.
        p.setModelPlayable (true);
        state.before (p);

        // The buffer is first made with at least one sample, then resized with reallocation
        // avoided, so the 0-sample case still has storage behind its channels.
        juce::AudioBuffer<float> buffer (state.channels, std::max (1, state.samples));
        buffer.setSize (state.channels, state.samples, false, false, true);
        buffer.clear();
        // Twice: the first block takes the parameters, the second runs steadily.
        for (int round = 0; round < 2; ++round)
        {
            pushWet (p, 0);
            const auto counts = armedProcess (p, buffer);
            EXPECT_EQ (counts.allocations, 0) << "round " << round;
            EXPECT_EQ (counts.mutexLocks, 0) << "round " << round;
            // These states are refilled with one block's worth for the second round; the others
            // run it on whatever the first left. The match is by name, so renaming a state in the
            // table means renaming it here.
            if (std::string (state.name) == "processed" || std::string (state.name) == "mono"
                || std::string (state.name) == "offline")
                pushWet (p, 512);
        }
    }
}

// Here the real inference runs beside the audio calls, where the test above stops the background
// jobs and feeds the queues itself.
TEST (Realtime, ProcessBlockWithALiveModelNeitherAllocatesNorLocks)
{
    HalvoraAudioProcessor p;
    p.getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};
    writeIdentityModel (modelsFolderPath ("rt.pt"));
    p.prepareToPlay (48000.0, 512);
    p.startUpdateEngineJob (modelsFolderPath ("rt.pt"));
    ASSERT_TRUE (Access::waitForLoads (p));

    juce::AudioBuffer<float> buffer (2, 512);
    // 30 blocks of 512 are 15360 samples, 0.32 s at 48 kHz. The input is written anew each time
    // because processBlock leaves its output in the same buffer.
    for (int b = 0; b < 30; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < 512; ++s)
                buffer.setSample (c, s, 0.25f);
        const auto counts = armedProcess (p, buffer);
        ASSERT_EQ (counts.allocations, 0) << "block " << b;
        ASSERT_EQ (counts.mutexLocks, 0) << "block " << b;
    }
}
