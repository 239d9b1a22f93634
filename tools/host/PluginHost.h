#pragma once

#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

namespace halvora::tools
{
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

    // The plug-in's own state tree (its "HalvoraValueTree" XML) inside a host
    // state: the "IComponent" part of JUCE's "VST3PluginState", which holds the
    // plug-in's blob followed by JUCE's private data. nullptr when it is missing.
    static std::unique_ptr<juce::XmlElement> pluginStateXml (const juce::MemoryBlock& hostState);
    // Replaces the plug-in's XML inside a host state, keeping what follows it.
    static bool replacePluginStateXml (juce::MemoryBlock& hostState, const juce::XmlElement& pluginXml);
    // The "value" of the state node whose "id" is id, from a fresh host state.
    juce::String stateValue (const juce::String& id);

    // The plug-in's data folder and its "models" folder, as the plug-in sees them
    // ($HOME/.config/Ferix/Halvora).
    static juce::File dataFolder();
    static juce::File modelsFolder();

    // Selects the model file name (in the "models" folder) the way a host
    // project does: the current state with "model_path" set to name, restored.
    // Waits until the plug-in has loaded it (at most timeoutMs), then until the
    // latency it reports has reached the host (at most settleMs more).
    bool selectModel (const juce::String& name, int timeoutMs, int settleMs, juce::String& error);
    // Restores a host state and, when its model path names a file of the
    // "models" folder, waits for that load as selectModel does.
    bool restoreState (juce::MemoryBlock hostState, int timeoutMs, int settleMs, juce::String& error);
    // What the plug-in logged during the last load that worked (a model method
    // that failed in the warm-up, say); empty when it logged nothing.
    const juce::String& getLoadNote() const noexcept { return loadNote; }
    // The file a model path names in the "models" folder; none for a path outside it.
    static juce::File modelFile (const juce::String& name);

    // Runs this thread's message loop for ms milliseconds: the VST3 hosting
    // delivers latency changes and parameter updates through it.
    static void pumpMessages (int ms);

    // Offline rendering as a host's export does it (the VST3 offline process
    // mode); takes effect from the next prepare().
    void setOffline (bool offline);

    void prepare();
    // Runs input through the plug-in block by block; output gets the plug-in's output
    // channels and as many samples as input.
    void render (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output);
    // The same in blocks of the given sizes (each at most the prepared block
    // size, 0 allowed), cycled until the input is used up. With paced, each
    // block is handed over no earlier than a real-time host would.
    void render (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                 const std::vector<int>& blockSizes, bool paced);
    void release();

    // Block sizes as hosts hand them over, for total samples in blocks of at
    // most blockSize: "full", "export-start" (blockSize - 64, 64, then full),
    // "half", "split" (each cycle of blockSize cut into two or three parts at
    // random), "zeros" (0-sample blocks between full ones), "random" (1 to
    // blockSize). Empty for an unknown name.
    static std::vector<int> blockPattern (const juce::String& name, int blockSize, int total, juce::int64 seed);
    static juce::StringArray blockPatternNames();

    // Index of the first output sample whose magnitude exceeds threshold, or -1.
    static int firstSampleAbove (const juce::AudioBuffer<float>& output, float threshold);

private:
    HostedPlugin (std::unique_ptr<juce::AudioPluginInstance>, const juce::PluginDescription&,
                  double sampleRate, int blockSize);

    juce::AudioProcessorParameter* findParameter (const juce::String& name) const;

    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::PluginDescription description;
    double sampleRate;
    int blockSize;
    bool prepared = false;
    bool offline = false;
    juce::String loadNote;
};
} // namespace halvora::tools
