#include "SignalFiles.h"

namespace signal_files
{
bool generate (const juce::String& kind, double seconds, double sampleRate, int numChannels,
               juce::AudioBuffer<float>& out)
{
    const auto numSamples = juce::jmax (0, juce::roundToInt (seconds * sampleRate));
    out.setSize (numChannels, numSamples);
    out.clear();

    if (kind == "sine")
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const auto v = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / sampleRate);
            for (int ch = 0; ch < numChannels; ++ch)
                out.setSample (ch, i, v);
        }
        return true;
    }

    if (kind == "noise")
    {
        juce::Random random (12345);
        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < numSamples; ++i)
                out.setSample (ch, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
        return true;
    }

    if (kind == "impulse")
    {
        if (numSamples > 0)
            for (int ch = 0; ch < numChannels; ++ch)
                out.setSample (ch, 0, 1.0f);
        return true;
    }

    return false;
}

bool readWav (const juce::File& file, juce::AudioBuffer<float>& out, double& sampleRate, juce::String& error)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
    {
        error = "cannot read WAV file " + file.getFullPathName();
        return false;
    }
    if (reader->lengthInSamples > std::numeric_limits<int>::max())
    {
        error = "WAV file too long: " + file.getFullPathName();
        return false;
    }

    out.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&out, 0, (int) reader->lengthInSamples, 0, true, true);
    sampleRate = reader->sampleRate;
    return true;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& in, double sampleRate, juce::String& error)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
    {
        error = "cannot write " + file.getFullPathName();
        return false;
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) in.getNumChannels(), 32, {}, 0));
    if (writer == nullptr)
    {
        error = "cannot write WAV data to " + file.getFullPathName();
        return false;
    }
    stream.release(); // the writer owns it now

    if (! writer->writeFromAudioSampleBuffer (in, 0, in.getNumSamples()))
    {
        error = "write failed: " + file.getFullPathName();
        return false;
    }
    return true;
}
} // namespace signal_files
