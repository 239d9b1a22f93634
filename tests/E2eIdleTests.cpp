// What an idle instance of the built bundle costs the host's process, with
// the host's own message loop blocking as a host's does. CPU time, not wall time.
#include <ctime>
#include <iostream>

#include <gtest/gtest.h>

#include "fixtures/BundleTestSupport.h"
#include "fixtures/ThreadCpu.h"

using halvora::tools::HostedPlugin;

namespace juce
{
// The framework's own step of its message loop; blocks until an event comes.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace halvora::test
{
namespace
{
double processCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

// The host's message loop, sleeping between events (the test's pump polls
// every millisecond, which would count as the plug-in's cost).
void runHostMessageLoop (int ms)
{
    struct Tick : juce::Timer
    {
        void timerCallback() override {}
    } tick;
    tick.startTimer (100);
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::dispatchNextMessageOnSystemQueue (false);
}

struct IdleShares
{
    double process = 0.0; // of one core, every thread
    double workers = 0.0; // the plug-in's job threads (its two pools)
    std::string busiest;
};

IdleShares measureIdle (int ms)
{
    const auto threadsBefore = cpuOfEveryThread();
    const auto before = processCpuSeconds();
    runHostMessageLoop (ms);
    const auto seconds = ms / 1000.0;
    IdleShares shares;
    shares.process = (processCpuSeconds() - before) / seconds;

    double busiest = 0.0;
    for (const auto& [tid, thread] : cpuOfEveryThread())
    {
        const auto start = threadsBefore.find (tid);
        const auto share = (thread.seconds - (start == threadsBefore.end() ? 0.0 : start->second.seconds)) / seconds;
        if (thread.name == "Pool")
            shares.workers += share;
        if (share > busiest)
        {
            busiest = share;
            shares.busiest = thread.name + " " + std::to_string (share * 100.0) + " %";
        }
    }
    return shares;
}
} // namespace

TEST (BundleIdle, PreparedInstanceCostsNextToNothing)
{
    halvora::test::writeDemoModel ("idle.pt", 0.5f, 16);

    struct Case
    {
        const char* name;
        const char* model;
    };
    for (const auto& c : { Case { "prepared, no model", nullptr }, Case { "prepared with a model, no audio", "idle.pt" } })
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        auto plugin = HostedPlugin::load (halvora::test::bundlePath(), 48000.0, 512, error);
        ASSERT_NE (plugin, nullptr) << error;
        plugin->prepare();
        if (c.model != nullptr)
        {
            ASSERT_TRUE (plugin->selectModel (c.model, 30000, 2000, error)) << error;
        }
        runHostMessageLoop (500);

        const auto shares = measureIdle (3000);
        std::cout << c.name << ": process " << shares.process * 100.0 << " % of a core, the plug-in's job threads "
                  << shares.workers * 100.0 << " %, busiest thread " << shares.busiest << "\n";
        // The rest of the process is the host's and the framework's plug-in
        // message thread, which polls every millisecond until a window opens.
        EXPECT_LT (shares.workers, 0.005);
    }
}
} // namespace halvora::test
