#pragma once

#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

// The parameter state: the framework's parameter tree plus hidden parameters,
// stored as "PARAMX" nodes of the same tree.
class ParameterManager : public juce::AudioProcessorValueTreeState,
                         private juce::AudioProcessorListener
{
public:
    ParameterManager (juce::AudioProcessor& processor,
                      juce::UndoManager* undoManager,
                      const juce::Identifier& stateType,
                      ParameterLayout layout);
    ~ParameterManager() override;

    static juce::ValueTree makeParameterNode (const juce::Identifier& type,
                                              const juce::String& id,
                                              const juce::var& value);

    // Appends a "PARAMX" node unless a child with this id exists. Callers hold
    // hiddenParameterLock, or run before any other thread can reach the state.
    void addHiddenParameter (const juce::String& id, const juce::var& value);

    // The first child whose "id" is this text, or an invalid tree. Callers
    // hold hiddenParameterLock.
    juce::ValueTree findChildWithId (const juce::String& id) const;

    // Sets the first child with this id and moves it to the end, also when the
    // value is unchanged.
    void setHiddenParameter (const juce::String& id, const juce::var& value);

    // The "model_path" value; appends the node when it is missing.
    juce::var getModelPath();

    // Guards every read and change of the state tree (re-entrant).
    juce::CriticalSection hiddenParameterLock;

private:
    // The framework flushes host values into the "PARAM" nodes from its timer;
    // doing it here keeps that change under hiddenParameterLock like every other.
    // Does nothing until a host value changed since its last flush.
    void timerCallback() override;

    // Told of every host value change, after the framework has marked the
    // value for its next flush; on whatever thread changed it.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    // True at first: the framework flushes every value once.
    std::atomic<bool> hostValuesChanged { true };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ParameterManager)
};
