#include "PluginEditor.h"

#include "PluginProcessor.h"

HalvoraAudioProcessorEditor::HalvoraAudioProcessorEditor (HalvoraAudioProcessor& owner,
                                                          ParameterManager& manager)
    : juce::AudioProcessorEditor (owner),
      parameterManager (manager),
      audioProcessor (owner)
{
    setSize (690, 750);
}

HalvoraAudioProcessorEditor::~HalvoraAudioProcessorEditor() = default;

void HalvoraAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
}

void HalvoraAudioProcessorEditor::resized() {}
