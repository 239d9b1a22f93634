#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class HalvoraAudioProcessor;
class ParameterManager;

// The plug-in window.
class HalvoraAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    HalvoraAudioProcessorEditor (HalvoraAudioProcessor& owner, ParameterManager& manager);
    ~HalvoraAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    ParameterManager& parameterManager;
    HalvoraAudioProcessor& audioProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HalvoraAudioProcessorEditor)
};
