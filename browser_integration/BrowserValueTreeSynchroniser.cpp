#include "BrowserValueTreeSynchroniser.h"

namespace corvane::BrowserIntegration
{
BrowserValueTreeSynchroniser::BrowserValueTreeSynchroniser (juce::ValueTree& tree, juce::String id, BrowserEventHub* hub)
    : juce::ValueTreeSynchroniser (tree),
      treeId (std::move (id)),
      eventHub (hub)
{
    startTimer (periodMs);
}

BrowserValueTreeSynchroniser::~BrowserValueTreeSynchroniser()
{
    stopTimer();

    // The framework part would detach only after this object's members are gone;
    // a change on another thread in between would append to a dead list.
    auto root = getRoot();
    root.removeListener ((juce::ValueTree::Listener*) (juce::ValueTreeSynchroniser*) this);

    // Waits for a change reported just before the detach to finish appending.
    const juce::ScopedLock sl (pendingChangesLock);
    pendingChanges.clear();
}

void BrowserValueTreeSynchroniser::stateChanged (const void* encodedChange, size_t encodedChangeSize)
{
    auto text = juce::Base64::toBase64 (encodedChange, encodedChangeSize);
    // Called on whichever thread changes the tree (the loading job's too).
    const juce::ScopedLock sl (pendingChangesLock);
    pendingChanges.add (std::move (text));
    changesPending.store (true);
}

void BrowserValueTreeSynchroniser::timerCallback()
{
    if (! changesPending.exchange (false))
        return;

    juce::StringArray changes;

    {
        const juce::ScopedLock sl (pendingChangesLock);
        changes.swapWith (pendingChanges);
    }

    if (changes.isEmpty() || eventHub == nullptr)
        return;

    juce::Array<juce::var> records;
    records.ensureStorageAllocated (changes.size());
    for (auto& change : changes)
        records.add (change);

    auto* data = new juce::DynamicObject();
    juce::var batch (data);
    data->setProperty ("treeId", treeId);
    data->setProperty ("changes", std::move (records));
    eventHub->emitEvent ("valueTreeStateChange", std::move (batch));
}
}
