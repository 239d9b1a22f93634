#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace corvane::BrowserIntegration
{
// The "parameterMetadata" array: one object per child of the state tree, in child order,
// built while treeLock is held.
juce::var buildParameterMetadata (juce::AudioProcessorValueTreeState& parameters, juce::CriticalSection& treeLock);
} // namespace corvane::BrowserIntegration
