#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PluginProcessor.h"
#include "ShellTestSupport.h"

class HalvoraProcessorTestAccess
{
public:
    explicit HalvoraProcessorTestAccess (HalvoraAudioProcessor& p) : proc (p) {}

    ParameterManager& parameters() { return proc.parameters; }
    auto& inputQueues() { return proc.inputQueues; }
    auto& outputQueues() { return proc.outputQueues; }
    auto& dryQueues() { return proc.dryQueues; }
    auto& parameterQueues() { return proc.parameterQueues; }
    auto& dryDelayLines() { return proc.dryDelayLines; }
    auto& highPassFilters() { return proc.highPassFilters; }
    bool poolsExist() const { return proc.updateEnginePool != nullptr && proc.backgroundProcessPool != nullptr; }
    bool queueLockExists() const { return proc.queueLock != nullptr; }
    bool fadedOut() const { return proc.fadedOut.load(); }
    bool modelBusy() const { return proc.modelBusy.load(); }
    bool resetting() const { return proc.resetting.load(); }
    bool parametersChanged() const { return proc.parametersChanged.load(); }
    int fadeRequest() const { return proc.fadeRequest.load(); }
    int dryDelaySamples() const { return proc.dryDelaySamples.load(); }
    float fadeGain() const { return proc.fadeGain.getCurrentValue(); }

    std::vector<std::atomic<float>*> rawValues() const
    {
        return { proc.wetGainValue, proc.dryGainValue, proc.inputGainValue, proc.outputGainValue,
                 proc.p1Value, proc.p2Value, proc.p3Value, proc.p4Value };
    }

private:
    HalvoraAudioProcessor& proc;
};

namespace
{
const juce::Identifier idKey ("id");
const juce::Identifier valueKey ("value");

juce::StringArray childIds (const juce::ValueTree& tree)
{
    juce::StringArray ids;
    for (const auto& child : tree)
        ids.add (child.getProperty (idKey).toString());
    return ids;
}

juce::ValueTree childWithId (const juce::ValueTree& tree, const juce::String& id)
{
    return tree.getChildWithProperty (idKey, id);
}

// Records the tree notifications as short texts, in the order they arrive.
struct RecordingListener : juce::ValueTree::Listener
{
    juce::StringArray events;

    static juce::String idOf (const juce::ValueTree& t) { return t.getProperty (idKey).toString(); }

    void valueTreePropertyChanged (juce::ValueTree& t, const juce::Identifier& property) override
    {
        events.add ("property " + idOf (t) + "." + property.toString());
    }
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree& child) override { events.add ("added " + idOf (child)); }
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree& child, int) override { events.add ("removed " + idOf (child)); }
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override { events.add ("order"); }
    void valueTreeRedirected (juce::ValueTree&) override { events.add ("redirected"); }
};

// Gives a fresh data folder (or none) before each test.
class DataFolderTest : public ::testing::Test
{
protected:
    void SetUp() override { APP_DATA_FOLDER.deleteRecursively(); }

    static juce::File logFile() { return APP_DATA_FOLDER.getChildFile ("halvora.log"); }

    static int countHeaders (const juce::String& text)
    {
        int count = 0;
        for (int i = text.indexOf ("Halvora Error Log"); i >= 0; i = text.indexOf (i + 1, "Halvora Error Log"))
            ++count;
        return count;
    }
};
} // namespace

TEST (Shell, FixedAnswers)
{
    HalvoraAudioProcessor p;
    EXPECT_EQ (p.getName(), "halvora");
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_EQ (p.getProgramName (7), "");
    EXPECT_EQ (p.getProgramName (-1), "");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());

    p.setCurrentProgram (3);
    p.changeProgramName (0, "renamed");
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
}

TEST (Shell, BusesAndMembersAfterConstruction)
{
    HalvoraAudioProcessor p;
    HalvoraProcessorTestAccess access (p);

    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getBus (false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);

    EXPECT_TRUE (access.fadedOut());
    EXPECT_FALSE (access.modelBusy());
    EXPECT_FALSE (access.resetting());
    EXPECT_TRUE (access.parametersChanged());
    EXPECT_EQ (access.fadeRequest(), 1);
    EXPECT_EQ (access.dryDelaySamples(), 0);
    EXPECT_EQ (access.fadeGain(), 0.0f);
    EXPECT_TRUE (access.poolsExist());
    EXPECT_TRUE (access.queueLockExists());
    EXPECT_NE (p.getLogger(), nullptr);
    ASSERT_NE (p.getTorchModel(), nullptr);

    for (auto* line : { access.dryDelayLines()[0].get(), access.dryDelayLines()[1].get() })
    {
        ASSERT_NE (line, nullptr);
        EXPECT_EQ (line->getSize(), 96000);
    }

    // The raw values follow the host parameters in the order wet, dry, input, output, p1..p4.
    const float defaults[] = { 1.0f, 0.5f, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f };
    const auto raw = access.rawValues();
    for (size_t i = 0; i < raw.size(); ++i)
    {
        ASSERT_NE (raw[i], nullptr);
        EXPECT_EQ (raw[i]->load(), defaults[i]) << "raw value " << i;
    }

    // A mono layout later does not change how many queues and filters exist.
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add (juce::AudioChannelSet::mono());
    mono.outputBuses.add (juce::AudioChannelSet::mono());
    p.setBusesLayout (mono);

    for (auto* queues : { &access.inputQueues(), &access.outputQueues(), &access.dryQueues() })
    {
        ASSERT_EQ (queues->size(), 2u);
        for (auto& q : *queues)
            EXPECT_EQ (q->getCapacity(), 131072u);
    }
    ASSERT_EQ (access.parameterQueues().size(), 4u);
    for (auto& q : access.parameterQueues())
        EXPECT_EQ (q->getCapacity(), 131072u);
    EXPECT_EQ (access.highPassFilters().size(), 2u);
}

TEST (Shell, OutputIsSilentAfterConstruction)
{
    HalvoraAudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::Random random (7);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
    juce::MidiBuffer midi;
    for (int block = 0; block < 4; ++block)
        p.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getMagnitude (0, 256), 0.0f);
    p.releaseResources();
}

TEST (Shell, HostParameterLayout)
{
    struct Expected { const char* id; float start, end, defaultValue; };
    const Expected expected[] = {
        { "p1", 0, 1, 0.5f }, { "p2", 0, 1, 0.5f }, { "p3", 0, 1, 0.5f }, { "p4", 0, 1, 0.5f },
        { "wet_gain", 0, 1, 1.0f }, { "dry_gain", 0, 1, 0.5f },
        { "output_gain", -30, 30, 0.0f }, { "input_gain", -30, 30, 0.0f },
    };

    HalvoraAudioProcessor p;
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 8);

    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE (expected[i].id);
        auto* param = dynamic_cast<juce::AudioParameterFloat*> (params[i]);
        ASSERT_NE (param, nullptr);
        EXPECT_EQ (param->getParameterID(), expected[i].id);
        EXPECT_EQ (param->getName (100), expected[i].id);
        EXPECT_EQ (param->getLabel(), "");
        EXPECT_EQ (param->getCategory(), juce::AudioProcessorParameter::genericParameter);

        const auto& range = param->getNormalisableRange();
        EXPECT_EQ (range.start, expected[i].start);
        EXPECT_EQ (range.end, expected[i].end);
        EXPECT_EQ (range.interval, 0.01f);
        EXPECT_EQ (range.skew, 1.0f);
        EXPECT_FALSE (range.symmetricSkew);
        EXPECT_FLOAT_EQ (range.convertFrom0to1 (static_cast<juce::AudioProcessorParameter*> (param)->getDefaultValue()), expected[i].defaultValue);
        EXPECT_FLOAT_EQ (param->get(), expected[i].defaultValue);

        // Host values land on the 0.01 grid and stay inside the range.
        param->setValueNotifyingHost (0.123456f);
        const auto snapped = param->get();
        EXPECT_NEAR (snapped, std::round (snapped * 100.0f) / 100.0f, 1.0e-4f);
        param->setValueNotifyingHost (1.5f);
        EXPECT_LE (param->get(), expected[i].end);
        param->setValueNotifyingHost (-0.5f);
        EXPECT_GE (param->get(), expected[i].start);
    }
}

TEST (Shell, StateTreeAfterConstruction)
{
    HalvoraAudioProcessor p;
    HalvoraProcessorTestAccess access (p);
    const auto state = access.parameters().state;

    EXPECT_EQ (state.getType().toString(), "HalvoraValueTree");
    EXPECT_EQ (state.getNumProperties(), 0);
    ASSERT_EQ (state.getNumChildren(), 15);
    EXPECT_EQ (childIds (state).joinIntoString (","),
               "dry_gain,input_gain,output_gain,p1,p2,p3,p4,wet_gain,"
               "plugin_version,sdk_version,model_id,preset_id,model_path,is_model_loading,instance_id");

    const std::map<juce::String, float> paramDefaults { { "dry_gain", 0.5f }, { "input_gain", 0.0f },
                                                        { "output_gain", 0.0f }, { "p1", 0.5f },
                                                        { "p2", 0.5f }, { "p3", 0.5f },
                                                        { "p4", 0.5f }, { "wet_gain", 1.0f } };

    for (const auto& child : state)
    {
        const auto id = child.getProperty (idKey).toString();
        SCOPED_TRACE (id.toStdString());
        ASSERT_EQ (child.getNumProperties(), 2);
        EXPECT_EQ (child.getPropertyName (0), idKey);
        EXPECT_EQ (child.getPropertyName (1), valueKey);
        EXPECT_TRUE (child.getProperty (idKey).isString());

        if (paramDefaults.count (id) != 0)
        {
            EXPECT_EQ (child.getType().toString(), "PARAM");
            EXPECT_FLOAT_EQ ((float) child.getProperty (valueKey), paramDefaults.at (id));
        }
        else
        {
            EXPECT_EQ (child.getType(), PARAMETER_NODE_TYPES[0]);
            EXPECT_EQ (child.getType().toString(), "PARAMX");
        }
    }

    auto value = [&state] (const char* id) { return childWithId (state, id).getProperty (valueKey); };
    EXPECT_TRUE (value ("plugin_version").isString());
    EXPECT_EQ (value ("plugin_version").toString(), "1.2.1");
    EXPECT_TRUE (value ("sdk_version").isString());
    EXPECT_EQ (value ("sdk_version").toString(), "0.2.3");
    EXPECT_TRUE (value ("model_id").isInt());
    EXPECT_EQ ((int) value ("model_id"), 0);
    EXPECT_TRUE (value ("preset_id").isInt());
    EXPECT_EQ ((int) value ("preset_id"), 0);
    EXPECT_TRUE (value ("model_path").isString());
    EXPECT_EQ (value ("model_path").toString(), "");
    EXPECT_TRUE (value ("is_model_loading").isBool());
    EXPECT_FALSE ((bool) value ("is_model_loading"));
    EXPECT_TRUE (value ("instance_id").isInt());
    EXPECT_GE ((int) value ("instance_id"), 0);

    EXPECT_EQ (access.parameters().getModelPath().toString(), "");
}

TEST (Shell, InstanceIds)
{
    // Five instances drawing the same id by chance is out of the question.
    std::set<int> ids;
    for (int i = 0; i < 5; ++i)
    {
        HalvoraAudioProcessor p;
        const auto v = HalvoraProcessorTestAccess (p).parameters().state.getChildWithProperty (idKey, "instance_id")
                           .getProperty (valueKey);
        ASSERT_TRUE (v.isInt());
        EXPECT_GE ((int) v, 0);
        ids.insert ((int) v);
    }
    EXPECT_GT (ids.size(), 1u);

    const std::pair<int, int> cases[] = { { 0, 0 }, { 5, 5 }, { -5, 5 }, { INT_MAX, INT_MAX },
                                          { INT_MIN + 1, INT_MAX }, { INT_MIN, INT_MAX } };
    for (const auto& [drawn, id] : cases)
        EXPECT_EQ (instanceIdFromDraw (drawn), id) << "drawn " << drawn;
}

// Each row: what is done to a new instance, the notifications it gives, and the
// resulting order of the last children.
TEST (Shell, HiddenParameterNotifications)
{
    struct Case
    {
        const char* name;
        std::function<void (ParameterManager&)> action;
        juce::StringArray events;
        juce::String lastChild;
        int childCount;
    };

    const Case cases[] = {
        { "add existing id", [] (ParameterManager& m) { m.addHiddenParameter ("model_path", "x.pt"); },
          {}, "instance_id", 15 },
        { "add new id", [] (ParameterManager& m) { m.addHiddenParameter ("extra", 3); },
          { "added extra" }, "extra", 16 },
        { "set unknown id", [] (ParameterManager& m) { m.setHiddenParameter ("no_such_id", 1); },
          {}, "instance_id", 15 },
        { "set differs only in case", [] (ParameterManager& m) { m.setHiddenParameter ("Model_Path", "a.pt"); },
          {}, "instance_id", 15 },
        { "set same value", [] (ParameterManager& m) { m.setHiddenParameter ("model_id", 0); },
          { "removed model_id", "added model_id" }, "model_id", 15 },
        { "set new value", [] (ParameterManager& m) { m.setHiddenParameter ("model_path", "amp.pt"); },
          { "property model_path.value", "removed model_path", "added model_path" }, "model_path", 15 },
        { "set same text as another type", [] (ParameterManager& m) { m.setHiddenParameter ("preset_id", "0"); },
          { "property preset_id.value", "removed preset_id", "added preset_id" }, "preset_id", 15 },
        { "loading on then off",
          [] (ParameterManager& m) { m.setHiddenParameter ("is_model_loading", true);
                                     m.setHiddenParameter ("is_model_loading", false); },
          { "property is_model_loading.value", "removed is_model_loading", "added is_model_loading",
            "property is_model_loading.value", "removed is_model_loading", "added is_model_loading" },
          "is_model_loading", 15 },
        { "set a host parameter node", [] (ParameterManager& m) { m.setHiddenParameter ("p1", 0.25f); },
          { "property p1.value", "removed p1", "added p1" }, "p1", 15 },
        { "model path present", [] (ParameterManager& m) { m.getModelPath(); },
          {}, "instance_id", 15 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HalvoraAudioProcessor p;
        auto& manager = HalvoraProcessorTestAccess (p).parameters();
        RecordingListener recorder;
        manager.state.addListener (&recorder);

        c.action (manager);

        manager.state.removeListener (&recorder);
        EXPECT_EQ (recorder.events.joinIntoString (" | "), c.events.joinIntoString (" | "));
        EXPECT_EQ (manager.state.getNumChildren(), c.childCount);
        EXPECT_EQ (manager.state.getChild (manager.state.getNumChildren() - 1).getProperty (idKey).toString(),
                   c.lastChild);
    }
}

TEST (Shell, HiddenParameterValuesAfterSet)
{
    HalvoraAudioProcessor p;
    auto& manager = HalvoraProcessorTestAccess (p).parameters();

    manager.setHiddenParameter ("p1", 0.25f);
    EXPECT_FLOAT_EQ (manager.getParameter ("p1")->convertFrom0to1 (manager.getParameter ("p1")->getValue()), 0.25f);

    manager.setHiddenParameter (MODEL_PATH, "amp.pt");
    EXPECT_EQ (manager.getModelPath().toString(), "amp.pt");

    // An existing node keeps its value and position when added again.
    manager.addHiddenParameter (MODEL_PATH, "other.pt");
    EXPECT_EQ (manager.getModelPath().toString(), "amp.pt");
    EXPECT_EQ (childIds (manager.state)[14], "model_path");
}

TEST (Shell, GetModelPathAddsMissingNode)
{
    HalvoraAudioProcessor p;
    auto& manager = HalvoraProcessorTestAccess (p).parameters();
    {
        const juce::ScopedLock sl (manager.hiddenParameterLock);
        manager.state.removeChild (childWithId (manager.state, "model_path"), nullptr);
    }
    ASSERT_EQ (manager.state.getNumChildren(), 14);

    RecordingListener recorder;
    manager.state.addListener (&recorder);
    const auto path = manager.getModelPath();
    manager.state.removeListener (&recorder);

    EXPECT_TRUE (path.isUndefined());
    EXPECT_EQ (path.toString(), "undefined");
    EXPECT_EQ (recorder.events.joinIntoString (" | "), "added model_path");
    ASSERT_EQ (manager.state.getNumChildren(), 15);
    const auto node = manager.state.getChild (14);
    EXPECT_EQ (node.getType().toString(), "PARAMX");
    EXPECT_EQ (node.getProperty (idKey).toString(), "model_path");
    EXPECT_TRUE (node.getProperty (valueKey).isUndefined());
}

// Listeners reached from setHiddenParameter run with the lock held, so another
// thread cannot take it meanwhile, while the same thread can (re-entrant).
TEST (Shell, ListenersRunUnderHiddenParameterLock)
{
    HalvoraAudioProcessor p;
    auto& manager = HalvoraProcessorTestAccess (p).parameters();

    struct LockProbe : juce::ValueTree::Listener
    {
        explicit LockProbe (ParameterManager& m) : manager (m) {}
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override
        {
            heldElsewhere = isLockedByAnyThread (manager.hiddenParameterLock);
            modelPathInside = manager.getModelPath().toString();
        }
        ParameterManager& manager;
        bool heldElsewhere = false;
        juce::String modelPathInside;
    } probe (manager);

    manager.state.addListener (&probe);
    manager.setHiddenParameter (MODEL_PATH, "amp.pt");
    manager.state.removeListener (&probe);

    EXPECT_TRUE (probe.heldElsewhere);
    EXPECT_EQ (probe.modelPathInside, "amp.pt");
}

TEST_F (DataFolderTest, FirstRunCreatesFoldersAndLog)
{
    ASSERT_FALSE (APP_DATA_FOLDER.exists());
    EXPECT_TRUE (APP_DATA_FOLDER.getFullPathName().endsWith ("/.config/Ferix/Halvora"));
    {
        HalvoraAudioProcessor p;
    }
    EXPECT_TRUE (APP_DATA_FOLDER.isDirectory());
    for (auto* name : { "models", "presets" })
    {
        const auto folder = APP_DATA_FOLDER.getChildFile (name);
        EXPECT_TRUE (folder.isDirectory()) << name;
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0) << name;
    }
    ASSERT_TRUE (logFile().existsAsFile());

    const auto text = logFile().loadFileAsString();
    EXPECT_EQ (countHeaders (text), 1);
    EXPECT_TRUE (text.startsWith ("\r\n" + juce::String::repeatedString ("*", 58) + "\r\nHalvora Error Log\r\nLog started: "));
}

TEST_F (DataFolderTest, SecondRunOnlyAddsAHeader)
{
    {
        HalvoraAudioProcessor p;
    }
    const auto model = APP_DATA_FOLDER.getChildFile ("models/amp.pt");
    ASSERT_TRUE (model.replaceWithText ("model bytes"));
    const auto firstLog = logFile().loadFileAsString();
    {
        HalvoraAudioProcessor p;
    }
    const auto secondLog = logFile().loadFileAsString();
    EXPECT_TRUE (secondLog.startsWith (firstLog));
    EXPECT_EQ (countHeaders (secondLog), 2);
    EXPECT_EQ (model.loadFileAsString(), "model bytes");
    EXPECT_EQ (APP_DATA_FOLDER.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3);
}

TEST_F (DataFolderTest, LongLogIsCutToItsLast128KiB)
{
    ASSERT_TRUE (APP_DATA_FOLDER.createDirectory());
    std::string lines;
    for (int i = 0; lines.size() < 300 * 1024; ++i)
        lines += "line " + std::to_string (1000000 + i) + "\n";
    const juce::String original (lines);
    ASSERT_TRUE (logFile().replaceWithText (original, false, false, nullptr));
    const auto originalSize = logFile().getSize();
    ASSERT_GT (originalSize, 128 * 1024);
    {
        HalvoraAudioProcessor p;
    }
    const auto text = logFile().loadFileAsString();
    const auto headerStart = text.indexOf ("\r\n*****");
    ASSERT_GT (headerStart, 0);
    const auto kept = text.substring (0, headerStart);

    // The kept part is the tail of the old log, cut at a line break within its last 128 KiB.
    EXPECT_LE (kept.length(), 128 * 1024);
    EXPECT_GT (kept.length(), 128 * 1024 - 20);
    EXPECT_TRUE (original.endsWith (kept));
    EXPECT_TRUE (kept.startsWith ("\n"));
    EXPECT_EQ (countHeaders (text), 1);
}

TEST_F (DataFolderTest, LogOfExactly128KiBKeepsItsContent)
{
    ASSERT_TRUE (APP_DATA_FOLDER.createDirectory());
    const auto original = juce::String::repeatedString ("abcdefg\n", 128 * 1024 / 8);
    ASSERT_TRUE (logFile().replaceWithText (original, false, false, nullptr));
    ASSERT_EQ (logFile().getSize(), 128 * 1024);
    {
        HalvoraAudioProcessor p;
    }
    EXPECT_TRUE (logFile().loadFileAsString().startsWith (original + "\r\n****"));
}

TEST_F (DataFolderTest, PlainFileNamedModelsStaysAFile)
{
    ASSERT_TRUE (APP_DATA_FOLDER.createDirectory());
    const auto models = APP_DATA_FOLDER.getChildFile ("models");
    ASSERT_TRUE (models.replaceWithText ("not a folder"));
    {
        HalvoraAudioProcessor p;
    }
    EXPECT_TRUE (models.existsAsFile());
    EXPECT_EQ (models.loadFileAsString(), "not a folder");
    EXPECT_TRUE (APP_DATA_FOLDER.getChildFile ("presets").isDirectory());
    EXPECT_TRUE (logFile().existsAsFile());
}
