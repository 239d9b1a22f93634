// The built bundle loaded the way a host loads it, through JUCE's VST3 hosting:
// saved state and the model it names, end to end. Not linked against the
// plug-in's code; the models are written with libtorch by the test itself.

#include <gtest/gtest.h>

#include "fixtures/BundleTestSupport.h"

using halvora::tools::HostedPlugin;

namespace
{
using halvora::test::pumpUntil;

constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int loadTimeoutMs = 30000;

std::unique_ptr<HostedPlugin> loadBundle()
{
    juce::String error;
    auto plugin = HostedPlugin::load (halvora::test::bundlePath(), rate, block, error);
    EXPECT_NE (plugin, nullptr) << error;
    return plugin;
}

void setParameter (HostedPlugin& plugin, const char* name, const char* value)
{
    juce::String error;
    ASSERT_TRUE (plugin.setParameter (name, value, error)) << error;
}

// Values as the plug-in writes them: numbers compared as numbers.
bool sameValue (const juce::String& a, const juce::String& b)
{
    if (a == b)
        return true;
    const auto isNumber = [] (const juce::String& s) { return s.isNotEmpty() && s.containsOnly ("0123456789.-+eE"); };
    return isNumber (a) && isNumber (b) && std::abs (a.getDoubleValue() - b.getDoubleValue()) < 1.0e-6;
}
} // namespace

TEST (BundleState, HostRoundTripRestoresParametersAndModelPath)
{
    // A model in a subfolder whose name needs care in paths.
    halvora::test::writeDemoModel ("round trip/trip.pt", 0.5f, 32);

    auto saver = loadBundle();
    ASSERT_NE (saver, nullptr);
    setParameter (*saver, "p3", "0.73");
    setParameter (*saver, "wet_gain", "0.8");
    setParameter (*saver, "dry_gain", "0.2");
    setParameter (*saver, "output_gain", "-6");
    saver->prepare();
    juce::String error;
    ASSERT_TRUE (saver->selectModel ("round trip/trip.pt", loadTimeoutMs, 2000, error)) << error;
    EXPECT_EQ (saver->getInstance().getLatencySamples(), 32 + block);

    const auto saved = saver->getState();
    const auto savedTree = HostedPlugin::pluginStateXml (saved);
    ASSERT_NE (savedTree, nullptr);
    ASSERT_EQ (savedTree->getNumChildElements(), 15) << halvora::test::describe (*savedTree);

    auto restorer = loadBundle();
    ASSERT_NE (restorer, nullptr);
    restorer->prepare();
    EXPECT_EQ (restorer->getInstance().getLatencySamples(), 0);

    // The blob exactly as a project holds it.
    restorer->setState (saved);
    ASSERT_TRUE (pumpUntil ([&] { return restorer->getInstance().getLatencySamples() == 32 + block
                                         && restorer->stateValue ("is_model_loading") == "0"; },
                            loadTimeoutMs))
        << "the restored model was not loaded; latency " << restorer->getInstance().getLatencySamples();

    const auto& savedParams = saver->getInstance().getParameters();
    const auto& restoredParams = restorer->getInstance().getParameters();
    ASSERT_EQ (restoredParams.size(), savedParams.size());
    for (int i = 0; i < savedParams.size(); ++i)
    {
        SCOPED_TRACE (savedParams[i]->getName (64));
        EXPECT_NEAR (restoredParams[i]->getValue(), savedParams[i]->getValue(), 1.0e-6f);
    }
    EXPECT_EQ (restoredParams[2]->getCurrentValueAsText(), "0.73");
    EXPECT_EQ (restoredParams[6]->getCurrentValueAsText(), "-6.00");

    // Every node comes back in the same order with the same value, the
    // saver's instance id and model path included.
    const auto restoredTree = HostedPlugin::pluginStateXml (restorer->getState());
    ASSERT_NE (restoredTree, nullptr);
    ASSERT_EQ (restoredTree->getNumChildElements(), savedTree->getNumChildElements())
        << halvora::test::describe (*restoredTree);
    EXPECT_TRUE (restoredTree->getTagName().equalsIgnoreCase ("HalvoraValueTree"));
    for (int i = 0; i < savedTree->getNumChildElements(); ++i)
    {
        const auto* want = savedTree->getChildElement (i);
        const auto* got = restoredTree->getChildElement (i);
        SCOPED_TRACE (want->getStringAttribute ("id"));
        EXPECT_EQ (got->getTagName(), want->getTagName());
        EXPECT_EQ (got->getStringAttribute ("id"), want->getStringAttribute ("id"));
        EXPECT_TRUE (sameValue (got->getStringAttribute ("value"), want->getStringAttribute ("value")))
            << got->getStringAttribute ("value") << " vs " << want->getStringAttribute ("value");
    }
    EXPECT_EQ (restorer->stateValue ("model_path"), "round trip/trip.pt");
    EXPECT_EQ (restorer->stateValue ("instance_id"), saver->stateValue ("instance_id"));
}

TEST (BundleState, RestoredStateWithItsModelFilePlaysThatModel)
{
    constexpr float modelGain = 0.5f;
    constexpr int modelDelay = 100;
    halvora::test::writeDemoModel ("e2e-gain.pt", modelGain, modelDelay);

    juce::MemoryBlock saved;
    {
        auto saver = loadBundle();
        ASSERT_NE (saver, nullptr);
        setParameter (*saver, "dry_gain", "0.25");
        saver->prepare();
        juce::String error;
        ASSERT_TRUE (saver->selectModel ("e2e-gain.pt", loadTimeoutMs, 2000, error)) << error;
        saved = saver->getState();
    }

    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);
    plugin->prepare();

    // Silent until a model has been loaded.
    const auto input = halvora::test::testSignal (rate, 48 * block);
    juce::AudioBuffer<float> output;
    plugin->render (input, output);
    EXPECT_EQ (output.getMagnitude (0, output.getNumSamples()), 0.0f);

    juce::String error;
    ASSERT_TRUE (plugin->restoreState (saved, loadTimeoutMs, 2000, error)) << error;
    // The model's delay and one prepared block of output buffering.
    const auto latency = modelDelay + block;
    EXPECT_EQ (plugin->getInstance().getLatencySamples(), latency);

    // Output gain × (wet gain × the model's output + dry gain × the input),
    // delayed by the latency reported, in whole blocks.
    struct Case
    {
        const char* dry;
        const char* wet;
        double scale;
    };
    const Case cases[] = {
        { "0.25", "1", modelGain * 1.0 + 0.25 },
        { "0", "1", modelGain },
        { "0.25", "0", 0.25 },
        { "0.5", "0.5", modelGain * 0.5 + 0.5 },
    };

    const auto signal = halvora::test::testSignal (rate, 96 * block);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("dry ") + c.dry + ", wet " + c.wet);
        setParameter (*plugin, "dry_gain", c.dry);
        setParameter (*plugin, "wet_gain", c.wet);
        plugin->render (signal, output);

        // After the fade-in, the gain ramps and the start of the signal.
        const auto report = halvora::test::compareWithDelayedCopy (signal, output, block, latency, c.scale, (int) rate / 3);
        EXPECT_TRUE (report.matches (0.2)) << report.describe();
        EXPECT_EQ (report.extraBlocksOfDelay, 0) << "no block may add delay: " << report.describe();
    }
}
