/*
 * Keeps extra values as id and value nodes in the same state tree as the host's parameters, so
 * that they are saved and restored with it. Edits to these nodes pass no undo manager and so
 * cannot be undone. Host changes take a separate path: the listener callback only raises a flag,
 * and the timer later brings the tree up to date.
 */
#include "ParameterManager.h"

#include "Constants.h"

namespace
{
const juce::Identifier idProperty ("id");
const juce::Identifier valueProperty ("value");
}

ParameterManager::ParameterManager (juce::AudioProcessor& processorToUse,
                                    juce::UndoManager* undoManagerToUse,
                                    const juce::Identifier& stateType,
                                    ParameterLayout layout)
    : juce::AudioProcessorValueTreeState (processorToUse, undoManagerToUse, stateType, std::move (layout))
{
    processor.addListener (this);
}

ParameterManager::~ParameterManager()
{
    // Must come before the members go, or the processor could call back into a destroyed listener.
    processor.removeListener (this);
}

juce::ValueTree ParameterManager::makeParameterNode (const juce::Identifier& type,
                                                     const juce::String& id,
                                                     const juce::var& value)
{
    juce::ValueTree node (type);
    node.setProperty (idProperty, id, nullptr);
    node.setProperty (valueProperty, value, nullptr);
    return node;
}

// The result refers to the same node as the tree, so a change made through it changes the state.
juce::ValueTree ParameterManager::findChildWithId (const juce::String& id) const
{
    for (auto child : state)
        if (child.getProperty (idProperty).toString() == id)
            return child;

    return {};
}

// An id that already exists keeps its value. Takes no lock itself; getModelPath calls it with the
// lock held.
void ParameterManager::addHiddenParameter (const juce::String& id, const juce::var& value)
{
    if (findChildWithId (id).isValid())
        return;

    state.appendChild (makeParameterNode (PARAMETER_NODE_TYPES[0], id, value), nullptr);
}

void ParameterManager::setHiddenParameter (const juce::String& id, const juce::var& value)
{
    const juce::ScopedLock sl (hiddenParameterLock);

    auto node = findChildWithId (id);
    if (! node.isValid())
        return;

    node.setProperty (valueProperty, value, nullptr);
    // Taking the node out and appending it again notifies the tree's listeners even when the value
    // is unchanged. It also moves the node to the end, so child order is not stable.
    state.removeChild (node, nullptr);
    state.appendChild (node, nullptr);
}

juce::var ParameterManager::getModelPath()
{
    const juce::ScopedLock sl (hiddenParameterLock);

    auto node = findChildWithId (MODEL_PATH);
    if (! node.isValid())
    {
        addHiddenParameter (MODEL_PATH, juce::var::undefined());
        node = findChildWithId (MODEL_PATH);
    }

    return node.getProperty (valueProperty);
}

// May run on the audio thread, so it does no more than set the flag.
void ParameterManager::audioProcessorParameterChanged (juce::AudioProcessor*, int, float)
{
    hostValuesChanged.store (true);
}

// The flag is cleared before the copy, so a change that arrives during it raises the flag again
// for the next tick.
void ParameterManager::timerCallback()
{
    // An idle instance takes no lock and copies nothing.
    if (! hostValuesChanged.exchange (false))
        return;

    const juce::ScopedLock sl (hiddenParameterLock);
    // copyState flushes pending host values into the tree under the state's own lock.
    copyState();
}
