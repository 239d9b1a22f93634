/*
 * Builds real HalvoraAudioProcessor instances and checks them from three sides: what a host sees,
 * what the parameter tree holds, and what is left on disk. Tests that look inside fetch the
 * ParameterManager through HalvoraProcessorTestAccess, act on it, and compare child order, values
 * and the notifications a listener recorded. The DataFolderTest cases delete the data folder first
 * and let each instance end before they read the disk. Building a processor writes to that one
 * shared folder, so these tests must not run at the same time as others that use it.
 */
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
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/ShellTestSupport.h"

using namespace halvora::test;

namespace
{
// The two properties of a parameter node; StateTreeAfterConstruction checks that the id comes
// first and the value second.
const juce::Identifier idKey ("id");
const juce::Identifier valueKey ("value");

// Keeps the tree's child order, so comparing the joined ids checks positions as well as presence.
juce::StringArray childIds (const juce::ValueTree& tree)
{
    juce::StringArray ids;
    for (const auto& child : tree)
        ids.add (child.getProperty (idKey).toString());
    return ids;
}

// Gives an invalid tree when no child matches. Reading a property from that yields a void value,
// so a missing id fails the type checks in the tests instead of crashing.
juce::ValueTree childWithId (const juce::ValueTree& tree, const juce::String& id)
{
    return tree.getChildWithProperty (idKey, id);
}

// Records the tree notifications as short texts, in the order they arrive.
struct RecordingListener : juce::ValueTree::Listener
{
    // The tests join these with " | " and compare one string, so a failure prints the whole
    // sequence and a wrong order counts as a difference.
    juce::StringArray events;

    static juce::String idOf (const juce::ValueTree& t) { return t.getProperty (idKey).toString(); }

    // Records which property changed but not its new value: setting the model path gives "property
    // model_path.value".
    void valueTreePropertyChanged (juce::ValueTree& t, const juce::Identifier& property) override
    {
        events.add ("property " + idOf (t) + "." + property.toString());
    }
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree& child) override { events.add ("added " + idOf (child)); }
    // The child passed in has already left the tree but still carries its properties, so its id
    // can be read.
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree& child, int) override { events.add ("removed " + idOf (child)); }
    // No expected list contains "order" or "redirected". They are recorded so that moving a node
    // in place, or replacing the whole tree, shows up as a failure.
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override { events.add ("order"); }
    void valueTreeRedirected (juce::ValueTree&) override { events.add ("redirected"); }
};

// Gives a fresh data folder (or none) before each test.
class DataFolderTest : public ::testing::Test
{
protected:
    // Leaves no folder behind. A test that needs one before the first instance is built has to
    // create it itself.
    void SetUp() override { APP_DATA_FOLDER.deleteRecursively(); }

    static juce::File logFile() { return APP_DATA_FOLDER.getChildFile ("halvora.log"); }

    static int countHeaders (const juce::String& text)
    {
        int count = 0;
        // The overload with a start index takes it as the first argument. Each search starts one
        // character after the last hit, and -1 ends the loop.
        for (int i = text.indexOf ("Halvora Error Log"); i >= 0; i = text.indexOf (i + 1, "Halvora Error Log"))
            ++count;
        return count;
    }
};
} // namespace

// What a host meets in a new instance: one stereo bus each way, no latency, no
// model at work, and silence from the first block, in stereo and after the host
// switches to mono and back.
TEST (Shell, NewInstanceAsAHostMeetsIt)
{
    HalvoraAudioProcessor p;

    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getBus (false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (p.getLatencySamples(), 0);
    EXPECT_FALSE (p.isModelBusy());
    EXPECT_TRUE (p.isFadedOut());

    struct Step
    {
        const char* name;
        juce::AudioChannelSet layout;
        int blockSize;
    };
    // All steps run on the same instance, so each meets the state the one before left. The last
    // also raises the block size from 512 to 8192, beyond what was prepared earlier.
    const Step steps[] = { { "stereo", juce::AudioChannelSet::stereo(), 512 },
                           { "mono", juce::AudioChannelSet::mono(), 512 },
                           { "stereo again, longer blocks", juce::AudioChannelSet::stereo(), 8192 } };
    // A fixed seed feeds the same noise in every run.
    juce::Random random (11);
    juce::MidiBuffer midi;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (step.layout);
        layout.outputBuses.add (step.layout);
        // The layout changes before prepareToPlay, and releaseResources ends each step, so the
        // buses never change while the processor is prepared.
        ASSERT_TRUE (p.setBusesLayout (layout));
        p.prepareToPlay (48000.0, step.blockSize);

        const auto channels = step.layout.size();
        for (int block = 0; block < 8; ++block)
        {
            juce::AudioBuffer<float> buffer (channels, step.blockSize);
            // nextFloat gives 0 up to but not including 1, which becomes -1 up to 1. The input
            // must not be silent, or the check for silence would prove nothing.
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < step.blockSize; ++i)
                    buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
            p.processBlock (buffer, midi);
            // processBlock works in place, so the noise has to be overwritten. The magnitude is
            // the largest absolute sample, and exactly 0 leaves no room for a faint residue.
            for (int ch = 0; ch < channels; ++ch)
                ASSERT_EQ (buffer.getMagnitude (ch, 0, step.blockSize), 0.0f) << "block " << block << ", channel " << ch;
        }
        EXPECT_EQ (p.getLatencySamples(), 0);
        p.releaseResources();
    }
}

// The host parameters as a host enumerates them: IDs and names, no unit, the
// range ends, the default and points between as the host shows them (the scale
// is linear), and host values landing on the 0.01 grid inside the range.
TEST (Shell, HostParameterLayout)
{
    struct Expected
    {
        const char* id;
        // Texts at the normalised positions 0, 0.25, 0.5 and 1. For the gains from -30 to 30,
        // position 0.25 is -30 + 0.25 * 60 = -15.00.
        const char *minText, *quarterText, *midText, *maxText, *defaultText;
        // Normalised, not in the units of the texts: 0.5 for output_gain is the middle of -30 to
        // 30 and so shows as 0.00.
        float defaultValue;
    };
    // Row i is compared with parameter i, so the rows must follow the order in which the processor
    // lists its parameters. The state tree orders the same ids differently.
    const Expected expected[] = {
        { "p1", "0.00", "0.25", "0.50", "1.00", "0.50", 0.5f },
        { "p2", "0.00", "0.25", "0.50", "1.00", "0.50", 0.5f },
        { "p3", "0.00", "0.25", "0.50", "1.00", "0.50", 0.5f },
        { "p4", "0.00", "0.25", "0.50", "1.00", "0.50", 0.5f },
        { "wet_gain", "0.00", "0.25", "0.50", "1.00", "1.00", 1.0f },
        { "dry_gain", "0.00", "0.25", "0.50", "1.00", "0.50", 0.5f },
        { "output_gain", "-30.00", "-15.00", "0.00", "30.00", "0.00", 0.5f },
        { "input_gain", "-30.00", "-15.00", "0.00", "30.00", "0.00", 0.5f },
    };

    HalvoraAudioProcessor p;
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 8);

    for (int i = 0; i < 8; ++i)
    {
        const auto& want = expected[i];
        SCOPED_TRACE (want.id);
        auto* param = params[i];
        // The ID is not available from the basic parameter type, hence the cast. A null result
        // stops the test before it is used.
        auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (param);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterID(), want.id);
        EXPECT_EQ (param->getName (100), want.id);
        EXPECT_EQ (param->getLabel(), "");
        EXPECT_EQ (param->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_TRUE (param->isAutomatable());

        EXPECT_EQ (param->getText (0.0f, 64), want.minText);
        EXPECT_EQ (param->getText (0.25f, 64), want.quarterText);
        EXPECT_EQ (param->getText (0.5f, 64), want.midText);
        EXPECT_EQ (param->getText (1.0f, 64), want.maxText);
        EXPECT_FLOAT_EQ (param->getDefaultValue(), want.defaultValue);
        EXPECT_FLOAT_EQ (param->getValue(), want.defaultValue);
        EXPECT_EQ (param->getCurrentValueAsText(), want.defaultText);
        // The texts must also be readable the other way, as when a user types a value into the
        // host.
        EXPECT_NEAR (param->getValueForText (want.minText), 0.0f, 1.0e-6f);
        EXPECT_NEAR (param->getValueForText (want.maxText), 1.0f, 1.0e-6f);

        // Host values land on the 0.01 grid and stay inside the range.
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
        ASSERT_NE (ranged, nullptr);
        // For a 0 to 1 range this snaps to 0.12. For the gains, -30 + 0.123456 * 60 = -22.59264
        // snaps to -22.59.
        param->setValueNotifyingHost (0.123456f);
        const auto snapped = ranged->convertFrom0to1 (param->getValue());
        // Compares the value with its own nearest hundredth. The tolerance absorbs float error
        // from converting to the normalised value and back, yet is far smaller than one grid step.
        EXPECT_NEAR (snapped, std::round (snapped * 100.0f) / 100.0f, 1.0e-4f);
        // Normalised values beyond 0 and 1 must end at the range ends, shown by the same texts as
        // in the table.
        param->setValueNotifyingHost (1.5f);
        EXPECT_EQ (param->getCurrentValueAsText(), want.maxText);
        param->setValueNotifyingHost (-0.5f);
        EXPECT_EQ (param->getCurrentValueAsText(), want.minText);
    }
}

TEST (Shell, StateTreeAfterConstruction)
{
    HalvoraAudioProcessor p;
    auto& manager = HalvoraProcessorTestAccess::parameters (p);
    // A ValueTree is a handle, so this refers to the manager's own nodes and is not a copy of
    // them.
    const auto state = manager.state;

    EXPECT_EQ (state.getType().toString(), "HalvoraValueTree");
    EXPECT_EQ (state.getNumProperties(), 0);
    ASSERT_EQ (state.getNumChildren(), 15);
    // The host parameters come first, sorted by id, and the hidden ones follow.
    // HiddenParameterNotifications relies on instance_id being the last.
    EXPECT_EQ (childIds (state).joinIntoString (","),
               "dry_gain,input_gain,output_gain,p1,p2,p3,p4,wet_gain,"
               "plugin_version,sdk_version,model_id,preset_id,model_path,is_model_loading,instance_id");

    // In the parameter's own units, unlike the normalised defaults in HostParameterLayout:
    // output_gain is 0.0 here and 0.5 there, both meaning 0.00.
    const std::map<juce::String, float> paramDefaults { { "dry_gain", 0.5f }, { "input_gain", 0.0f }, { "output_gain", 0.0f }, { "p1", 0.5f }, { "p2", 0.5f }, { "p3", 0.5f }, { "p4", 0.5f }, { "wet_gain", 1.0f } };

    for (const auto& child : state)
    {
        const auto id = child.getProperty (idKey).toString();
        SCOPED_TRACE (id.toStdString());
        ASSERT_EQ (child.getNumProperties(), 2);
        EXPECT_EQ (child.getPropertyName (0), idKey);
        EXPECT_EQ (child.getPropertyName (1), valueKey);
        EXPECT_TRUE (child.getProperty (idKey).isString());

        // Any id outside the map counts as hidden, so a new host parameter has to be entered there
        // or it fails the PARAMX check.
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

    // Returns the raw value, so the checks below can tell an int from a string or a bool. The type
    // matters, because setting "0" over the int 0 counts as a change.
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
    // The id differs from instance to instance, so only its type and sign can be checked here.
    EXPECT_GE ((int) value ("instance_id"), 0);

    EXPECT_EQ (manager.getModelPath().toString(), "");
}

TEST (Shell, InstanceIds)
{
    // Five instances drawing the same id by chance is out of the question.
    std::set<int> ids;
    for (int i = 0; i < 5; ++i)
    {
        HalvoraAudioProcessor p;
        const auto v = HalvoraProcessorTestAccess::parameters (p).state.getChildWithProperty (idKey, "instance_id").getProperty (valueKey);
        ASSERT_TRUE (v.isInt());
        EXPECT_GE ((int) v, 0);
        ids.insert ((int) v);
    }
    EXPECT_GT (ids.size(), 1u);

    // A negative draw loses its sign, so -5 gives 5. INT_MIN has no positive counterpart in int,
    // and negating it would overflow, so it maps to INT_MAX, the same id as INT_MIN + 1.
    const std::pair<int, int> cases[] = { { 0, 0 }, { 5, 5 }, { -5, 5 }, { INT_MAX, INT_MAX }, { INT_MIN + 1, INT_MAX }, { INT_MIN, INT_MAX } };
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
        // 15 is the count after construction. Setting a value must not change it, and only adding
        // a new id raises it to 16.
        int childCount;
    };

    // Setting a known id removes its node and adds it again at the end, even when the value stays
    // the same. The property event comes first, and only if value or type differs. Ids are
    // case-sensitive, and setting an unknown one does nothing.
    const Case cases[] = {
        { "add existing id", [] (ParameterManager& m) { m.addHiddenParameter ("model_path", "x.pt"); }, {}, "instance_id", 15 },
        { "add new id", [] (ParameterManager& m) { m.addHiddenParameter ("extra", 3); }, { "added extra" }, "extra", 16 },
        { "set unknown id", [] (ParameterManager& m) { m.setHiddenParameter ("no_such_id", 1); }, {}, "instance_id", 15 },
        { "set differs only in case", [] (ParameterManager& m) { m.setHiddenParameter ("Model_Path", "a.pt"); }, {}, "instance_id", 15 },
        { "set same value", [] (ParameterManager& m) { m.setHiddenParameter ("model_id", 0); }, { "removed model_id", "added model_id" }, "model_id", 15 },
        { "set new value", [] (ParameterManager& m) { m.setHiddenParameter ("model_path", "amp.pt"); }, { "property model_path.value", "removed model_path", "added model_path" }, "model_path", 15 },
        { "set same text as another type", [] (ParameterManager& m) { m.setHiddenParameter ("preset_id", "0"); }, { "property preset_id.value", "removed preset_id", "added preset_id" }, "preset_id", 15 },
        { "loading on then off",
          [] (ParameterManager& m) { m.setHiddenParameter ("is_model_loading", true);
                                     // Two sets give two full runs of events: nothing is merged,
                                     // although the value ends where it began.
                                     m.setHiddenParameter ("is_model_loading", false); },
          { "property is_model_loading.value", "removed is_model_loading", "added is_model_loading",
            "property is_model_loading.value", "removed is_model_loading", "added is_model_loading" },
          "is_model_loading",
          15 },
        { "set a host parameter node", [] (ParameterManager& m) { m.setHiddenParameter ("p1", 0.25f); }, { "property p1.value", "removed p1", "added p1" }, "p1", 15 },
        { "model path present", [] (ParameterManager& m) { m.getModelPath(); }, {}, "instance_id", 15 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each row needs its own instance, since most actions reorder the children and the next
        // row expects the order after construction.
        HalvoraAudioProcessor p;
        auto& manager = HalvoraProcessorTestAccess::parameters (p);
        RecordingListener recorder;
        // Attached after construction, so the events of building the tree are not recorded.
        // Listeners belong to the one ValueTree object they were added to, so adding and removing
        // must both go through manager.state.
        manager.state.addListener (&recorder);

        c.action (manager);

        // The tree keeps only a pointer to the recorder, and the recorder is destroyed before the
        // processor. Left attached, it could be called after its end.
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
    auto& manager = HalvoraProcessorTestAccess::parameters (p);

    manager.setHiddenParameter ("p1", 0.25f);
    // Writing to the node must reach the host parameter itself, and taking the node out and
    // putting it back must not reset it.
    EXPECT_FLOAT_EQ (manager.getParameter ("p1")->convertFrom0to1 (manager.getParameter ("p1")->getValue()), 0.25f);

    manager.setHiddenParameter (MODEL_PATH, "amp.pt");
    EXPECT_EQ (manager.getModelPath().toString(), "amp.pt");

    // An existing node keeps its value and position when added again.
    manager.addHiddenParameter (MODEL_PATH, "other.pt");
    EXPECT_EQ (manager.getModelPath().toString(), "amp.pt");
    // Index 14 is the last of 15 places. The set moved the node there, and the refused add must
    // leave it there.
    EXPECT_EQ (childIds (manager.state)[14], "model_path");
}

TEST (Shell, GetModelPathAddsMissingNode)
{
    HalvoraAudioProcessor p;
    auto& manager = HalvoraProcessorTestAccess::parameters (p);
    {
        // The test edits the tree directly, so it takes the lock that setHiddenParameter holds
        // while it changes nodes.
        const juce::ScopedLock sl (manager.hiddenParameterLock);
        manager.state.removeChild (childWithId (manager.state, "model_path"), nullptr);
    }
    ASSERT_EQ (manager.state.getNumChildren(), 14);

    RecordingListener recorder;
    manager.state.addListener (&recorder);
    const auto path = manager.getModelPath();
    manager.state.removeListener (&recorder);

    // Undefined is a value of its own, neither void nor empty text. Turned into a string it reads
    // "undefined", so a test for an empty path does not detect it.
    EXPECT_TRUE (path.isUndefined());
    EXPECT_EQ (path.toString(), "undefined");
    EXPECT_EQ (recorder.events.joinIntoString (" | "), "added model_path");
    ASSERT_EQ (manager.state.getNumChildren(), 15);
    // The new node goes to the end, index 14 of 15. The removal above happened before the recorder
    // was attached, so only the adding is recorded.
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
    auto& manager = HalvoraProcessorTestAccess::parameters (p);

    struct LockProbe : juce::ValueTree::Listener
    {
        explicit LockProbe (ParameterManager& m) : manager (m) {}
        // Runs inside setHiddenParameter, before that call returns. At this point the node has its
        // new value and has not yet been removed for its move to the end, so getModelPath finds
        // it.
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override
        {
            heldElsewhere = isLockedByAnyThread (manager.hiddenParameterLock);
            modelPathInside = manager.getModelPath().toString();
        }
        ParameterManager& manager;
        // Starts as false, so the test also fails if the listener is never called.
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
    // Confirms that the folder is gone, so everything found below was made by the instance.
    ASSERT_FALSE (APP_DATA_FOLDER.exists());
    EXPECT_TRUE (APP_DATA_FOLDER.getFullPathName().endsWith ("/.config/Ferix/Halvora"));
    {
        // The inner scope ends the instance before the disk is checked, so both its start and its
        // shutdown are covered.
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
    // The time after "Log started: " varies, so only the text up to it is compared.
    EXPECT_TRUE (text.startsWith ("\r\n" + juce::String::repeatedString ("*", 58) + "\r\nHalvora Error Log\r\nLog started: "));
}

TEST_F (DataFolderTest, SecondRunOnlyAddsAHeader)
{
    {
        HalvoraAudioProcessor p;
    }
    const auto model = APP_DATA_FOLDER.getChildFile ("models/amp.pt");
    // Stands for a file the user put there; the second start must leave its content alone.
    ASSERT_TRUE (model.replaceWithText ("model bytes"));
    const auto firstLog = logFile().loadFileAsString();
    {
        HalvoraAudioProcessor p;
    }
    const auto secondLog = logFile().loadFileAsString();
    // The old text must be an unchanged prefix, which shows that the second run appends and does
    // not rewrite.
    EXPECT_TRUE (secondLog.startsWith (firstLog));
    EXPECT_EQ (countHeaders (secondLog), 2);
    EXPECT_EQ (model.loadFileAsString(), "model bytes");
    // Counts direct children only: models, presets and the log. A stray temporary file would make
    // it four.
    EXPECT_EQ (APP_DATA_FOLDER.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3);
}

// What a user reads in a log that has grown when an instance opens it: a log
// within 128 KiB is kept whole; a longer one keeps its newest lines, whole, as
// much of them as 128 KiB holds. The new session's header follows once.
TEST_F (DataFolderTest, OpenedLogKeepsItsNewestLinesWithin128KiB)
{
    struct Case
    {
        const char* name;
        int lines;
        bool keptWhole;
    };
    constexpr int lineBytes = 8; // "L000123\n"
    // 128 KiB is 131072 bytes or 16384 lines, the largest log still kept whole. 300 KiB is 38400
    // lines, so six digits are enough and every line has the same length.
    const Case cases[] = { { "short", 512, true },
                           { "exactly 128 KiB", 128 * 1024 / lineBytes, true },
                           { "300 KiB", 300 * 1024 / lineBytes, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // SetUp runs once per test, not once per row, so the log of the previous row has to go
        // here.
        APP_DATA_FOLDER.deleteRecursively();
        ASSERT_TRUE (APP_DATA_FOLDER.createDirectory());
        juce::String original;
        for (int i = 0; i < c.lines; ++i)
            original << "L" << juce::String (i).paddedLeft ('0', 6) << "\n";
        ASSERT_TRUE (logFile().replaceWithText (original, false, false, nullptr));
        ASSERT_EQ (logFile().getSize(), (juce::int64) c.lines * lineBytes);
        {
            HalvoraAudioProcessor p;
        }
        const auto text = logFile().loadFileAsString();
        EXPECT_EQ (countHeaders (text), 1);
        // The numbered lines contain neither "\r" nor "*", so the first match is where the new
        // header starts. A position above 0 means that some old lines were kept.
        const auto headerStart = text.indexOf ("\r\n*****");
        ASSERT_GT (headerStart, 0);
        const auto kept = text.substring (0, headerStart);

        if (c.keptWhole)
        {
            EXPECT_EQ (kept, original);
            continue;
        }
        EXPECT_LE (kept.length(), 128 * 1024);
        // Allows for the partial line dropped at the cut. With whole lines of 8 bytes, more than
        // 131052 means at least 131056, so at most two lines below the limit.
        EXPECT_GT (kept.length(), 128 * 1024 - 20);
        EXPECT_TRUE (original.endsWith (kept)) << "the newest lines, unchanged";
        EXPECT_FALSE (text.contains ("L000000")) << "the oldest line is gone";

        // Cut at a line break: every line left is a whole one.
        juce::StringArray lines;
        // Trimming drops the final line break, so no empty last entry can fail the length check.
        lines.addLines (kept.trim());
        // With no lines the loop below would pass without checking anything.
        ASSERT_FALSE (lines.isEmpty());
        // A whole line is "L" and six digits, 7 characters without the break. A line cut in the
        // middle would be shorter or lack the "L".
        for (const auto& line : lines)
            ASSERT_TRUE (line.length() == lineBytes - 1 && line.startsWith ("L")) << line;
    }
}

TEST_F (DataFolderTest, PlainFileNamedModelsStaysAFile)
{
    ASSERT_TRUE (APP_DATA_FOLDER.createDirectory());
    const auto models = APP_DATA_FOLDER.getChildFile ("models");
    // Occupies the name of a folder the processor wants to create. The instance must neither
    // replace the file nor stop there: presets and the log still have to appear.
    ASSERT_TRUE (models.replaceWithText ("not a folder"));
    {
        HalvoraAudioProcessor p;
    }
    EXPECT_TRUE (models.existsAsFile());
    EXPECT_EQ (models.loadFileAsString(), "not a folder");
    EXPECT_TRUE (APP_DATA_FOLDER.getChildFile ("presets").isDirectory());
    EXPECT_TRUE (logFile().existsAsFile());
}
