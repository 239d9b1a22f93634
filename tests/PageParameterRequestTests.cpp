/*
 * Runs the page's request functions on real parameter trees: plain and hidden parameter writes,
 * the model path, and the metadata the page is given. Most tests are tables: a row is turned into
 * a request object, the function is called, and the tree, the raw parameter value or the recorded
 * notifications are compared with the row. RecordingListener links the order of the tree's
 * notifications to the two locks a write has to hold. The metadata tests add a small synthetic
 * processor, because the plug-in's own host parameters are all described as floats.
 */
#include <cmath>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PageRequests.h"
#include "ParameterMetadata.h"
#include "fixtures/PageTestSupport.h"
#include "PluginProcessor.h"
#include "fixtures/StubProcessor.h"

using namespace halvora::test;

using namespace corvane::BrowserIntegration;

namespace
{
const juce::Identifier idKey ("id");
const juce::Identifier valueKey ("value");

juce::String xmlOf (const juce::ValueTree& tree)
{
    return tree.toXmlString();
}

// Returns the first match in child order, so a repeated id hides the later node. Without a match
// the result is an invalid tree, whose properties read as void rather than failing.
juce::ValueTree nodeWithId (const juce::ValueTree& root, const juce::String& id)
{
    for (auto child : root)
        if (child.getProperty (idKey).toString() == id)
            return child;
    return {};
}

// An empty root gives index -1, for which getChild returns an invalid tree, so the result is then
// empty text.
juce::String lastChildId (const juce::ValueTree& root)
{
    return root.getChild (root.getNumChildren() - 1).getProperty (idKey).toString();
}

// Probes from a second thread because a juce::CriticalSection is re-entrant: tryEnter on the
// thread that already holds it would succeed and hide the fact. True means that some thread holds
// the lock, and get() blocks until the probe has answered.
bool heldElsewhere (juce::CriticalSection& lock)
{
    return std::async (std::launch::async, [&lock] {
               if (! lock.tryEnter())
                   return true;
               // The probe must give the lock back on the thread that took it, or the code under
               // test would block on its next entry.
               lock.exit();
               return false;
           })
        .get();
}

// Records the tree's notifications in order, and whether both locks were held meanwhile.
class RecordingListener : public juce::ValueTree::Listener
{
public:
    // A listener belongs to the particular ValueTree handle it was added to, so the recorder keeps
    // its own handle in a member. The locks are held by reference and must outlive the recorder.
    RecordingListener (juce::ValueTree treeToWatch, juce::CriticalSection& clientLockToCheck, juce::CriticalSection& hiddenLockToCheck)
        : tree (treeToWatch), clientLock (clientLockToCheck), hiddenLock (hiddenLockToCheck)
    {
        tree.addListener (this);
    }
    ~RecordingListener() override { tree.removeListener (this); }

    void valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier& property) override
    {
        // Changes to descendants arrive here too. The handles compare equal when they share a
        // node, which tells the root from a child that is named by its id.
        const auto who = node == tree ? juce::String ("root") : node.getProperty (idKey).toString();
        record ("changed " + who + " " + property.toString());
    }
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree& child) override
    {
        record ("added " + child.getProperty (idKey).toString());
    }
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree& child, int) override
    {
        // The removed child still carries its properties at this point, so its id can be read
        // although it has left the tree.
        record ("removed " + child.getProperty (idKey).toString());
    }

    juce::StringArray events;
    // Stays false once any event found a lock free. It is also true when nothing was recorded, so
    // it means something only together with a check of the events.
    bool locksHeldThroughout = true;

private:
    // Runs inside the tree's synchronous callback, on the thread making the change, so the locks
    // are probed in the middle of the write and not after it.
    void record (const juce::String& event)
    {
        events.add (event);
        locksHeldThroughout = locksHeldThroughout && heldElsewhere (clientLock) && heldElsewhere (hiddenLock);
    }

    juce::ValueTree tree;
    juce::CriticalSection& clientLock;
    juce::CriticalSection& hiddenLock;
};

struct HostListener : public juce::AudioProcessorParameter::Listener
{
    // Counts every value notification, whichever parameter it came from. Gestures are ignored.
    void parameterValueChanged (int, float) override { ++changes; }
    void parameterGestureChanged (int, bool) override {}
    int changes = 0;
};
} // namespace

// A number is turned into text, so 12 becomes "12". A missing key, a value that is no object and a
// void request all give empty text.
TEST (PageRequestUid, ReadAsText)
{
    EXPECT_EQ (requestUid (requestData ({ { "uid", "abc" } })), "abc");
    EXPECT_EQ (requestUid (requestData ({ { "uid", 12 } })), "12");
    EXPECT_EQ (requestUid (requestData ({})), "");
    EXPECT_EQ (requestUid (juce::var ("not an object")), "");
    EXPECT_EQ (requestUid (juce::var()), "");
}

TEST (PageSetParameter, Table)
{
    juce::Array<juce::var> anArray { 1, 2 };
    struct Case
    {
        const char* id;
        juce::var value; // void: key absent
        float expected; // plain value of `id` afterwards; NaN: nothing may change
    };
    // NaN can serve as the marker because no row expects it as a stored value. It has to be tested
    // with isnan, since NaN is unequal even to itself.
    const auto unchanged = std::numeric_limits<float>::quiet_NaN();
    // Among the exponent rows, "-2.5E+00000001" has eight exponent digits and is accepted as -2.5
    // * 10 = -25, while "1e000000001" with nine leaves p1 alone. "1e-99999999" is accepted and
    // ends up as 0.
    const Case cases[] = {
        { "p1", 0.25, 0.25f },
        { "p1", "0.25", 0.25f },
        { "p1", 0, 0.0f },
        { "p1", "+.75", 0.75f },
        { "p1", true, 1.0f },
        { "p1", false, 0.0f },
        { "output_gain", "-6", -6.0f },
        { "output_gain", "1e1", 10.0f },
        { "p1", "0.25abc", unchanged },
        { "p1", "abc", unchanged },
        { "p1", "", unchanged },
        { "p1", " 0.25", unchanged },
        { "p1", "0x10", unchanged },
        { "p1", "1e999", unchanged },
        { "p1", "1e99999999999", unchanged }, // overflows the framework's exponent reading
        { "p1", "1e000000001", unchanged },
        { "p1", "0.00000000000000000000000000000000000000001e40", unchanged }, // 0 to the framework
        { "p1", "1e-99999999", 0.0f },
        { "output_gain", "-2.5E+00000001", -25.0f },
        { "p1", "nan", unchanged },
        { "p1", "inf", unchanged },
        { "p1", std::numeric_limits<double>::quiet_NaN(), unchanged },
        { "p1", std::numeric_limits<double>::infinity(), unchanged },
        { "p1", {}, unchanged },
        { "p1", anArray, unchanged },
        { "p1", requestData ({ { "x", 1 } }), unchanged },
        { "model_path", 0.3, unchanged },
        { "nope", 0.3, unchanged },
        { "", 0.3, unchanged },
        { "P1", 0.3, unchanged },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " = " + c.value.toString().toStdString());
        // A new processor for each row keeps an accepted value from becoming the starting point of
        // the next row.
        HalvoraAudioProcessor processor;
        auto& parameters = processor.getParameterManager();
        HostListener host;
        // The accepted rows use only these two ids, so one listener on both sees the expected
        // change and would also count an unwanted one on the other parameter.
        parameters.getParameter ("p1")->addListener (&host);
        parameters.getParameter ("output_gain")->addListener (&host);
        // The whole tree as text, so that a refused row is caught if it changes a property, adds a
        // node or merely reorders the children.
        const auto before = xmlOf (parameters.state);

        // The var refers to a shared object, so setting a property through getDynamicObject
        // changes this same request. A void value leaves the key out, which makes the row with {}
        // a request without "value".
        auto data = requestData ({ { "id", c.id } });
        if (! c.value.isVoid())
            data.getDynamicObject()->setProperty ("value", c.value);
        setParameter (data, parameters);

        if (std::isnan (c.expected))
        {
            EXPECT_EQ (xmlOf (parameters.state), before);
            EXPECT_EQ (host.changes, 0);
        }
        else
        {
            // The raw value is in plain units, not the normalised 0 to 1 range: "-6" for
            // output_gain has to read back as -6.
            EXPECT_NEAR (parameters.getRawParameterValue (c.id)->load(), c.expected, 1e-6);
            // The node takes the value as it came, not turned into text.
            const auto stored = nodeWithId (parameters.state, c.id).getProperty (valueKey);
            EXPECT_EQ (stored.isString(), c.value.isString());
            EXPECT_EQ (host.changes, 1);
        }
        // host is declared after processor and is therefore destroyed first. Without this the
        // parameters would keep a pointer to a dead listener.
        parameters.getParameter ("p1")->removeListener (&host);
        parameters.getParameter ("output_gain")->removeListener (&host);
    }
}

// The plug-in's own tree, with the locks the client passes in.
class TreeRequests : public ::testing::Test
{
protected:
    HalvoraAudioProcessor processor;
    // This reference and root below are initialised from members declared above them, so the order
    // of declaration has to stay.
    ParameterManager& parameters = processor.getParameterManager();
    juce::CriticalSection clientLock;
    // A handle to the live tree, not a copy of its contents: edits made through the requests show
    // here, and listeners on it hear them.
    juce::ValueTree root = parameters.state;
};

// The rows run on one tree in sequence and build on each other. The first stores the number 3 as
// the text "3", which is why the second finds an equal value and causes no "changed" event.
TEST_F (TreeRequests, SetHiddenParameterStoresTextAndMovesLast)
{
    struct Case
    {
        juce::var data;
        juce::String id;
        // What the node must hold as text: true becomes "1", and a request without "value" stores
        // empty text.
        juce::String storedText;
        juce::StringArray events;
    };
    const Case cases[] = {
        { requestData ({ { "id", "model_id" }, { "value", 3 } }), "model_id", "3", { "changed model_id value", "removed model_id", "added model_id" } },
        // the same text again: no value change, but the node still moves
        { requestData ({ { "id", "model_id" }, { "value", "3" } }), "model_id", "3", { "removed model_id", "added model_id" } },
        { requestData ({ { "id", "preset_id" }, { "value", true } }), "preset_id", "1", { "changed preset_id value", "removed preset_id", "added preset_id" } },
        { requestData ({ { "id", "preset_id" } }), "preset_id", "", { "changed preset_id value", "removed preset_id", "added preset_id" } },
        { requestData ({ { "id", "p2" }, { "value", 0.7 } }), "p2", "0.7", { "changed p2 value", "removed p2", "added p2" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::JSON::toString (c.data, true).toStdString());
        // One recorder per row starts with no events, and its destructor unregisters it before the
        // next row writes.
        RecordingListener recorder (root, clientLock, parameters.hiddenParameterLock);
        const auto count = root.getNumChildren();
        setHiddenParameter (c.data, parameters, clientLock);

        const auto stored = nodeWithId (root, c.id).getProperty (valueKey);
        // Comparing the text alone would let a stored number pass, since it converts to the same
        // text.
        EXPECT_TRUE (stored.isString());
        EXPECT_EQ (stored.toString(), c.storedText);
        EXPECT_EQ (lastChildId (root), c.id);
        // With the id now last, an unchanged count shows that the node was moved and not added a
        // second time.
        EXPECT_EQ (root.getNumChildren(), count);
        EXPECT_EQ (recorder.events, c.events);
        EXPECT_TRUE (recorder.locksHeldThroughout);
    }
    // p2 is a host parameter, so the text "0.7" written to its node must also have reached the
    // parameter as a number.
    EXPECT_NEAR (parameters.getRawParameterValue ("p2")->load(), 0.7f, 1e-6);

    // No such node; or a host parameter's node, which the framework reads as a number,
    // with text that is no finite plain number.
    const std::pair<const char*, juce::var> refused[] = {
        { "nope", "x" },
        { "MODEL_ID", "x" },
        { "", "x" },
        { "p2", "abc" },
        { "p2", "1e99999999999" },
        { "p2", "nan" },
        { "p2", "" },
        { "p2", " 0.5" },
    };
    for (const auto& [id, value] : refused)
    {
        SCOPED_TRACE (juce::String (id) + " = " + value.toString());
        RecordingListener recorder (root, clientLock, parameters.hiddenParameterLock);
        const auto before = xmlOf (root);
        setHiddenParameter (requestData ({ { "id", id }, { "value", value } }), parameters, clientLock);
        // The XML depends on child order, so this also shows that a refused request does not move
        // the node.
        EXPECT_EQ (xmlOf (root), before);
        EXPECT_TRUE (recorder.events.isEmpty());
    }
    // The refused rows for p2 must leave the parameter at the 0.7 from the table above, not only
    // its node.
    EXPECT_NEAR (parameters.getRawParameterValue ("p2")->load(), 0.7f, 1e-6);

    // A hidden parameter keeps any text; only host parameters are read as numbers.
    setHiddenParameter (requestData ({ { "id", "model_id" }, { "value", "1e99999999999" } }), parameters, clientLock);
    EXPECT_EQ (nodeWithId (root, "model_id").getProperty (valueKey).toString(), "1e99999999999");
}

// The rows share one tree, so sending "amp.pt" twice drops the "changed" event the second time,
// yet the move and the signal on the root still follow. The signal comes last, when the node is
// back in place and a listener can read the new path from it.
TEST_F (TreeRequests, ModelPathNotificationOrderAndAnswer)
{
    struct Case
    {
        // A path that is no text, such as 5, is stored as text too.
        juce::var path;
        juce::StringArray events;
    };
    const Case cases[] = {
        { "amp.pt", { "changed model_path value", "removed model_path", "added model_path", "changed root HOST_SETSTATE_REQUEST" } },
        { "amp.pt", { "removed model_path", "added model_path", "changed root HOST_SETSTATE_REQUEST" } },
        { 5, { "changed model_path value", "removed model_path", "added model_path", "changed root HOST_SETSTATE_REQUEST" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path.toString().toStdString());
        RecordingListener recorder (root, clientLock, parameters.hiddenParameterLock);
        const auto answer = setModelPath (requestData ({ { "path", c.path }, { "uid", "u7" } }), parameters, clientLock);
        // Has to stop the test on failure, because the next line dereferences the optional.
        ASSERT_TRUE (answer.has_value());
        EXPECT_EQ (*answer, "set model_path parameter");
        EXPECT_EQ (recorder.events, c.events);
        EXPECT_TRUE (recorder.locksHeldThroughout);
        const auto stored = nodeWithId (root, MODEL_PATH).getProperty (valueKey);
        EXPECT_TRUE (stored.isString());
        EXPECT_EQ (stored.toString(), c.path.toString());
        EXPECT_EQ (lastChildId (root), MODEL_PATH);
        EXPECT_FALSE (root.hasProperty (HOST_SETSTATE_REQUEST)) << "the signal sets no property";
    }

    // No "uid" changes nothing here: the answer still comes, the glue names it.
    EXPECT_TRUE (setModelPath (requestData ({ { "path", "b.pt" } }), parameters, clientLock).has_value());

    // No node: nothing changes, no signal, no answer.
    root.removeChild (nodeWithId (root, MODEL_PATH), nullptr);
    // Created after the node was taken out, so the test's own removal is not among the recorded
    // events.
    RecordingListener recorder (root, clientLock, parameters.hiddenParameterLock);
    const auto before = xmlOf (root);
    EXPECT_FALSE (setModelPath (requestData ({ { "path", "c.pt" }, { "uid", "u8" } }), parameters, clientLock).has_value());
    EXPECT_EQ (xmlOf (root), before);
    EXPECT_TRUE (recorder.events.isEmpty());
}

//==============================================================================

namespace
{
// The keys come in the order in which they were set, so comparing two lists checks the order of
// the keys as well as their names. The value must hold an object, because the pointer is used
// without a check.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    for (const auto& property : object.getDynamicObject()->getProperties())
        keys.add (property.name.toString());
    return keys;
}

// A parameter of a class the page does not know.
class OtherParameter : public juce::RangedAudioParameter
{
public:
    // Derives straight from RangedAudioParameter and not from one of the four concrete classes
    // used below. It carries a label so that the metadata test can show that such a parameter is
    // described by its id alone.
    OtherParameter() : juce::RangedAudioParameter (juce::ParameterID { "other", 1 }, "Other", juce::AudioProcessorParameterWithIDAttributes().withLabel ("units")) {}
    float getValue() const override { return value; }
    void setValue (float newValue) override { value = newValue; }
    float getDefaultValue() const override { return 0.0f; }
    float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }
    const juce::NormalisableRange<float>& getNormalisableRange() const override { return range; }

private:
    juce::NormalisableRange<float> range { 0.0f, 1.0f };
    float value = 0.0f;
};

class SyntheticProcessor : public StubProcessor
{
public:
    // Without parameters the state gets an empty layout, which leaves its tree valid but
    // childless. The nullptr means that there is no undo manager.
    explicit SyntheticProcessor (bool withParameters)
        : state (*this, nullptr, "Synthetic", withParameters ? makeLayout() : juce::AudioProcessorValueTreeState::ParameterLayout())
    {
    }

    // Static because it is called from the initialiser list, while the object is still being
    // built. Its labels, ranges and choices are repeated in the expected JSON of
    // OneParameterOfEachKind, and its five parameters in the count at the end of the locking test.
    static juce::AudioProcessorValueTreeState::ParameterLayout makeLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 1 }, "Gain Name",
                                                                 juce::NormalisableRange<float> (-5.0f, 5.0f, 0.01f), 0.0f,
                                                                 juce::AudioParameterFloatAttributes().withLabel ("dB")));
        layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "count", 1 }, "Count Name", -5, 5, 0,
                                                               juce::AudioParameterIntAttributes().withLabel ("steps")));
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "enabled", 1 }, "Enabled Name", true,
                                                                juce::AudioParameterBoolAttributes().withLabel ("on/off")));
        layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "mode", 1 }, "Mode Name",
                                                                  juce::StringArray { "clean", "warm", "hot" }, 1,
                                                                  juce::AudioParameterChoiceAttributes().withLabel ("style")));
        layout.add (std::make_unique<OtherParameter>());
        return layout;
    }

    juce::AudioProcessorValueTreeState state;
    // Nothing in this class takes the lock. The tests pass it to buildParameterMetadata as the one
    // guarding the tree.
    juce::CriticalSection lock;
};
} // namespace

TEST (PageParameterMetadata, PluginTree)
{
    HalvoraAudioProcessor processor;
    auto& parameters = processor.getParameterManager();
    const auto metadata = buildParameterMetadata (parameters, parameters.hiddenParameterLock);

    ASSERT_TRUE (metadata.isArray());
    // The first eight are host parameters and get a full description. The seven after them are
    // hidden and get only an id, which is what the test for i >= 8 below relies on.
    const juce::StringArray order { "dry_gain", "input_gain", "output_gain", "p1", "p2", "p3", "p4", "wet_gain",
                                    "plugin_version", "sdk_version", "model_id", "preset_id", "model_path",
                                    "is_model_loading", "instance_id" };
    // Stops on a mismatch, so the indexes used below stay within the array.
    ASSERT_EQ (metadata.size(), order.size());

    // Through the page's JSON text, so the numbers are checked as the page reads them.
    const auto parsed = juce::JSON::parse (juce::JSON::toString (metadata, true));
    for (int i = 0; i < order.size(); ++i)
    {
        const auto& item = parsed[i];
        SCOPED_TRACE (order[i]);
        EXPECT_EQ (item["id"].toString(), order[i]);
        if (i >= 8)
        {
            EXPECT_EQ (keysOf (item), juce::StringArray { "id" });
            continue;
        }
        EXPECT_EQ (keysOf (item), (juce::StringArray { "id", "type", "label", "min", "max", "step" }));
        EXPECT_EQ (item["type"].toString(), "float");
        EXPECT_EQ (item["label"].toString(), "");
        // Only these two gains run from -30 to 30. dry_gain and wet_gain use 0 to 1 like p1 to p4.
        const bool isGain = order[i] == "input_gain" || order[i] == "output_gain";
        EXPECT_EQ ((double) item["min"], isGain ? -30.0 : 0.0);
        EXPECT_EQ ((double) item["max"], isGain ? 30.0 : 1.0);
        // The float 0.01f widened to double. An exact comparison with 0.01 would fail.
        EXPECT_EQ ((double) item["step"], 0.009999999776482582);
    }

    // A moved node is described where it now stands.
    juce::CriticalSection clientLock;
    setHiddenParameter (requestData ({ { "id", "p1" }, { "value", 0.5 } }), parameters, clientLock);
    const auto moved = buildParameterMetadata (parameters, parameters.hiddenParameterLock);
    // p1 leaves index 3 for the end, index 14 of 15 entries, and p2 slides from 4 to 3.
    EXPECT_EQ (moved[14]["id"].toString(), "p1");
    EXPECT_EQ (moved[3]["id"].toString(), "p2");
}

TEST (PageParameterMetadata, OneParameterOfEachKind)
{
    SyntheticProcessor processor (true);
    // Shares its node with the state, so the three children appended here are part of the tree
    // being described: five parameters plus three make eight entries.
    auto root = processor.state.state;
    root.appendChild (juce::ValueTree ("PARAMX"), nullptr); // no "id"
    // A second node for an existing parameter. It must be described in full again, not skipped or
    // merged.
    root.appendChild (ParameterManager::makeParameterNode ("PARAMX", "count", 1), nullptr);
    root.appendChild (ParameterManager::makeParameterNode ("PARAMX", "hidden", "x"), nullptr);

    const auto metadata = buildParameterMetadata (processor.state, processor.lock);
    ASSERT_EQ (metadata.size(), root.getNumChildren());

    // Looked up by id with at(), which throws for an id not listed here. The empty key stands for
    // the node without an "id" property.
    std::map<juce::String, juce::String> expectedJson {
        { "gain", R"({"id": "gain", "type": "float", "label": "dB", "min": -5.0, "max": 5.0, "step": 0.009999999776482582})" },
        { "count", R"({"id": "count", "type": "int", "label": "steps", "min": -5, "max": 5, "step": 1})" },
        { "enabled", R"({"id": "enabled", "type": "bool", "label": "on/off"})" },
        { "mode", R"({"id": "mode", "type": "choice", "choices": ["clean", "warm", "hot"], "label": "style"})" },
        { "other", R"({"id": "other"})" },
        { "hidden", R"({"id": "hidden"})" },
        { "", R"({"id": ""})" },
    };

    int counts = 0;
    for (int i = 0; i < root.getNumChildren(); ++i)
    {
        const auto id = root.getChild (i).getProperty (idKey).toString();
        const auto& item = metadata[i];
        SCOPED_TRACE (id);
        EXPECT_EQ (item["id"].toString(), id) << "follows the tree's child order";
        const auto expected = juce::JSON::parse (expectedJson.at (id));
        EXPECT_EQ (keysOf (item), keysOf (expected));
        // Both sides are parsed and written by the same JSON code, so differences in number
        // formatting cannot fail the comparison.
        EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (juce::JSON::toString (item, true)), true),
                   juce::JSON::toString (expected, true));
        counts += id == "count" ? 1 : 0;
        // Checks the types on the item itself, before any JSON text: -5 must be an int for count
        // and a double for gain.
        for (const auto* key : { "min", "max", "step" })
        {
            if (id == "count")
            {
                EXPECT_TRUE (item[key].isInt()) << key;
            }
            if (id == "gain")
            {
                EXPECT_TRUE (item[key].isDouble()) << key;
            }
        }
    }
    EXPECT_EQ (counts, 2) << "a repeated id is described twice";
}

TEST (PageParameterMetadata, EmptyOrInvalidTreeAndLocking)
{
    SyntheticProcessor empty (false);
    ASSERT_EQ (empty.state.state.getNumChildren(), 0);
    auto metadata = buildParameterMetadata (empty.state, empty.lock);
    EXPECT_TRUE (metadata.isArray());
    EXPECT_EQ (metadata.size(), 0);

    SyntheticProcessor invalid (false);
    // Replaces the tree with an invalid one, which differs from a valid tree without children.
    // Both must give an empty array and not a void value.
    invalid.state.state = juce::ValueTree();
    metadata = buildParameterMetadata (invalid.state, invalid.lock);
    EXPECT_TRUE (metadata.isArray());
    EXPECT_EQ (metadata.size(), 0);

    // The walk waits for the tree's lock.
    SyntheticProcessor locked (true);
    std::promise<void> release;
    std::promise<void> holding;
    // The holder takes the lock, reports that through one promise and keeps it until the other is
    // set.
    auto holder = std::async (std::launch::async, [&] {
        const juce::ScopedLock sl (locked.lock);
        holding.set_value();
        release.get_future().wait();
    });
    // The walk may start only once the lock is surely held, or it could finish first and the
    // timeout below would prove nothing.
    holding.get_future().wait();
    auto walk = std::async (std::launch::async, [&] { return buildParameterMetadata (locked.state, locked.lock).size(); });
    // Must not become an ASSERT: returning here would destroy the futures before release is set,
    // and their destructors would wait forever for the two blocked threads.
    EXPECT_EQ (walk.wait_for (std::chrono::milliseconds (100)), std::future_status::timeout);
    release.set_value();
    // One entry for each of the five parameters in makeLayout, now that the lock is free.
    EXPECT_EQ (walk.get(), 5);
    holder.get();
}
