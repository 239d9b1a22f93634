// Fades around model loads: prepareToPlay in the middle of a fade, and the
// model-loading job's wait for the fade-out, with and without audio running.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PluginProcessor.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"

using namespace halvora::test;
using Access = HalvoraProcessorTestAccess;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512; // 9600 samples of fade take 19 blocks

juce::MidiBuffer noMidi;

void processBlocks (HalvoraAudioProcessor& p, int count)
{
    juce::AudioBuffer<float> buffer (2, block);
    for (int i = 0; i < count; ++i)
    {
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < block; ++s)
                buffer.setSample (c, s, 0.25f * std::sin (0.01f * (float) (i * block + s)));
        p.processBlock (buffer, noMidi);
    }
}

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

// When the model-loading job raises and clears "is_model_loading", as seen on its thread.
struct LoadingFlagTimes : juce::ValueTree::Listener
{
    explicit LoadingFlagTimes (ParameterManager& m) : params (m)
    {
        const juce::ScopedLock sl (params.hiddenParameterLock);
        params.state.addListener (this);
    }

    ~LoadingFlagTimes() override
    {
        const juce::ScopedLock sl (params.hiddenParameterLock);
        params.state.removeListener (this);
    }

    void valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier&) override
    {
        if (node.getProperty ("id").toString() != IS_MODEL_LOADING || ! node.getProperty ("value").isBool())
            return;
        ((bool) node.getProperty ("value") ? raised : cleared).store (nowMs());
    }

    void reset()
    {
        raised = -1.0;
        cleared = -1.0;
    }

    ParameterManager& params;
    std::atomic<double> raised { -1.0 }, cleared { -1.0 };
};

bool waitFor (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = nowMs() + timeoutMs;
    while (! done())
    {
        if (nowMs() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}
} // namespace

TEST (EngineFade, PrepareToPlayDuringAFadeEndsItAtItsTarget)
{
    struct Case
    {
        const char* name;
        bool fadeOut;
        float target;
    };
    const Case cases[] { { "fading in", false, 1.0f }, { "fading out", true, 0.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HalvoraAudioProcessor p;
        p.setModelPlayable (true); // blocks are processed as with a model in place
        p.prepareToPlay (rate, block);
        p.requestFadeIn();
        if (c.fadeOut)
        {
            processBlocks (p, 20); // the fade-in has ended
            ASSERT_FLOAT_EQ (Access::fadeGain (p).getCurrentValue(), 1.0f);
            p.requestFadeOut();
        }
        processBlocks (p, 1);
        auto& gain = Access::fadeGain (p);
        ASSERT_TRUE (gain.isSmoothing());
        ASSERT_GT (gain.getCurrentValue(), 0.0f);
        ASSERT_LT (gain.getCurrentValue(), 1.0f);

        p.prepareToPlay (rate, block);
        EXPECT_FALSE (gain.isSmoothing());
        EXPECT_FLOAT_EQ (gain.getCurrentValue(), c.target);

        // The very next block ends the fade: a finished fade-out silences from then on.
        processBlocks (p, 1);
        EXPECT_EQ (p.isFadedOut(), c.fadeOut);
        EXPECT_FLOAT_EQ (gain.getCurrentValue(), c.target);
    }
}

TEST (EngineFade, LoadingJobWaitsForTheFadeOutWhileAudioPlaysAndAtMost200MsWithout)
{
    const auto quiet = modelsFolderPath ("fade-identity.pt");
    const auto delayed = modelsFolderPath ("fade-delayed.pt");
    writeIdentityModel (quiet);
    writeGainModel (delayed, 0.5f, 16);

    HalvoraAudioProcessor p;
    p.getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};
    LoadingFlagTimes flag (p.getParameterManager());
    p.prepareToPlay (rate, block);

    // First load: the output is faded out already, so the job does not wait.
    p.startUpdateEngineJob (quiet);
    ASSERT_TRUE (Access::waitForLoads (p));
    const auto latencyWithoutDelay = p.getLatencySamples();
    processBlocks (p, 20);
    ASSERT_FALSE (p.isFadedOut());
    ASSERT_FLOAT_EQ (Access::fadeGain (p).getCurrentValue(), 1.0f);

    // While audio plays, the job waits until the fade-out has ended.
    flag.reset();
    p.startUpdateEngineJob (delayed);
    ASSERT_TRUE (waitFor ([&] { return Access::fadeRequest (p).load() == 1; }, 5000));
    const auto requested = nowMs();
    bool busyBeforeTheFadeEnded = false;
    int blocks = 0;
    while (! p.isFadedOut() && blocks < 40 && ! busyBeforeTheFadeEnded)
    {
        busyBeforeTheFadeEnded = p.isModelBusy();
        processBlocks (p, 1);
        ++blocks;
    }
    const auto fadeMs = nowMs() - requested;
    if (fadeMs < 150.0) // well inside the job's own 200 ms limit
    {
        EXPECT_TRUE (p.isFadedOut());
        EXPECT_FALSE (busyBeforeTheFadeEnded) << "the job went on before the fade had ended";
        EXPECT_NEAR (blocks, 19, 1) << "9600 samples of fade in blocks of 512";
    }
    else
    {
        std::cout << "the fade took " << fadeMs << " ms here, past the job's limit: only the load is checked\n";
    }
    ASSERT_TRUE (Access::waitForLoads (p));
    EXPECT_GE (flag.cleared.load(), flag.raised.load());
    EXPECT_EQ (p.getLatencySamples() - latencyWithoutDelay, 16) << "the model was swapped in";

    // Without audio the fade never ends: the job goes on after 200 waits of 1 ms.
    processBlocks (p, 1); // the fade-in has begun
    ASSERT_FALSE (p.isFadedOut());
    flag.reset();
    const auto start = nowMs();
    p.startUpdateEngineJob (quiet);
    ASSERT_TRUE (Access::waitForLoads (p, 10000)) << "the job waits for a fade that never ends";
    ASSERT_GT (flag.raised.load(), 0.0);
    ASSERT_GT (flag.cleared.load(), 0.0);
    EXPECT_GE (flag.cleared.load() - flag.raised.load(), 200.0);
    EXPECT_LT (nowMs() - start, 5000.0);
    EXPECT_EQ (p.getLatencySamples(), latencyWithoutDelay);
    EXPECT_FALSE (p.isFadedOut()) << "no block has run since";
}
