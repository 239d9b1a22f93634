// The state-change stream with its tree changed on another thread, as the
// model-loading job does, under the lock its owner holds for that.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BrowserComponent.h"
#include "BrowserEventHub.h"
#include "BrowserValueTreeSynchroniser.h"
#include "fixtures/RecordingWebViewBackend.h"

using namespace corvane::BrowserIntegration;

namespace
{
// Everything the stream needs except the synchroniser, which each test builds itself because its
// lifetime is part of what is tested.
struct StreamRig
{
    StreamRig()
    {
        auto backend = std::make_unique<RecordingWebViewBackend>();
        view = backend.get();
        browser = std::make_unique<BrowserComponent> (std::move (backend),
                                                      juce::File ("/opt/halvora.vst3/Contents/Resources/public/index.html"));
        hub = std::make_unique<BrowserEventHub> (*browser);
        for (auto id : { "p1", "model_path", "is_model_loading" })
            tree.appendChild (juce::ValueTree ("PARAMX").setProperty ("id", id, nullptr), nullptr);
        // A ValueTree shares its data when assigned, so a real copy is needed to keep the starting
        // state.
        initial = tree.createCopy();
        view->clear();
    }

    std::vector<juce::var> batches() const
    {
        std::vector<juce::var> result;
        for (auto& m : view->messagesToPage())
            result.push_back (m["data"]);
        return result;
    }

    // Counts single records over all batches, as how they are split into batches depends on
    // timing.
    int recordCount() const
    {
        int n = 0;
        for (auto& b : batches())
            n += b["changes"].size();
        return n;
    }

    // Replays every record sent onto a copy of the tree as it was at the start.
    juce::ValueTree replay (juce::ValueTree copy) const
    {
        // The parameter still refers to the caller's data, so that tree is changed. Callers
        // therefore pass a fresh tree or a createCopy.
        for (auto& batch : batches())
            for (auto& record : *batch["changes"].getArray())
            {
                juce::MemoryOutputStream bytes;
                juce::Base64::convertFromBase64 (bytes, record.toString());
                juce::ValueTreeSynchroniser::applyChange (copy, bytes.getData(), bytes.getDataSize(), nullptr);
            }
        return copy;
    }

    // Owned by browser. The hub is declared after the browser and so is destroyed before it.
    RecordingWebViewBackend* view;
    std::unique_ptr<BrowserComponent> browser;
    std::unique_ptr<BrowserEventHub> hub;
    juce::ValueTree tree { "HalvoraValueTree" };
    juce::ValueTree initial;
    juce::CriticalSection treeLock; // stands for the owner's hidden-parameter lock
};
}

TEST (StreamConcurrency, RecordAppendedDuringASendGoesOutWithTheNext)
{
    StreamRig s;
    BrowserValueTreeSynchroniser sync (s.tree, "PARAMETERS", s.hub.get());
    sync.stopTimer();

    bool appended = false;
    // Runs inside the send, which makes the overlap certain instead of leaving it to chance.
    s.view->onGoToURL = [&] (const juce::String&) {
        // exchange returns the old value, so only the first send starts the thread.
        if (std::exchange (appended, true))
            return;

        // The batch is on its way to the page; another thread changes the tree now.
        std::thread loader ([&] {
            const juce::ScopedLock sl (s.treeLock);
            s.tree.getChild (2).setProperty ("value", true, nullptr);
        });
        // Waiting here means the change is complete before the send returns. If the synchroniser
        // held a lock during the send that its listener also needs, this join would never end.
        loader.join();
    };

    s.tree.getChild (1).setProperty ("value", "a.pt", nullptr);
    sync.timerCallback();
    ASSERT_TRUE (appended);
    ASSERT_EQ (s.batches().size(), 1u);
    // Only the "a.pt" change. The late record must neither slip into this batch nor vanish when
    // the queue is emptied.
    EXPECT_EQ (s.batches()[0]["changes"].size(), 1);

    sync.timerCallback();
    ASSERT_EQ (s.batches().size(), 2u);
    EXPECT_EQ (s.batches()[1]["changes"].size(), 1);

    // No full sync was asked for, so the replay has to begin from the initial state.
    EXPECT_TRUE (s.replay (s.initial.createCopy()).isEquivalentTo (s.tree));
}

TEST (StreamConcurrency, NoRecordIsLostWhileAnotherThreadChangesTheTree)
{
    constexpr int changes = 3000;
    StreamRig s;
    BrowserValueTreeSynchroniser sync (s.tree, "PARAMETERS", s.hub.get());
    sync.stopTimer();

    {
        // A full sync reads the whole tree, so it is made under the lock that guards changes.
        const juce::ScopedLock sl (s.treeLock);
        sync.sendFullSyncCallback();
    }

    std::atomic<bool> done { false };
    std::thread loader ([&] {
        for (int i = 0; i < changes; ++i)
        {
            const juce::ScopedLock sl (s.treeLock);
            // Each child gets values three apart, never the same twice, so every pass makes
            // exactly one record.
            s.tree.getChild (i % 3).setProperty ("value", i, nullptr);
        }
        done = true;
    });

    // Ticks run without the tree lock, so taking records from the queue overlaps with the other
    // thread adding them.
    while (! done)
        sync.timerCallback();
    loader.join();
    // Sends whatever was added after the last tick of the loop.
    sync.timerCallback();

    // 3000 changes and one full sync make 3001 records.
    EXPECT_EQ (s.recordCount(), changes + 1);
    // An empty tree of the same type is enough here, as the first record is the full sync.
    EXPECT_TRUE (s.replay (juce::ValueTree (s.tree.getType())).isEquivalentTo (s.tree));
}

TEST (StreamConcurrency, BuildingAndDestroyingUnderTheLockIsSafe)
{
    StreamRig s;
    std::atomic<bool> stop { false };
    std::atomic<int> changed { 0 };
    std::thread loader ([&] {
        for (int i = 0; ! stop; ++i)
        {
            {
                const juce::ScopedLock sl (s.treeLock);
                s.tree.getChild (2).setProperty ("value", i, nullptr);
            }
            // Counted after the lock is released, so the count can lag one change behind the tree.
            ++changed;
        }
    });

    for (int round = 0; round < 200; ++round)
    {
        std::unique_ptr<BrowserValueTreeSynchroniser> sync;
        {
            // The constructor starts listening to the tree, which must not happen while the other
            // thread is notifying listeners.
            const juce::ScopedLock sl (s.treeLock);
            sync = std::make_unique<BrowserValueTreeSynchroniser> (s.tree, "PARAMETERS", s.hub.get());
        }
        // Let the other thread change the tree while this one listens.
        for (const auto seen = changed.load(); changed < seen + 2;)
            std::this_thread::yield();
        // The wait is for two counts because the first may belong to a change made just before
        // this object began to listen. The second was surely made while it listened, so there is
        // something to send.
        sync->timerCallback();

        const juce::ScopedLock sl (s.treeLock);
        // Destroyed by hand because sync was declared before the lock: at the end of the round the
        // lock would be released first and the listener removed without it.
        sync.reset();
    }

    stop = true;
    loader.join();
    // Shows that the rounds really carried changes, so the test did not pass by doing nothing.
    EXPECT_GT (s.recordCount(), 0);
}
