#pragma once

#include <atomic>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "BrowserEventHub.h"

namespace corvane::BrowserIntegration
{
// Streams the change records of one value tree to the page: every 16 ms the
// records collected since the last tick go out as one "valueTreeStateChange"
// event {"treeId": id, "changes": [Base64 records, oldest first]}.
//
// Records may arrive on any thread that changes the tree; the owner builds and
// destroys this object under the lock that those threads change the tree with.
class BrowserValueTreeSynchroniser : public juce::ValueTreeSynchroniser,
                                     public juce::Timer
{
public:
    BrowserValueTreeSynchroniser (juce::ValueTree& tree, juce::String treeId, BrowserEventHub* eventHub);
    ~BrowserValueTreeSynchroniser() override;

    void stateChanged (const void* encodedChange, size_t encodedChangeSize) override;
    void timerCallback() override;

    static constexpr int periodMs = 16;

private:
    juce::String treeId;
    juce::StringArray pendingChanges;
    BrowserEventHub* eventHub;
    juce::CriticalSection pendingChangesLock;
    // Set with every record, so that an idle tick takes no lock.
    std::atomic<bool> changesPending { false };

    JUCE_DECLARE_NON_COPYABLE (BrowserValueTreeSynchroniser)
};
}
