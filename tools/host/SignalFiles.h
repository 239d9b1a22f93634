#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

// Test signals and WAV files for the headless host.
namespace halvora::tools
{
// "sine" (440 Hz at -6 dBFS), "noise" (white, -12 dBFS, fixed seed) or "impulse"
// (one full-scale sample at the start). Returns false for an unknown kind.
bool generateSignal (const juce::String& kind, double seconds, double sampleRate, int numChannels,
                     juce::AudioBuffer<float>& out);

// Why file cannot be read as an input (missing, a folder, a device or pipe, a
// link to one of those), or an empty text when it is a regular file.
juce::String problemReadingRegularFile (const juce::File& file);

// Bounds on what an input WAV file may claim, checked before anything is
// allocated for it. The samples bound is an hour of 48 kHz stereo.
inline constexpr int maxWavChannels = 64;
inline constexpr int minWavSampleRate = 1000, maxWavSampleRate = 768000;
inline constexpr juce::int64 maxWavSamples = (juce::int64) 48000 * 3600 * 2; // all channels together

struct WavInfo
{
    int numChannels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    bool isFloat = false;
    juce::int64 dataStart = 0; // offset of the first sample frame in the file
    juce::int64 numFrames = 0;
};

// Reads a RIFF WAVE header (PCM of 8, 16, 24 or 32 bits, or float of 32 or 64
// bits, plain or extensible) from the start of in, whose total length must be
// known, and checks it against the bounds above; every chunk must lie within
// the stream. Fills info, or says in error what is wrong.
bool readWavInfo (juce::InputStream& in, WavInfo& info, juce::String& error);

// Reads the samples with the project's own decoder: the framework's WAV reader
// trusts the header's counts and walks every metadata chunk.
bool readWav (const juce::File& file, juce::AudioBuffer<float>& out, double& sampleRate, juce::String& error);

// Writes 32-bit float samples.
bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& in, double sampleRate, juce::String& error);
} // namespace halvora::tools
