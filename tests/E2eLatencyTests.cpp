// Latency as a host sees it, through the built bundle loaded by JUCE's VST3
// hosting: host block patterns real hosts use, rendered paced like a playing
// host and again offline like an export, with models that keep up and models
// that do not. The output must be the mix of the input delayed by exactly the
// latency the plug-in reports, sample for sample.

#include <chrono>
#include <iostream>

#include <gtest/gtest.h>
#include <torch/script.h>

#include "DemoModel.h"
#include "fixtures/BundleTestSupport.h"
#include "fixtures/MixReference.h"

using halvora::tools::HostedPlugin;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int loadTimeoutMs = 30000;
constexpr float modelGain = 0.5f;

struct Render
{
    int latency = 0;
    int blocks = 0;
    int dropouts = 0; // silent blocks after the latency has passed
    int mismatches = 0;
    int compared = 0; // samples per channel
    double worst = 0.0;
    juce::String firstMismatch;

    juce::String describe() const
    {
        return "latency " + juce::String (latency) + ", " + juce::String (blocks) + " blocks, " + juce::String (dropouts)
               + " silent, " + juce::String (compared) + " samples compared, " + juce::String (mismatches) + " off"
               + (firstMismatch.isNotEmpty() ? " (first " + firstMismatch + ")" : juce::String())
               + ", worst deviation " + juce::String (worst, 8);
    }
};

// Renders seconds of the test signal through a fresh instance playing the
// model file name, in host blocks of the pattern, and compares the output
// with the reference mix at the latency the instance reports.
// A model with history (a delay of its own) that fell a whole block behind
// has had a call left out, and its next output lacks that block's history:
// the comparison then ends where that happened (a scheduling accident on a
// loaded machine, never seen offline).
Render renderAndCompare (const juce::String& modelName, const juce::String& pattern, bool offline, double seconds,
                         bool modelHasHistory)
{
    Render r;
    juce::String error;
    auto plugin = HostedPlugin::load (halvora::test::bundlePath(), rate, block, error);
    EXPECT_NE (plugin, nullptr) << error;
    if (plugin == nullptr)
        return r;
    plugin->setOffline (offline);
    plugin->prepare();
    EXPECT_TRUE (plugin->selectModel (modelName, loadTimeoutMs, 2000, error)) << error;
    r.latency = plugin->getInstance().getLatencySamples();

    const auto input = halvora::test::testSignal (rate, (int) (seconds * rate));
    const auto sizes = HostedPlugin::blockPattern (pattern, block, input.getNumSamples(), 7);
    juce::AudioBuffer<float> output;
    plugin->render (input, output, sizes, ! offline);

    // Blocks the plug-in left silent; before the latency has passed silence is expected.
    std::vector<bool> silent ((size_t) output.getNumSamples(), false);
    for (size_t b = 0, start = 0; start < (size_t) output.getNumSamples(); ++b)
    {
        const auto n = juce::jmin ((int) sizes[b % sizes.size()], output.getNumSamples() - (int) start);
        if (n > 0)
        {
            ++r.blocks;
            if (output.getMagnitude (0, (int) start, n) == 0.0f && output.getMagnitude (1, (int) start, n) == 0.0f)
            {
                std::fill_n (silent.begin() + (long) start, n, true);
                if ((int) start > r.latency)
                    ++r.dropouts;
            }
        }
        start += (size_t) n;
    }

    r.compared = output.getNumSamples();
    if (modelHasHistory && ! offline)
        for (int t = r.latency, run = 0; t < output.getNumSamples(); ++t)
            if ((run = silent[(size_t) t] ? run + 1 : 0) >= block)
            {
                r.compared = t + 1 - run;
                break;
            }

    const auto expected = halvora::test::defaultMix (input, rate, modelGain, r.latency, silent);
    for (int ch = 0; ch < 2; ++ch)
        for (int t = 0; t < r.compared; ++t)
        {
            const auto deviation = std::abs ((double) output.getSample (ch, t) - expected[(size_t) ch][(size_t) t]);
            r.worst = juce::jmax (r.worst, deviation);
            if (deviation > 1.0e-5 && r.mismatches++ == 0)
                r.firstMismatch = "channel " + juce::String (ch) + " sample " + juce::String (t) + ": "
                                  + juce::String (output.getSample (ch, t), 7) + " instead of "
                                  + juce::String (expected[(size_t) ch][(size_t) t], 7);
        }
    return r;
}

void writeModel (const juce::String& name, int delay, int workIterations)
{
    const auto file = HostedPlugin::modelsFolder().getChildFile (name);
    file.getParentDirectory().createDirectory();
    std::string error;
    ASSERT_TRUE (halvora::tools::writeDemoModel (file.getFullPathName().toStdString(), modelGain, delay, error, workIterations)) << error;
}

// Busy-work iterations that cost the model about share of a block's duration,
// measured here on this machine's current load.
int iterationsForShare (double share)
{
    constexpr int probeIterations = 2000;
    const auto path = juce::File::createTempFile (".pt").getFullPathName().toStdString();
    std::string error;
    if (! halvora::tools::writeDemoModel (path, modelGain, 0, error, probeIterations))
        return 0;

    auto module = torch::jit::load (path);
    juce::File (path).deleteFile();
    c10::InferenceMode guard (true);
    const std::vector<c10::IValue> inputs { torch::zeros ({ 2, block }), torch::zeros ({ 4, block }) };
    auto forward = module.get_method ("forward_bt");
    forward (inputs, torch::jit::Kwargs());
    auto best = 1.0e9;
    for (int i = 0; i < 5; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        forward (inputs, torch::jit::Kwargs());
        best = std::min (best, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }
    const auto budget = block / rate;
    return (int) (probeIterations * share * budget / best);
}
} // namespace

TEST (BundleLatency, EveryHostBlockPatternPlaysAtExactlyTheReportedLatency)
{
    constexpr int modelDelay = 64;
    writeModel ("latency.pt", modelDelay, 0);

    for (const auto offline : { false, true })
        for (const auto& pattern : HostedPlugin::blockPatternNames())
        {
            SCOPED_TRACE ((pattern + (offline ? ", offline" : ", paced")).toStdString());
            const auto r = renderAndCompare ("latency.pt", pattern, offline, 1.5, true);
            std::cout << "[ pattern  ] " << pattern << (offline ? " offline: " : " paced:   ") << r.describe() << "\n";

            EXPECT_EQ (r.latency, modelDelay + block) << "the model's delay and one prepared block";
            EXPECT_EQ (r.mismatches, 0) << r.describe();
            if (offline)
            {
                EXPECT_EQ (r.dropouts, 0) << r.describe();
            }
            else if (pattern != "random")
            {
                // The model keeps up: only a descheduled thread on a loaded machine could miss a block.
                EXPECT_LE (r.dropouts, r.blocks / 20) << r.describe();
            }
        }
}

TEST (BundleLatency, ModelsNearAndBeyondTheBlockBudget)
{
    struct Case
    {
        const char* name;
        double share; // of the block's duration
        bool offline;
    };
    const Case cases[] {
        { "80 %, paced", 0.8, false },
        { "150 %, paced", 1.5, false },
        { "150 %, offline", 1.5, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // No delay inside the model, so that a block it never computed leaves
        // no wrong history behind.
        writeModel ("costly.pt", 0, iterationsForShare (c.share));
        const auto started = std::chrono::steady_clock::now();
        const auto r = renderAndCompare ("costly.pt", "full", c.offline, 1.5, false);
        const auto took = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        std::cout << "[ costly   ] " << c.name << ": " << r.describe() << ", " << juce::String (took, 2) << " s\n";

        EXPECT_EQ (r.latency, block);
        // Outside the silent blocks, wet and dry are exactly where the latency says.
        EXPECT_EQ (r.mismatches, 0) << r.describe();
        if (c.offline)
        {
            EXPECT_EQ (r.dropouts, 0) << "an export is complete however slow the model: " << r.describe();
        }
    }
}

TEST (BundleLatency, HostBlockPatternsAreWhatTheirNamesSay)
{
    constexpr int total = 20000;
    for (const auto& name : HostedPlugin::blockPatternNames())
    {
        SCOPED_TRACE (name.toStdString());
        const auto sizes = HostedPlugin::blockPattern (name, block, total, 3);
        ASSERT_FALSE (sizes.empty());
        int sum = 0, zeros = 0, full = 0, cycle = 0;
        for (const auto n : sizes)
        {
            ASSERT_GE (n, 0);
            ASSERT_LE (n, block);
            sum += n;
            zeros += n == 0 ? 1 : 0;
            full += n == block ? 1 : 0;
            // Split cycles add up to whole blocks.
            if (name == "split" && (cycle += n) >= block)
            {
                EXPECT_EQ (cycle, block);
                cycle = 0;
            }
        }
        EXPECT_GE (sum, total);
        EXPECT_LT (sum - total, block + 1);
        if (name == "export-start")
        {
            EXPECT_EQ (std::vector<int> (sizes.begin(), sizes.begin() + 3), (std::vector<int> { block - 64, 64, block }));
        }
        EXPECT_EQ (zeros > 0, name == "zeros");
        EXPECT_EQ (full == (int) sizes.size() - zeros, name == "full" || name == "zeros");
        if (name == "half")
        {
            EXPECT_EQ (sizes.front(), block / 2);
        }
    }
    EXPECT_TRUE (HostedPlugin::blockPattern ("unknown", block, total, 3).empty());
}
