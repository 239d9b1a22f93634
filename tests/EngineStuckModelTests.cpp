// Models that never return, return slowly or fail on every block: the host's
// threads wait a bounded time, a call given up on never touches the processor
// again, another model loads and plays, and the reports stay bounded.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PluginProcessor.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"

using namespace halvora::test;
using Access = HalvoraProcessorTestAccess;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 64;
// The host's threads wait about 2 s for a model call; more on a loaded machine.
constexpr auto hostWaitBound = std::chrono::seconds (6);

juce::MidiBuffer noMidi;

struct LogWatcher
{
    juce::File file { APP_DATA_FOLDER.getFullPathName() + "/halvora.log" };
    juce::int64 start = file.getSize();
    juce::String appended() const { return file.loadFileAsString().substring ((int) start); }
};

template <typename Action>
Clock::duration timed (Action&& action)
{
    const auto start = Clock::now();
    action();
    return Clock::now() - start;
}

// forward_bt calls the probe with id (so a test can gate or slow it); the
// other methods are plain.
void writeProbedIdentity (const std::string& path, int id)
{
    writeModel (path, "def forward_bt(self, x, p):\n    halvora_test.probe(" + std::to_string (id) + ")\n    return x\n"
                          + contractMethods());
}

// Plays blocks of a sine; returns the largest output sample.
float play (HalvoraAudioProcessor& p, int blocks)
{
    juce::AudioBuffer<float> buffer (2, block);
    float peak = 0.0f;
    static int phase = 0;
    for (int b = 0; b < blocks; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < block; ++s)
                buffer.setSample (c, s, 0.25f * (float) std::sin (0.05 * (double) (phase + s)));
        phase += block;
        p.processBlock (buffer, noMidi);
        peak = std::max (peak, buffer.getMagnitude (0, block));
    }
    return peak;
}

struct GateOpener
{
    ~GateOpener()
    {
        // The abandoned call returns now; it must not touch the freed processor.
        ModelProbe::get().openGate();
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }
};

// A processor playing the model at path, prepared, faded in.
std::unique_ptr<HalvoraAudioProcessor> playing (const std::string& path)
{
    auto p = std::make_unique<HalvoraAudioProcessor>();
    p->getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};
    p->prepareToPlay (rate, block);
    p->startUpdateEngineJob (path);
    EXPECT_TRUE (Access::waitForLoads (*p));
    EXPECT_TRUE (p->isModelPlayable());
    return p;
}

// Plays until the inference job sits in the gated model call.
void playUntilStuck (HalvoraAudioProcessor& p)
{
    auto& probe = ModelProbe::get();
    for (int i = 0; i < 2000 && ! probe.waitUntilGated (1); ++i)
        play (p, 1);
    ASSERT_TRUE (probe.waitUntilGated (5000)) << "the model was never called on audio";
}

// A processor whose inference job sits in a call of the model that never
// returns (until the test ends), and a second model to choose.
struct Stuck
{
    Stuck (const std::string& name, int id) : nextId (id + 5), nextPath (modelsFolderPath ("next-" + name))
    {
        const auto stuckPath = modelsFolderPath (name);
        writeProbedIdentity (stuckPath, id);
        writeProbedIdentity (nextPath, nextId);
        ModelProbe::get().resetCounts();
        p = playing (stuckPath);
        ModelProbe::get().closeGate (id);
        playUntilStuck (*p);
    }

    GateOpener opener;
    const int nextId;
    const std::string nextPath;
    std::unique_ptr<HalvoraAudioProcessor> p;
};
} // namespace

TEST (StuckModel, HostThreadsWaitBoundedAndAnotherModelLoadsAndPlays)
{
    Stuck f ("stuck.pt", 1000);
    auto& p = f.p;
    auto& probe = ModelProbe::get();

    // Activation: gives up on the call and plays as with no model.
    const LogWatcher log;
    EXPECT_LT (timed ([&] { p->prepareToPlay (rate, block); }), hostWaitBound);
    EXPECT_FALSE (p->isModelPlayable());
    EXPECT_TRUE (log.appended().contains ("did not return from forward_bt within 2 s; it is no longer used")) << log.appended();

    // A state restore naming another model returns at once; the model loads and plays.
    auto state = p->getParameterManager().copyState();
    state.getChildWithProperty ("id", MODEL_PATH).setProperty ("value", juce::File (f.nextPath).getFileName(), nullptr);
    juce::MemoryBlock blob;
    p->copyXmlToBinary (*state.createXml(), blob);
    EXPECT_LT (timed ([&] { p->setStateInformation (blob.getData(), (int) blob.getSize()); }), std::chrono::seconds (1));
    ASSERT_TRUE (Access::waitForLoads (*p));
    EXPECT_TRUE (p->isModelPlayable());

    const auto callsBefore = probe.calls (f.nextId);
    EXPECT_GT (play (*p, 400), 0.05f) << "the new model plays";
    EXPECT_GT (probe.calls (f.nextId), callsBefore);

    EXPECT_LT (timed ([&] { p.reset(); }), hostWaitBound);
}

TEST (StuckModel, ChoosingAnotherModelWhileTheCallIsStuckRestartsInference)
{
    Stuck f ("stuck2.pt", 1020);
    auto& p = f.p;

    // No prepareToPlay in between: the load itself gives up on the stuck call.
    p->startUpdateEngineJob (f.nextPath);
    ASSERT_TRUE (Access::waitForLoads (*p, 15000));
    EXPECT_TRUE (p->isModelPlayable());
    EXPECT_GT (play (*p, 400), 0.05f) << "a new inference job plays the new model";
    EXPECT_GT (ModelProbe::get().calls (f.nextId), 0);
}

TEST (StuckModel, DestructionWhileStuckReturns)
{
    Stuck f ("stuck3.pt", 1040);
    auto& p = f.p;
    EXPECT_LT (timed ([&] { p.reset(); }), hostWaitBound);
}

TEST (StuckModel, ModelStuckInItsWarmUpIsRefusedAndThePreviousStays)
{
    constexpr int previousId = 1050, stuckId = 1060;
    const auto previousPath = modelsFolderPath ("previous.pt");
    const auto stuckPath = modelsFolderPath ("stuck-on-silence.pt");
    writeProbedIdentity (previousPath, previousId);
    writeProbedIdentity (stuckPath, stuckId);

    GateOpener opener;
    ModelProbe::get().resetCounts();
    auto p = playing (previousPath);
    ModelProbe::get().closeGate (stuckId);

    const LogWatcher log;
    p->startUpdateEngineJob (stuckPath);
    ASSERT_TRUE (Access::waitForLoads (*p, 15000));
    EXPECT_TRUE (log.appended().contains ("error loading the model\n" + stuckPath + "\nthe model did not return within"))
        << log.appended();
    EXPECT_TRUE (p->isModelPlayable());
    const auto callsBefore = ModelProbe::get().calls (previousId);
    EXPECT_GT (play (*p, 400), 0.05f);
    EXPECT_GT (ModelProbe::get().calls (previousId), callsBefore) << "the previous model plays on";
    EXPECT_LT (timed ([&] { p.reset(); }), hostWaitBound);
}

TEST (SlowModel, ActivationCostsAboutOneCall)
{
    constexpr int slowId = 1070;
    const auto path = modelsFolderPath ("slow.pt");
    writeProbedIdentity (path, slowId);
    auto p = playing (path);

    // What an activation costs besides the model's calls, on this build and machine.
    const auto fast = timed ([&] { p->prepareToPlay (rate, block); });

    auto& probe = ModelProbe::get();
    probe.resetCounts();
    probe.holdMicroseconds.store (1100000);
    const auto took = timed ([&] { p->prepareToPlay (rate, block); });
    probe.holdMicroseconds.store (0);

    // Half a second of audio block by block would be hundreds of calls; the
    // warm-up stops once about a second has passed.
    EXPECT_EQ (probe.calls (slowId), 1);
    EXPECT_LT (took, fast + std::chrono::milliseconds (1600));
    EXPECT_TRUE (p->isModelPlayable()) << "slow is not broken";
}

TEST (ModelReports, NoModelActivationsReportNothing)
{
    HalvoraAudioProcessor p;
    const LogWatcher log;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i)
        p.prepareToPlay (rate, block << (i % 3));
    play (p, 50);
    const auto errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ (errors, "");
    EXPECT_EQ (log.appended(), "");
}

TEST (ModelReports, ModelFailingOnEveryBlockReportsOnceThenCounts)
{
    // Accepted at load (it answers silence), then fails on every block of audio.
    const auto path = modelsFolderPath ("fails-on-audio.pt");
    writeModel (path, "def forward_bt(self, x, p):\n"
                      "    assert bool(x.abs().sum() == 0.0), \"this model refuses audio\"\n"
                      "    return x\n"
                          + contractMethods());
    auto p = playing (path);

    const LogWatcher log;
    testing::internal::CaptureStderr();
    play (*p, 3000);
    const auto errors = testing::internal::GetCapturedStderr();

    EXPECT_NE (errors.find ("forward_bt failed: "), std::string::npos) << errors;
    EXPECT_NE (errors.find ("this model refuses audio"), std::string::npos) << errors;
    EXPECT_EQ (errors.find ("Traceback"), std::string::npos) << errors;
    EXPECT_LT (errors.size(), 1000u) << errors;
    EXPECT_LT (log.appended().length(), 200) << log.appended();
}

TEST (ModelReports, LogStaysBoundedWhileThePlugInRuns)
{
    HalvoraAudioProcessor p;
    const juce::File log (APP_DATA_FOLDER.getFullPathName() + "/halvora.log");
    const auto line = juce::String::repeatedString ("x", 200);
    for (int i = 0; i < 4000; ++i)
        p.getLogger()->logMessage (line + juce::String (i));

    // Cut back to its most recent part, not only when an instance opens it.
    EXPECT_LE (log.getSize(), 2 * 128 * 1024 + 512);
    EXPECT_TRUE (log.loadFileAsString().trimEnd().endsWith (line + "3999"));
}
