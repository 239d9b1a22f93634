// The plug-in window coming and going while models load: the model-loading
// thread changes the state tree (and runs its listeners) while the message
// thread adds and removes the editor, its request client and state stream, and
// while a host restores the state from its own thread.
#include <thread>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PluginEditor.h"
#include "fixtures/EditorTestSupport.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"
#include "fixtures/WebViewTestSupport.h"

using namespace halvora::test;
using halvora::test::pumpFor;
using halvora::test::pumpUntil;

TEST (EditorConcurrency, EditorsComeAndGoWhileModelsLoadAndStatesAreRestored)
{
    RecordingViews views;
    HalvoraAudioProcessor processor;
    processor.getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};

    const std::vector<std::string> models { halvora::test::modelsFolderPath ("editor-a.pt"),
                                            halvora::test::modelsFolderPath ("editor-b.pt") };
    halvora::test::writeIdentityModel (models[0]);
    halvora::test::writeGainModel (models[1], 0.5f, 16);
    // A restore loads a model as well.
    processor.getParameterManager().setHiddenParameter (MODEL_PATH, "editor-b.pt");
    const auto blob = save (processor);

    std::atomic<bool> stop { false };
    std::atomic<int> loadFlagChanges { 0 };

    // Counts the loading thread's changes of "is_model_loading" as they happen.
    struct FlagCounter : juce::ValueTree::Listener
    {
        explicit FlagCounter (std::atomic<int>& c) : count (c) {}
        void valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier&) override
        {
            if (node.getProperty ("id").toString() == IS_MODEL_LOADING)
                ++count;
        }
        std::atomic<int>& count;
    } counter (loadFlagChanges);
    auto& params = processor.getParameterManager();
    {
        const juce::ScopedLock sl (params.hiddenParameterLock);
        params.state.addListener (&counter);
    }

    std::thread loader ([&] {
        // One load after the other, so that each one runs to its end.
        auto& pool = HalvoraProcessorTestAccess::updateEnginePool (processor);
        for (int i = 0; ! stop.load(); ++i)
        {
            processor.startUpdateEngineJob (models[(size_t) i % models.size()]);
            while (pool.getNumJobs() > 0 && ! stop.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            std::this_thread::sleep_for (std::chrono::milliseconds (i % 4));
        }
    });

    // A host that restores its state from its own thread now and then.
    std::thread host ([&] {
        while (! stop.load())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (60));
            processor.setStateInformation (blob.getData(), (int) blob.getSize());
        }
    });

    // A restore waits for a running load to be asked to stop (up to 100 ms) and
    // loads are slow under a sanitizer, so the rounds go on until both editors
    // and loads have come in numbers.
    int editors = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while ((editors < 30 || loadFlagChanges.load() < 8) && std::chrono::steady_clock::now() < giveUp)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        ++editors;
        views.post (R"({"eventType":"Plugin::init"})");
        pumpFor (editors % 3 == 0 ? 1 : 6, 1);
        // A restore on the message thread rebuilds the bridge right here.
        if (editors % 4 == 0)
            processor.setStateInformation (blob.getData(), (int) blob.getSize());
        editor.reset();
        pumpFor (1, 1);
    }

    stop.store (true);
    loader.join();
    host.join();
    ASSERT_TRUE (HalvoraProcessorTestAccess::waitForLoads (processor));
    pumpFor (50);

    EXPECT_GE (loadFlagChanges.load(), 8) << "the loads ran while the editors came and went";

    // The last editor still hears of a load, in order; once it is gone nothing
    // reaches a page.
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        processor.startUpdateEngineJob (models[0]);
        ASSERT_TRUE (HalvoraProcessorTestAccess::waitForLoads (processor));
        ASSERT_TRUE (pumpUntil ([&] { return views.messagesNamed (IS_MODEL_LOADING).size() >= 2; }, 5000));
        const auto events = views.messagesNamed (IS_MODEL_LOADING);
        EXPECT_TRUE ((bool) events.getFirst()["data"]);
        EXPECT_FALSE ((bool) events.getLast()["data"]);
    }
    pumpFor (30);
    const int scripts = views.scriptsSeen.load();
    processor.startUpdateEngineJob (models[1]);
    ASSERT_TRUE (HalvoraProcessorTestAccess::waitForLoads (processor));
    pumpFor (50);
    EXPECT_EQ (views.scriptsSeen.load(), scripts);

    const juce::ScopedLock sl (params.hiddenParameterLock);
    params.state.removeListener (&counter);
}
