// What an instance costs while nothing plays, and which threads the model
// library keeps busy. CPU time of threads, not wall time: a loaded machine
// slows these tests down but does not change what they measure.
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include "PluginProcessor.h"
#include "WakeEvent.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"
#include "fixtures/ThreadCpu.h"
#include "fixtures/MessagePump.h"

using Access = HalvoraProcessorTestAccess;

namespace halvora::test
{
namespace
{
using Clock = std::chrono::steady_clock;

struct ThreadUse
{
    double busiestOther = 0.0; // CPU seconds of the busiest thread but the caller
    std::string busiestName;
    double allOthers = 0.0; // of all threads but the caller
    double allButBusiest = 0.0; // of all threads but the caller and the busiest
    int newThreads = 0; // alive at the end, not at the start
};

// CPU the threads other than the calling one used while work ran.
ThreadUse measureOtherThreads (const std::function<void()>& work)
{
    const auto self = (pid_t) gettid();
    const auto before = cpuOfEveryThread();
    work();
    const auto after = cpuOfEveryThread();

    ThreadUse use;
    for (const auto& [tid, thread] : after)
    {
        if (tid == self)
            continue;
        const auto start = before.find (tid);
        if (start == before.end())
            ++use.newThreads;
        const auto used = thread.seconds - (start == before.end() ? 0.0 : start->second.seconds);
        if (used > use.busiestOther)
        {
            use.busiestOther = used;
            use.busiestName = thread.name;
        }
        use.allOthers += used;
    }
    use.allButBusiest = use.allOthers - use.busiestOther;
    return use;
}

void idleFor (std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for (duration);
}

// Blocks handed over no faster than real time, as a playing host does.
void playPaced (HalvoraAudioProcessor& p, double rate, int blockSize, std::chrono::milliseconds duration)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    const auto period = std::chrono::duration<double> ((double) blockSize / rate);
    const auto start = Clock::now();
    for (int b = 0; Clock::now() - start < duration; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < blockSize; ++s)
                buffer.setSample (c, s, 0.25f * std::sin (0.01f * (float) (b * blockSize + s) + (float) c));
        p.processBlock (buffer, midi);
        std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (period * (b + 1)));
    }
}

bool loadModel (HalvoraAudioProcessor& p, const std::string& fileName)
{
    p.startUpdateEngineJob (halvora::test::modelsFolderPath (fileName));
    return Access::waitForLoads (p) && p.isModelPlayable();
}
} // namespace

TEST (WakeEvent, SignalsAreKeptCountedOnceAndWakeASleeper)
{
    WakeEvent event;
    EXPECT_FALSE (event.waitFor (std::chrono::milliseconds (5))) << "no signal: the wait times out";

    event.signal();
    event.signal();
    EXPECT_TRUE (event.waitFor (std::chrono::milliseconds (0))) << "a signal given before the wait is kept";
    EXPECT_FALSE (event.waitFor (std::chrono::milliseconds (5))) << "two signals count as one";

    // A sleeper wakes on a signal from another thread, long before its time limit.
    for (int round = 0; round < 20; ++round)
    {
        std::thread signaller ([&event] {
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
            event.signal();
        });
        const auto start = Clock::now();
        const auto woken = event.waitFor (std::chrono::seconds (10));
        const auto waited = Clock::now() - start;
        signaller.join();
        ASSERT_TRUE (woken) << "round " << round;
        ASSERT_LT (waited, std::chrono::seconds (5)) << "round " << round;
    }
}

TEST (IdleInstance, InferenceThreadSleepsWhileNoAudioArrives)
{
    halvora::test::writeDilatedConvolutionModel (halvora::test::modelsFolderPath ("idle-conv.pt"));

    struct Case
    {
        const char* name;
        bool withModel;
        bool playedBefore;
    };
    const Case cases[] {
        { "prepared, no model", false, false },
        { "prepared with a model, no audio yet", true, false },
        { "a model after audio stopped", true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HalvoraAudioProcessor p;
        p.getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};
        p.prepareToPlay (48000.0, 512);
        if (c.withModel)
        {
            ASSERT_TRUE (loadModel (p, "idle-conv.pt"));
        }
        if (c.playedBefore)
            playPaced (p, 48000.0, 512, std::chrono::milliseconds (300));
        idleFor (std::chrono::milliseconds (100)); // loading and warm-up threads end

        const auto use = measureOtherThreads ([] { idleFor (std::chrono::milliseconds (1000)); });
        std::cout << c.name << ": " << use.allOthers * 1000.0 << " ms of CPU in 1 s\n";
        // Polling every tenth of a block cost 25 to 45 ms a second; sleeping,
        // about 1 ms (a few under the thread sanitizer on a loaded machine).
        EXPECT_LT (use.allOthers, 0.015) << "busiest thread " << use.busiestName << " " << use.busiestOther << " s";
    }
}

TEST (IdleInstance, ModelLibraryKeepsNoSpinningWorker)
{
    halvora::test::writeDilatedConvolutionModel (halvora::test::modelsFolderPath ("spin-conv.pt"), 32);
    HalvoraAudioProcessor p;
    p.getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};
    p.prepareToPlay (48000.0, 512);

    const auto loading = measureOtherThreads ([&p] { ASSERT_TRUE (loadModel (p, "spin-conv.pt")); });
    EXPECT_EQ (loading.newThreads, 0) << "the load and warm-up leave no thread behind";

    // The library's default team (one thread per core) spins between calls at
    // close to a whole core each. With one thread per call no team is made:
    // the inference thread alone does the model's work, the others rest.
    const auto playing = measureOtherThreads ([&p] { playPaced (p, 48000.0, 512, std::chrono::milliseconds (1000)); });
    EXPECT_EQ (playing.newThreads, 0);
    EXPECT_LT (playing.allButBusiest, 0.1) << "of 1 s; the busiest (" << playing.busiestName << ") used "
                                           << playing.busiestOther << " s";
}

TEST (IdleInstance, HostValuesStillReachTheTreeWhenTheFlushSkipsIdleTicks)
{
    HalvoraAudioProcessor p;
    auto& parameters = p.getParameterManager();
    auto* wet = parameters.getParameter ("wet_gain");
    ASSERT_NE (wet, nullptr);
    const auto treeValue = [&parameters] {
        const juce::ScopedLock sl (parameters.hiddenParameterLock);
        return (float) parameters.state.getChildWithProperty ("id", "wet_gain").getProperty ("value");
    };

    // Changes from another thread (as a host's automation), each after idle ticks.
    for (const auto value : { 0.25f, 0.75f, 0.5f, 0.1f })
    {
        SCOPED_TRACE (value);
        halvora::test::pumpFor (150);
        std::thread automation ([wet, value] { wet->setValueNotifyingHost (wet->convertTo0to1 (value)); });
        automation.join();
        EXPECT_TRUE (halvora::test::pumpUntil ([&] { return std::abs (treeValue() - value) < 1e-6f; }, 5000))
            << treeValue();
    }
}
} // namespace halvora::test
