/*
 * Checks the plug-in window from both of its sides: its size and child layout, and the messages it
 * exchanges with the page in its web view. The tests create an editor from a processor, post JSON
 * events as the page would, and read back what the page was sent through the recording views.
 * Request answers and metadata are expected as soon as the post returns, whereas tree changes and
 * full copies need the message loop pumped first. Views are declared before the processor and the
 * processor before the editor, so destruction runs the other way round and the editor goes first.
 */
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "WebViewBackend.h"
#include "fixtures/EditorTestSupport.h"
#include "fixtures/ModelLoadReports.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/WebViewTestSupport.h"

using namespace corvane::BrowserIntegration;
using halvora::test::pumpFor;
using halvora::test::pumpUntil;
using namespace halvora::test;

namespace
{
// The web view as the host's window holds it: the editor's child.
const BrowserComponent& browserOf (const juce::Component& editor)
{
    // Searches direct children only, so the web view must not be wrapped in another component. The
    // reference belongs to the editor and is dead once that is reset.
    for (auto* child : editor.getChildren())
        if (auto* browser = dynamic_cast<const BrowserComponent*> (child))
            return *browser;
    // Throwing makes the calling test fail with a message, since a function returning a reference
    // has no null to hand back.
    throw std::runtime_error ("the editor holds no web view");
}
} // namespace

TEST (Editor, SizeAndLimits)
{
    RecordingViews views;
    HalvoraAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto& e = dynamic_cast<HalvoraAudioProcessorEditor&> (*editor);

    // The default and minimum sizes share the fixed ratio: 690 / 750 and 345 / 375 are both 0.92.
    // Changing one of these numbers means changing the others, or the window could not keep its
    // ratio at that size.
    EXPECT_EQ (e.getWidth(), 690);
    EXPECT_EQ (e.getHeight(), 750);
    EXPECT_EQ (browserOf (e).getBounds(), e.getBounds());
    EXPECT_TRUE (e.isResizable());

    auto* constrainer = e.getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 345);
    EXPECT_EQ (constrainer->getMinimumHeight(), 375);
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 0.92);

    struct Size
    {
        int w, h;
    };
    // Covers the exact default and minimum, one pixel below the minimum, an empty size, and shapes
    // far too wide (2000x700) or too tall (400x2000), where the ratio has to correct one side
    // without pushing the other below its limit.
    const Size requests[] { { 690, 750 }, { 100, 100 }, { 345, 375 }, { 1380, 1500 }, { 2000, 700 }, { 400, 2000 }, { 344, 374 }, { 0, 0 } };
    for (const auto& r : requests)
    {
        SCOPED_TRACE (juce::String (r.w) + "x" + juce::String (r.h));
        juce::Rectangle<int> bounds (0, 0, r.w, r.h);
        // The last four flags are top, left, bottom and right: this acts like dragging the bottom
        // right corner, with the top left one staying put.
        constrainer->checkBounds (bounds, e.getBounds(), {}, false, false, true, true);
        EXPECT_GE (bounds.getWidth(), 345);
        EXPECT_GE (bounds.getHeight(), 375);
        // Sizes are whole pixels, so the ratio can rarely be met exactly: a height of 376 asks for
        // a width of 345.92. One pixel of tolerance absorbs the rounding.
        EXPECT_NEAR (bounds.getWidth(), bounds.getHeight() * 0.92, 1.0);
    }

    // Away from the origin the web view takes the same position inside the editor.
    e.setTopLeftPosition (10, 20);
    // Moving a component without changing its size does not make JUCE call resized(), so the
    // layout is run by hand to give the web view its new position.
    e.resized();
    EXPECT_EQ (browserOf (e).getBounds(), e.getBounds());
}

TEST (Editor, TheWebViewLetsThePointerThroughOverTheResizeCorner)
{
    RecordingViews views;
    HalvoraAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto& e = dynamic_cast<HalvoraAudioProcessorEditor&> (*editor);

    juce::Component* corner = nullptr;
    for (auto* child : e.getChildren())
        if (dynamic_cast<juce::ResizableCornerComponent*> (child) != nullptr)
            corner = child;
    ASSERT_NE (corner, nullptr);
    e.setVisible (true); // for the hit test; it stays off the screen

    // Wherever the editor sits and whatever size it has, the area is the
    // corner's, in the web view's coordinates, and the corner lies above the view.
    struct Case
    {
        int x, y, w, h;
    };
    const Case cases[] { { 0, 0, 690, 750 }, { 0, 0, 345, 375 }, { 10, 20, 506, 550 }, { 0, 0, 1380, 1500 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h) + " at " + juce::String (c.x) + "," + juce::String (c.y));
        // For the third case, 506x550 at 10,20, the corner is at 488,532 in the editor. The web
        // view itself sits at 10,20 inside the editor, so the same area is 478,512 in its own
        // coordinates. Cases at the origin alone would not tell the two coordinate systems apart.
        e.setBounds (c.x, c.y, c.w, c.h);
        const auto& browser = browserOf (e);
        EXPECT_EQ (corner->getBounds(), juce::Rectangle<int> (c.w - 18, c.h - 18, 18, 18));
        EXPECT_EQ (views.latest->pointerPassThrough, browser.getLocalArea (&e, corner->getBounds()));
        // Asks for the front-most component at the corner's centre, which proves the stacking
        // order and not just matching bounds.
        EXPECT_EQ (e.getComponentAt (corner->getBounds().getCentre()), corner);
    }

    // A hidden corner (a full-screen window) takes nothing from the page.
    corner->setVisible (false);
    // No pumping in between: the area has to follow the corner's visibility within the
    // setVisible() call itself.
    EXPECT_TRUE (views.latest->pointerPassThrough.isEmpty());
    corner->setVisible (true);
    EXPECT_FALSE (views.latest->pointerPassThrough.isEmpty());
}

TEST (Editor, ModelLoadingEventsKeepTheirOrderAndStopWithTheEditor)
{
    RecordingViews views;
    HalvoraAudioProcessor processor;
    auto& params = processor.getParameterManager();
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

    // Both changes happen on another thread before the message loop runs once.
    std::thread loader ([&] {
        params.setHiddenParameter (IS_MODEL_LOADING, true);
        params.setHiddenParameter (IS_MODEL_LOADING, false);
    });
    // By the time of the join the tree already holds false. Two events reading true, then false,
    // are only possible if each one carries the value of its own change instead of looking the
    // value up on delivery.
    loader.join();
    ASSERT_TRUE (pumpUntil ([&] { return views.messagesNamed (IS_MODEL_LOADING).size() == 2; }, 2000));
    const auto events = views.messagesNamed (IS_MODEL_LOADING);
    EXPECT_TRUE (events[0]["data"].isBool());
    EXPECT_TRUE ((bool) events[0]["data"]);
    EXPECT_FALSE ((bool) events[1]["data"]);

    // Text written by the page is no boolean: no event; neither for a host parameter's node.
    params.setHiddenParameter (IS_MODEL_LOADING, "1");
    params.getParameter (P1)->setValueNotifyingHost (0.3f);
    // Copying the state writes the new host parameter value into its node now, so that the tree
    // change happens within this test's pumping time.
    params.copyState();
    pumpFor (50);
    EXPECT_EQ (views.messagesNamed (IS_MODEL_LOADING).size(), 2);

    // A change posted just before the window closes does nothing afterwards.
    const int before = views.scriptsSeen.load();
    params.setHiddenParameter (IS_MODEL_LOADING, true);
    // The loop must not run between the change and this reset, otherwise the event would be
    // delivered to a living editor and the case would not be tested.
    editor.reset();
    pumpFor (50);
    EXPECT_EQ (views.scriptsSeen.load(), before);
}

TEST (Editor, InitSendsMetadataThenFullSyncEachTime)
{
    RecordingViews views;
    HalvoraAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

    views.post (R"({"eventType":"Plugin::init"})");
    // The metadata goes out at once, before the next tick carries the full copy.
    ASSERT_EQ (views.messagesNamed ("Plugin::parameterMetadata").size(), 1);
    // Still zero because the loop has not run since the post; pumping here first would make the
    // order of the two messages unprovable.
    EXPECT_EQ (fullSyncRecords (views), 0);
    ASSERT_TRUE (pumpUntil ([&] { return fullSyncRecords (views) == 1; }, 2000));

    views.post (R"({"eventType":"Plugin::init","data":{}})");
    ASSERT_TRUE (pumpUntil ([&] { return fullSyncRecords (views) == 2; }, 2000));
    const auto metadata = views.messagesNamed ("Plugin::parameterMetadata");
    ASSERT_EQ (metadata.size(), 2);
    ASSERT_TRUE (metadata[0]["data"].isArray());
    EXPECT_EQ (metadata[0]["data"].size(), 15);
    EXPECT_EQ (metadata[0]["data"][0]["id"].toString(), "dry_gain");

    // Names in another case, or without the namespace, reach nothing.
    views.post (R"({"eventType":"plugin::init"})");
    views.post (R"({"eventType":"init"})");
    // The count can be checked without pumping, as metadata is sent during the post. It stays at
    // the two from the valid requests.
    EXPECT_EQ (views.messagesNamed ("Plugin::parameterMetadata").size(), 2);
}

TEST (Editor, RequestsAreAnsweredOnceUnderTheirUid)
{
    RecordingViews views;
    HalvoraAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

    struct Case
    {
        const char* message;
        const char* answerEvent;
        const char* answer;
    };
    // The rows depend on their order: u3 writes a.json, u4 reads back the part after the comma, u5
    // deletes the file and u6 fails because it is gone. The last row has no uid, so its answer
    // goes out under the bare "Plugin::" prefix.
    const Case cases[] {
        { R"({"eventType":"Plugin::fileListHandler","data":{"directory":"models","uid":"u1"}})", "Plugin::u1", "" },
        { R"({"eventType":"Plugin::fileListHandler","data":{"directory":"nowhere","uid":"u2"}})", "Plugin::u2", "not a valid directory" },
        { R"({"eventType":"Plugin::saveFileHandler","data":{"directory":"presets","filename":"a.json","data":"x,AAE=","uid":"u3"}})", "Plugin::u3", "success" },
        { R"({"eventType":"Plugin::readFileHandler","data":{"directory":"presets","filename":"a.json","uid":"u4"}})", "Plugin::u4", "AAE=" },
        { R"({"eventType":"Plugin::deleteFileHandler","data":{"directory":"presets","filename":"a.json","uid":"u5"}})", "Plugin::u5", "success" },
        { R"({"eventType":"Plugin::deleteFileHandler","data":{"directory":"presets","filename":"a.json","uid":"u6"}})", "Plugin::u6", "failed" },
        { R"({"eventType":"Plugin::openBrowser","data":{"url":"javascript:alert","uid":"u7"}})", "Plugin::u7", "Failed to open system browser" },
        { R"({"eventType":"Plugin::model_path","data":{"path":"none.pt","uid":"u8"}})", "Plugin::u8", "set model_path parameter" },
        { R"({"eventType":"Plugin::readFileHandler","data":{"directory":"presets","filename":"missing"}})", "Plugin::", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        views.post (c.message);
        const auto answers = views.messagesNamed (c.answerEvent);
        ASSERT_EQ (answers.size(), 1);
        EXPECT_EQ (answers[0]["data"].toString(), c.answer);
        // Clearing lets the next row count its own answers only, and leaves the list empty for the
        // check on silent requests after the loop.
        views.latest->clear();
    }

    // Requests that never answer.
    views.post (R"({"eventType":"Plugin::setParameter","data":{"id":"p1","value":0.25,"uid":"n1"}})");
    views.post (R"({"eventType":"Plugin::setHiddenParameter","data":{"id":"model_id","value":3,"uid":"n2"}})");
    EXPECT_TRUE (views.messages().isEmpty());
    EXPECT_FLOAT_EQ (processor.getParameterManager().getRawParameterValue (P1)->load(), 0.25f);
    EXPECT_EQ (processor.getParameterManager().state.getChildWithProperty ("id", MODEL_ID).getProperty ("value"), juce::var ("3"));
}

TEST (Editor, RestoreRebuildsThePageBridge)
{
    RecordingViews views;
    HalvoraAudioProcessor processor;
    auto& params = processor.getParameterManager();
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    const auto request = R"({"eventType":"Plugin::fileListHandler","data":{"directory":"presets","uid":"r"}})";

    // A saved state whose "preset_id" tells it apart from the one it replaces.
    const auto blobWithPreset = [&] (const juce::String& presetId) {
        // A second processor produces the blob, so the preset id can reach the tested one only
        // through the restore.
        HalvoraAudioProcessor other;
        other.getParameterManager().setHiddenParameter (PRESET_ID, presetId);
        return save (other);
    };
    // A missing node yields an invalid tree, whose property reads as empty text, so the comparison
    // fails without a crash.
    const auto valueIn = [] (const juce::ValueTree& tree, const juce::String& id) {
        return tree.getChildWithProperty ("id", id).getProperty ("value").toString();
    };

    // Restored on the message thread (rebuilt at once), then on another thread
    // (rebuilt on the message thread).
    struct Case
    {
        const char* presetId;
        bool onMessageThread;
    };
    const Case cases[] { { "first", true }, { "second", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.presetId);
        const auto blob = blobWithPreset (c.presetId);
        if (c.onMessageThread)
        {
            processor.setStateInformation (blob.getData(), (int) blob.getSize());
        }
        else
        {
            std::thread host ([&] { processor.setStateInformation (blob.getData(), (int) blob.getSize()); });
            host.join();
        }
        // The tree is already replaced when setStateInformation() returns, on either thread. Only
        // the bridge may lag behind, which the pumping below allows for.
        ASSERT_EQ (valueIn (params.state, PRESET_ID), c.presetId);
        pumpFor (50);
        views.latest->clear();

        // Requests are handled once each.
        views.post (request);
        // Two answers would mean the replaced bridge is still listening beside the new one; none
        // would mean that the new one was never connected.
        EXPECT_EQ (views.messagesNamed ("Plugin::r").size(), 1);

        // "init" sends the restored tree, not the replaced one.
        views.post (R"({"eventType":"Plugin::init"})");
        ASSERT_TRUE (pumpUntil ([&] { return fullSyncRecords (views) == 1; }, 2000));
        EXPECT_EQ (valueIn (fullSyncTrees (views)[0], PRESET_ID), c.presetId);

        // Later changes of the new tree reach the page.
        auto mirror = params.copyState();
        // Lets changes still on their way go out before clearing, so that the records collected
        // below begin with the model id. The mirror was copied beforehand and plays the page's
        // tree: records hold differences, so they only make sense applied in order to a matching
        // copy.
        pumpFor (40);
        views.latest->clear();
        params.setHiddenParameter (MODEL_ID, juce::String (c.presetId) + "-model");
        ASSERT_TRUE (pumpUntil ([&] { return ! changeRecords (views).empty(); }, 2000))
            << "no change record of the restored tree";
        for (const auto& r : changeRecords (views))
            juce::ValueTreeSynchroniser::applyChange (mirror, r.getData(), r.getSize(), nullptr);
        EXPECT_EQ (valueIn (mirror, MODEL_ID), juce::String (c.presetId) + "-model");
    }
}

TEST (Editor, ModelPathRequestStartsLoadsAndAnswersLast)
{
    RecordingViews views;
    HalvoraAudioProcessor processor;
    halvora::test::ModelLoadReports loads (processor);
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

    // Loads of each file, as the user is told of them. Two load starts give one
    // or two loads: the second replaces the first unless that one has begun.
    // A path leaving the models folder is refused at each start, and the user told so.
    struct Case
    {
        const char* message;
        const char* file;
        int minLoads, maxLoads, refusals;
        const char* answerEvent;
    };
    // Rows build on the path left by the one before. Repeating "a.pt" changes no value, so only
    // the signal starts a load; repeating "c.pt" through setHiddenParameter has no signal either,
    // so nothing loads. The refused path counts 2, once for the value change and once for the
    // signal. A null answer event means that the page must hear nothing.
    const Case cases[] {
        { R"({"eventType":"Plugin::model_path","data":{"path":"a.pt","uid":"1"}})", "a.pt", 1, 2, 0, "Plugin::1" }, // value change, then the signal
        { R"({"eventType":"Plugin::model_path","data":{"path":"a.pt","uid":"2"}})", "a.pt", 1, 1, 0, "Plugin::2" }, // the signal only
        { R"({"eventType":"Plugin::model_path","data":{"path":"../../x.pt","uid":"3"}})", "x.pt", 0, 0, 2, "Plugin::3" }, // leaves the models folder
        { R"({"eventType":"Plugin::model_path","data":{"path":"b.pt"}})", "b.pt", 1, 2, 0, "Plugin::" }, // no uid
        { R"({"eventType":"Plugin::setHiddenParameter","data":{"id":"model_path","value":"c.pt"}})", "c.pt", 1, 1, 0, nullptr },
        { R"({"eventType":"Plugin::setHiddenParameter","data":{"id":"model_path","value":"c.pt"}})", "c.pt", 0, 0, 0, nullptr },
    };
    for (const auto* name : { "a.pt", "b.pt", "c.pt", "x.pt" })
        halvora::test::ModelLoadReports::writeNonModel (name);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        views.latest->clear();
        const auto file = HalvoraAudioProcessor::getModelsFolder().getChildFile (c.file).getFullPathName().toStdString();
        const auto before = loads.loadsOf (file);
        const auto allBefore = loads.allLoads();
        const auto refusalsBefore = loads.refusals();
        views.post (c.message);
        // Refusals are compared before any waiting, so they have to be reported while the post is
        // being handled.
        EXPECT_EQ (loads.refusals() - refusalsBefore, c.refusals);
        const auto newLoads = loads.waitForLoads (file, before + c.minLoads) - before;
        EXPECT_GE (newLoads, c.minLoads);
        EXPECT_LE (newLoads, c.maxLoads);
        // The total over all files must grow by the same number, which rules out a load of some
        // other file, such as the previous row's.
        EXPECT_EQ (loads.allLoads() - allBefore, newLoads);
        if (c.answerEvent != nullptr)
        {
            const auto answers = views.messagesNamed (c.answerEvent);
            ASSERT_EQ (answers.size(), 1);
            EXPECT_EQ (answers[0]["data"].toString(), "set model_path parameter");
        }
        else
        {
            EXPECT_TRUE (views.messages().isEmpty());
        }
    }

    // Without a "model_path" node nothing happens and nothing is answered.
    {
        auto& params = processor.getParameterManager();
        // The lock is held while the node is taken out of the shared tree, and the block releases
        // it before the request is posted.
        const juce::ScopedLock sl (params.hiddenParameterLock);
        params.state.removeChild (params.state.getChildWithProperty ("id", MODEL_PATH), nullptr);
    }
    views.latest->clear();
    halvora::test::ModelLoadReports::writeNonModel ("d.pt");
    const auto before = loads.allLoads();
    views.post (R"({"eventType":"Plugin::model_path","data":{"path":"d.pt","uid":"9"}})");
    loads.waitForLoads ({}, 0);
    // Compares the total and not just "d.pt", so a reload of the earlier "c.pt" would be noticed
    // too.
    EXPECT_EQ (loads.allLoads(), before);
    EXPECT_TRUE (views.messages().isEmpty());
}
