#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Constants.h"
#include "LockFreeQueue.h"
#include "PluginProcessor.h"
#include "fixtures/MessagePump.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/ShellTestSupport.h"

using namespace halvora::test;

// One pushing and one popping thread, with a small ring so it runs full and
// empty many times: every value arrives once, in order.
TEST (ConcurrencyShell, QueueOnePusherOnePopper)
{
    constexpr int count = 200000;
    LockFreeQueue q (64);
    std::atomic<bool> sizeOutOfRange { false };

    std::thread pusher ([&q] {
        for (int i = 0; i < count;)
            if (q.push ((float) i))
                ++i;
            else
                std::this_thread::yield();
    });

    int expected = 0;
    float v = 0.0f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (expected < count && std::chrono::steady_clock::now() < deadline)
    {
        if (q.size() > q.getCapacity())
            sizeOutOfRange = true;

        if (q.pop (v))
        {
            ASSERT_EQ (v, (float) expected);
            ++expected;
        }
    }
    pusher.join();

    EXPECT_EQ (expected, count);
    EXPECT_FALSE (sizeOutOfRange.load());
    EXPECT_EQ (q.size(), 0u);
}

namespace
{
const juce::Identifier idKey ("id");
const juce::Identifier valueKey ("value");

// Stands in for the model jobs: runs for a while (a model load ignores the exit
// request, the inference job honours it), then uses the processor's queue and
// queue lock one last time.
class StandInJob : public juce::ThreadPoolJob
{
public:
    StandInJob (HalvoraAudioProcessor& p, int runMilliseconds, bool honoursExit, std::atomic<int>& finishedCount)
        : juce::ThreadPoolJob ("StandInJob"), processor (p), runMs (runMilliseconds),
          honours (honoursExit), finished (finishedCount)
    {
    }

    JobStatus runJob() override
    {
        started = true;
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) runMs;
        while (juce::Time::getMillisecondCounter() < end && ! (honours && shouldExit()))
            juce::Thread::sleep (5);

        {
            const juce::SpinLock::ScopedLockType sl (*HalvoraProcessorTestAccess::queueLock (processor));
            float v = 0.0f;
            HalvoraProcessorTestAccess::inputQueues (processor)[0]->push (1.0f);
            HalvoraProcessorTestAccess::inputQueues (processor)[0]->pop (v);
        }
        finished.fetch_add (1);
        return jobHasFinished;
    }

    std::atomic<bool> started { false };

private:
    HalvoraAudioProcessor& processor;
    const int runMs;
    const bool honours;
    std::atomic<int>& finished;
};
} // namespace

// The framework's pool destructor gives up after 5 s and kills the thread; the
// processor must instead wait for a longer model load to end before it frees
// what the job uses.
TEST (ConcurrencyShell, DestructionWaitsForRunningJobs)
{
    std::atomic<int> finished { 0 };
    auto processor = std::make_unique<HalvoraAudioProcessor>();

    auto* load = new StandInJob (*processor, 5800, false, finished);
    auto* inference = new StandInJob (*processor, 60000, true, finished);
    HalvoraProcessorTestAccess::updateEnginePool (*processor).addJob (load, true);
    HalvoraProcessorTestAccess::backgroundProcessPool (*processor).addJob (inference, true);
    while (! load->started.load() || ! inference->started.load())
        juce::Thread::sleep (1);

    const auto start = juce::Time::getMillisecondCounter();
    processor.reset();
    const auto took = juce::Time::getMillisecondCounter() - start;

    EXPECT_EQ (finished.load(), 2);
    EXPECT_GE (took, 5000u);
    EXPECT_LT (took, 30000u);
}

// One thread toggles "is_model_loading" like the model-loading job, another moves
// host parameters, and the framework's timer on this (message) thread flushes the
// host values into their "PARAM" nodes. Every change of the tree must be serialised
// under the hidden-parameter lock; the thread sanitizer reports it otherwise.
TEST (ConcurrencyShell, HiddenParameterLockSerialisesTreeChanges)
{
    HalvoraAudioProcessor p;
    auto& manager = HalvoraProcessorTestAccess::parameters (p);

    // Counts flushes of host values into the tree and checks, once, that the flush
    // runs with the hidden-parameter lock held.
    struct FlushProbe : juce::ValueTree::Listener
    {
        explicit FlushProbe (ParameterManager& m) : manager (m) {}

        void valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier&) override
        {
            if (! node.hasType ("PARAM") || ! juce::MessageManager::getInstance()->isThisTheMessageThread())
                return;

            if (flushes.fetch_add (1) == 0)
                lockHeldDuringFlush = isLockedByAnyThread (manager.hiddenParameterLock);
        }

        ParameterManager& manager;
        std::atomic<int> flushes { 0 };
        std::atomic<bool> lockHeldDuringFlush { false };
    } probe (manager);

    {
        const juce::ScopedLock sl (manager.hiddenParameterLock);
        manager.state.addListener (&probe);
    }

    std::atomic<bool> stop { false };
    std::atomic<int> toggles { 0 }, hostChanges { 0 };

    std::thread loader ([&] {
        bool loading = false;
        while (! stop.load())
        {
            loading = ! loading;
            manager.setHiddenParameter (IS_MODEL_LOADING, loading);
            toggles.fetch_add (1);
        }
        manager.setHiddenParameter (IS_MODEL_LOADING, false);
    });

    std::thread host ([&] {
        auto& params = p.getParameters();
        juce::Random random (42);
        while (! stop.load())
        {
            params[random.nextInt (params.size())]->setValueNotifyingHost (random.nextFloat());
            hostChanges.fetch_add (1);
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    halvora::test::pumpFor (1500);

    stop = true;
    loader.join();
    host.join();

    // One more tick flushes the last host values.
    halvora::test::pumpFor (250);

    {
        const juce::ScopedLock sl (manager.hiddenParameterLock);
        manager.state.removeListener (&probe);
    }

    EXPECT_GT (toggles.load(), 100);
    EXPECT_GT (hostChanges.load(), 100);
    EXPECT_GT (probe.flushes.load(), 0);
    EXPECT_TRUE (probe.lockHeldDuringFlush.load());

    const juce::ScopedLock sl (manager.hiddenParameterLock);
    const auto state = manager.state;
    ASSERT_EQ (state.getNumChildren(), 15);
    const auto last = state.getChild (14);
    EXPECT_EQ (last.getProperty (idKey).toString(), "is_model_loading");
    EXPECT_TRUE (last.getProperty (valueKey).isBool());
    EXPECT_FALSE ((bool) last.getProperty (valueKey));

    // Every "PARAM" node ends up holding its parameter's value.
    for (auto* param : p.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
        ASSERT_NE (ranged, nullptr);
        const auto node = state.getChildWithProperty (idKey, ranged->getParameterID());
        ASSERT_TRUE (node.isValid()) << ranged->getParameterID();
        EXPECT_FLOAT_EQ ((float) node.getProperty (valueKey), ranged->convertFrom0to1 (ranged->getValue()))
            << ranged->getParameterID();
    }
}
