#pragma once

#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

// One VST3 plug-in instance hosted through JUCE, for offline rendering.
class HostedPlugin
{
public:
    struct ParameterInfo
    {
        juce::String name, label, minText, maxText, defaultText;
        float defaultValue = 0.0f; // normalised
    };

    struct Info
    {
        juce::String name, vendor, version, category, format;
        int numInputs = 0, numOutputs = 0, latencySamples = 0;
        std::vector<ParameterInfo> parameters;
    };

    // Loads the first plug-in class of a ".vst3" bundle; nullptr with a reason on failure.
    static std::unique_ptr<HostedPlugin> load (const juce::String& bundlePath, double sampleRate,
                                               int blockSize, juce::String& error);
    ~HostedPlugin();

    juce::AudioPluginInstance& getInstance() noexcept { return *instance; }
    const juce::PluginDescription& getDescription() const noexcept { return description; }

    Info describe() const;
    static void print (const Info& info, juce::OutputStream& out);

    // Finds a parameter by its name and sets it from a text in its own units ("-6", "0.25").
    bool setParameter (const juce::String& name, const juce::String& valueText, juce::String& error);

    // The instance's saved state, as the host would store it, and its restore.
    juce::MemoryBlock getState();
    void setState (const juce::MemoryBlock& state);

    void prepare();
    // Runs input through the plug-in block by block; output gets the plug-in's output
    // channels and as many samples as input.
    void render (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output);
    void release();

private:
    HostedPlugin (std::unique_ptr<juce::AudioPluginInstance>, const juce::PluginDescription&,
                  double sampleRate, int blockSize);

    juce::AudioProcessorParameter* findParameter (const juce::String& name) const;

    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::PluginDescription description;
    double sampleRate;
    int blockSize;
    bool prepared = false;
};
