// What an idle instance of the built bundle costs the host's process: the
// plug-in's threads, timers and message thread, with the host's own message
// loop blocking as a host's does. Process CPU time, not wall time.
#include <ctime>

#include <gtest/gtest.h>

#include "fixtures/BundleTestSupport.h"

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

// Share of one core the process used while idle for ms.
double idleCoreShare (int ms)
{
    const auto before = processCpuSeconds();
    runHostMessageLoop (ms);
    return (processCpuSeconds() - before) / (ms / 1000.0);
}
} // namespace

TEST (BundleIdle, PreparedInstanceCostsNextToNothing)
{
    bundle_test::writeModel ("idle.pt", 0.5f, 16);

    struct Case
    {
        const char* name;
        const char* model;
    };
    for (const auto& c : { Case { "prepared, no model", nullptr }, Case { "prepared with a model, no audio", "idle.pt" } })
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        auto plugin = HostedPlugin::load (bundle_test::bundlePath(), 48000.0, 512, error);
        ASSERT_NE (plugin, nullptr) << error;
        plugin->prepare();
        if (c.model != nullptr)
            ASSERT_TRUE (plugin->selectModel (c.model, 30000, 2000, error)) << error;
        runHostMessageLoop (500);

        const auto share = idleCoreShare (3000);
        std::cout << c.name << ": " << share * 100.0 << " % of a core\n";
        RecordProperty (c.name, juce::String (share * 100.0, 3).toStdString());
        EXPECT_LT (share, 0.01);
    }
}
} // namespace halvora::test
