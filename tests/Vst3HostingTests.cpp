// Loads the built bundle the way a host does, through JUCE's VST3 hosting, and
// checks what the host sees. Not linked against the plug-in's code.

#include <gtest/gtest.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include "PluginHost.h"
#include "fixtures/BundleTestSupport.h"
#include "fixtures/BusLayoutCases.h"

using halvora::tools::HostedPlugin;

namespace
{
// One row of the expected host view. The texts are compared exactly, decimals included, and a
// row's position in the table is also the parameter's index in the host.
struct ExpectedParameter
{
    const char* name;
    const char* minText;
    const char* maxText;
    const char* defaultText;
    // For the gain rows 0.00 lies halfway between -30.00 and 30.00, so (0 + 30) / 60 gives 0.5.
    float defaultValue; // normalised
};

// Host order, with the range ends and defaults as the plug-in writes them.
const ExpectedParameter expectedParameters[] = {
    { "p1", "0.00", "1.00", "0.50", 0.5f },
    { "p2", "0.00", "1.00", "0.50", 0.5f },
    { "p3", "0.00", "1.00", "0.50", 0.5f },
    { "p4", "0.00", "1.00", "0.50", 0.5f },
    { "wet_gain", "0.00", "1.00", "1.00", 1.0f },
    { "dry_gain", "0.00", "1.00", "0.50", 0.5f },
    { "output_gain", "-30.00", "30.00", "0.00", 0.5f },
    { "input_gain", "-30.00", "30.00", "0.00", 0.5f },
};

// GoogleTest builds a new fixture for each test, so every test loads its own instance and starts
// from the default parameter values and bus layout.
class Vst3Hosting : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::String error;
        plugin = HostedPlugin::load (halvora::test::bundlePath(), 48000.0, 512, error);
        // A fatal failure in SetUp keeps the test body from running, which is why the tests use
        // plugin without a null check.
        ASSERT_NE (plugin, nullptr) << error;
    }

    std::unique_ptr<HostedPlugin> plugin;
};
} // namespace

TEST_F (Vst3Hosting, Identity)
{
    const auto& d = plugin->getDescription();
    EXPECT_EQ (d.name, "halvora");
    EXPECT_EQ (d.descriptiveName, "halvora");
    EXPECT_EQ (d.manufacturerName, "Ferix");
    EXPECT_EQ (d.version, "1.2.1");
    EXPECT_TRUE (d.category.contains ("Fx")) << d.category;
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);

    auto& instance = plugin->getInstance();
    EXPECT_EQ (instance.getName(), "halvora");
    EXPECT_EQ (instance.getTotalNumInputChannels(), 2);
    EXPECT_EQ (instance.getTotalNumOutputChannels(), 2);
    EXPECT_FALSE (instance.acceptsMidi());
    EXPECT_FALSE (instance.producesMidi());
    EXPECT_FALSE (instance.isMidiEffect());
    EXPECT_TRUE (instance.hasEditor());
    EXPECT_EQ (instance.getTailLengthSeconds(), 0.0);

    // No programs to choose from: asking for another or renaming one changes nothing.
    EXPECT_LE (instance.getNumPrograms(), 1);
    EXPECT_EQ (instance.getCurrentProgram(), 0);
    EXPECT_EQ (instance.getProgramName (0), "");
    // With at most one program, index 3 is out of range; the current index has to stay 0.
    instance.setCurrentProgram (3);
    instance.changeProgramName (0, "renamed");
    EXPECT_EQ (instance.getCurrentProgram(), 0);
    EXPECT_EQ (instance.getProgramName (0), "");
}

TEST_F (Vst3Hosting, ParametersInHostOrder)
{
    const auto info = plugin->describe();
    // The VST3 client adds its own bypass parameter after the plug-in's eight.
    ASSERT_EQ (info.parameters.size(), 9u);
    // The fatal size check above guarantees that index 8 exists.
    EXPECT_EQ (info.parameters[8].name, "Bypass");

    const auto& params = plugin->getInstance().getParameters();
    // Rows are matched by index, so a reordered parameter shows up as a wrong name. The bypass at
    // index 8 is left out.
    for (size_t i = 0; i < 8; ++i)
    {
        const auto& want = expectedParameters[i];
        const auto& got = info.parameters[i];
        SCOPED_TRACE (want.name);
        EXPECT_EQ (got.name, want.name);
        EXPECT_EQ (got.label, "");
        EXPECT_EQ (got.minText, want.minText);
        EXPECT_EQ (got.maxText, want.maxText);
        EXPECT_EQ (got.defaultText, want.defaultText);
        EXPECT_NEAR (got.defaultValue, want.defaultValue, 1.0e-6f);
        // Nothing has set a value since loading, so the live value must still equal the reported
        // default.
        EXPECT_NEAR (params[(int) i]->getValue(), want.defaultValue, 1.0e-6f);
        EXPECT_TRUE (params[(int) i]->isAutomatable());
    }

    // Texts map into the range on its 0.01 grid.
    auto* outputGain = params[6];
    // Index 6 is the output_gain row: -30 maps to (-30 + 30) / 60 = 0 and 30 maps to 60 / 60 = 1.
    EXPECT_NEAR (outputGain->getValueForText ("-30"), 0.0f, 1.0e-6f);
    EXPECT_NEAR (outputGain->getValueForText ("30"), 1.0f, 1.0e-6f);
    // A round trip from text to normalised value and back: 12.345 lands on the 0.01 grid at 12.35,
    // which is about 0.7058 normalised.
    EXPECT_EQ (outputGain->getText (outputGain->getValueForText ("12.345"), 64), "12.35");
    EXPECT_EQ (params[0]->getText (0.123f, 64), "0.12");
}

TEST_F (Vst3Hosting, SilentWithNoLatency)
{
    plugin->prepare();
    // Asked here and again after rendering, so a latency that appears only once audio has run is
    // caught too.
    EXPECT_EQ (plugin->getInstance().getLatencySamples(), 0);

    // 12000 samples per channel. The output starts with no channels, so render has to give it its
    // size, which the two assertions after the call check.
    juce::AudioBuffer<float> input (2, 48000 / 4), output;
    // The fixed seed gives the same noise on every run. Each sample is scaled from 0..1 to -1..1.
    juce::Random random (3);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

    plugin->render (input, output);
    ASSERT_EQ (output.getNumChannels(), 2);
    ASSERT_EQ (output.getNumSamples(), input.getNumSamples());
    // The peak over all channels is compared with exact zero, without a tolerance, so one non-zero
    // sample fails the test.
    EXPECT_EQ (output.getMagnitude (0, output.getNumSamples()), 0.0f);
    EXPECT_EQ (plugin->getInstance().getLatencySamples(), 0);
    plugin->release();
}

TEST_F (Vst3Hosting, ParameterSetByName)
{
    juce::String error;
    // The value goes in as text and reads back in the parameter's own format, so "-6" becomes
    // "-6.00".
    EXPECT_TRUE (plugin->setParameter ("output_gain", "-6", error)) << error;
    EXPECT_EQ (plugin->getInstance().getParameters()[6]->getCurrentValueAsText(), "-6.00");
    // An unknown name has to be reported through both the return value and an error text that
    // contains the name.
    EXPECT_FALSE (plugin->setParameter ("no_such", "1", error));
    EXPECT_TRUE (error.contains ("no_such"));
}

// A host's question about a layout reaches the plug-in as a speaker arrangement.
TEST_F (Vst3Hosting, BusLayoutsAreAcceptedOnlyWhereThePluginTakesThem)
{
    auto& instance = plugin->getInstance();
    const auto stereo = instance.getBusesLayout();
    for (const auto& c : halvora::test::busLayoutCases())
    {
        if (c.disablesABus())
            continue;
        SCOPED_TRACE (c.name);
        EXPECT_EQ (instance.checkBusesLayoutSupported (c.layout()), c.accepted);
        // Checked after accepted layouts as well as refused ones, since a question must not apply
        // the layout it asks about.
        EXPECT_EQ (instance.getBusesLayout(), stereo) << "asking changes nothing";
    }

    // These lines rely on the order of the shared table: entry 2 must be a refused layout and
    // entry 0 an accepted one. Reordering the table means changing the indices here.
    EXPECT_FALSE (instance.setBusesLayout (halvora::test::busLayoutCases()[2].layout()));
    EXPECT_EQ (instance.getBusesLayout(), stereo);
    EXPECT_TRUE (instance.setBusesLayout (halvora::test::busLayoutCases()[0].layout()));
    EXPECT_EQ (instance.getBusesLayout(), halvora::test::busLayoutCases()[0].layout());
}
