#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

// Test signals and WAV files for the headless host.
namespace signal_files
{
// "sine" (440 Hz at -6 dBFS), "noise" (white, -12 dBFS, fixed seed) or "impulse"
// (one full-scale sample at the start). Returns false for an unknown kind.
bool generate (const juce::String& kind, double seconds, double sampleRate, int numChannels,
               juce::AudioBuffer<float>& out);

bool readWav (const juce::File& file, juce::AudioBuffer<float>& out, double& sampleRate, juce::String& error);

// Writes 32-bit float samples.
bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& in, double sampleRate, juce::String& error);
} // namespace signal_files
