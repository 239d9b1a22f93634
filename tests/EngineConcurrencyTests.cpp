// Audio thread, repeated model loads, prepareToPlay and destruction interleaved.
// The test models report every call to a probe that counts overlapping calls:
// the model must be used by one thread at a time.
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "PluginProcessor.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"

using namespace halvora::test;

namespace
{
juce::MidiBuffer noMidi;

void runRound (int round, const std::vector<std::string>& models, std::chrono::milliseconds duration, bool offline)
{
    auto processor = std::make_unique<HalvoraAudioProcessor>();
    auto& p = *processor;
    p.getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};
    // Offline, blocks wait for the model without a time limit.
    p.setNonRealtime (offline);

    // The host never runs a block and prepareToPlay at the same time.
    std::mutex hostMutex;
    std::atomic<bool> stop { false };
    {
        const std::lock_guard<std::mutex> host (hostMutex);
        p.prepareToPlay (48000.0, 128);
    }

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 128);
        int block = 0;
        while (! stop.load())
        {
            const std::lock_guard<std::mutex> host (hostMutex);
            const auto n = (block++ % 3 == 0) ? 64 : 128;
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                for (int s = 0; s < n; ++s)
                    buffer.setSample (c, s, 0.1f * (float) ((s + c) % 7));
            p.processBlock (buffer, noMidi);
        }
    });

    std::thread host ([&] {
        std::mt19937 random ((unsigned) round);
        const int blockSizes[] = { 64, 128, 256 };
        while (! stop.load())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (random() % 40));
            const std::lock_guard<std::mutex> hostLock (hostMutex);
            p.prepareToPlay (48000.0, blockSizes[random() % 3]);
        }
    });

    std::thread loader ([&] {
        std::mt19937 random ((unsigned) round + 100);
        while (! stop.load())
        {
            p.startUpdateEngineJob (models[random() % models.size()]);
            std::this_thread::sleep_for (std::chrono::milliseconds (random() % 30));
        }
    });

    std::this_thread::sleep_for (duration);
    // The last load request goes in just before the processor is destroyed.
    p.startUpdateEngineJob (models[0]);
    stop.store (true);
    loader.join();
    host.join();
    audio.join();
    processor.reset();
}
} // namespace

TEST (EngineConcurrency, LoadsPreparesBlocksAndDestructionInterleaved)
{
    auto& probe = ModelProbe::get();
    probe.resetCounts();
    probe.holdMicroseconds.store (100);

    const std::vector<std::string> models {
        modelsFolderPath ("c-identity.pt"),
        modelsFolderPath ("c-gain.pt"),
        modelsFolderPath ("c-bad.pt"),
    };
    writeIdentityModel (models[0], 600);
    writeGainModel (models[1], 0.5f, 100, 610);
    writeNotAnArchive (models[2]);

    for (int round = 0; round < 4; ++round)
        runRound (round, models, std::chrono::milliseconds (700), round == 3);

    probe.holdMicroseconds.store (0);
    EXPECT_GT (probe.calls (600) + probe.calls (610), 0) << "the models ran";
    EXPECT_GT (probe.calls (602) + probe.calls (612), 0) << "the models were prepared";
    EXPECT_EQ (probe.overlaps(), 0);
}

TEST (EngineConcurrency, LoadAndPrepareToPlayAtOnceNeverShareTheModel)
{
    // A host restoring a state and activating at once: a load and the
    // inference job's warm-up start together, many times over.
    auto& probe = ModelProbe::get();
    probe.resetCounts();
    probe.holdMicroseconds.store (50);
    const auto path = modelsFolderPath ("c-restore.pt");
    writeGainModel (path, 1.0f, 10, 700);

    HalvoraAudioProcessor p;
    p.getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};
    constexpr int rounds = 15;
    auto blockOfRound = [] (int i) { return 64 << (i % 3); };
    for (int i = 0; i < rounds; ++i)
    {
        std::thread restore ([&] { p.startUpdateEngineJob (path); });
        p.prepareToPlay (44100.0, blockOfRound (i));
        restore.join();
    }
    ASSERT_TRUE (HalvoraProcessorTestAccess::waitForLoads (p));
    probe.holdMicroseconds.store (0);

    EXPECT_EQ (probe.overlaps(), 0);
    EXPECT_FALSE (p.isModelBusy()) << "every raise was matched";
    EXPECT_EQ (p.getLatencySamples(), 10 + blockOfRound (rounds - 1)) << "the model's delay and the last prepared block";
}
