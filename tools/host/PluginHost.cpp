#include "PluginHost.h"

#include "DecimalText.h"

std::unique_ptr<HostedPlugin> HostedPlugin::load (const juce::String& bundlePath, double rate,
                                                  int block, juce::String& error)
{
    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (bundlePath));
    if (! bundle.exists())
    {
        error = "no such plug-in: " + bundle.getFullPathName();
        return nullptr;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());
    if (types.isEmpty())
    {
        error = "not a loadable VST3 plug-in: " + bundle.getFullPathName();
        return nullptr;
    }

    auto instance = format.createInstanceFromDescription (*types[0], rate, block, error);
    if (instance == nullptr)
    {
        if (error.isEmpty())
            error = "the plug-in could not be instantiated";
        return nullptr;
    }

    instance->enableAllBuses();
    return std::unique_ptr<HostedPlugin> (new HostedPlugin (std::move (instance), *types[0], rate, block));
}

HostedPlugin::HostedPlugin (std::unique_ptr<juce::AudioPluginInstance> i, const juce::PluginDescription& d,
                            double rate, int block)
    : instance (std::move (i)), description (d), sampleRate (rate), blockSize (block)
{
}

HostedPlugin::~HostedPlugin()
{
    release();
}

HostedPlugin::Info HostedPlugin::describe() const
{
    Info info;
    info.name = description.name;
    info.vendor = description.manufacturerName;
    info.version = description.version;
    info.category = description.category;
    info.format = description.pluginFormatName;
    info.numInputs = instance->getTotalNumInputChannels();
    info.numOutputs = instance->getTotalNumOutputChannels();
    info.latencySamples = instance->getLatencySamples();

    for (auto* p : instance->getParameters())
    {
        ParameterInfo pi;
        pi.name = p->getName (256);
        pi.label = p->getLabel();
        pi.minText = p->getText (0.0f, 256);
        pi.maxText = p->getText (1.0f, 256);
        pi.defaultValue = p->getDefaultValue();
        pi.defaultText = p->getText (pi.defaultValue, 256);
        info.parameters.push_back (pi);
    }
    return info;
}

void HostedPlugin::print (const Info& info, juce::OutputStream& out)
{
    out << "name:       " << info.name << "\n"
        << "vendor:     " << info.vendor << "\n"
        << "version:    " << info.version << "\n"
        << "category:   " << info.category << "\n"
        << "format:     " << info.format << "\n"
        << "channels:   " << info.numInputs << " in, " << info.numOutputs << " out\n"
        << "latency:    " << info.latencySamples << " samples\n"
        << "parameters: " << (int) info.parameters.size() << "\n";

    for (const auto& p : info.parameters)
    {
        out << "  " << p.name.paddedRight (' ', 12) << " range " << p.minText << " .. " << p.maxText
            << "  default " << p.defaultText;
        if (p.label.isNotEmpty())
            out << " " << p.label;
        out << "\n";
    }
    out.flush();
}

juce::AudioProcessorParameter* HostedPlugin::findParameter (const juce::String& name) const
{
    for (auto* p : instance->getParameters())
        if (p->getName (256) == name)
            return p;
    return nullptr;
}

bool HostedPlugin::setParameter (const juce::String& name, const juce::String& valueText, juce::String& error)
{
    auto* p = findParameter (name);
    if (p == nullptr)
    {
        error = "no parameter named " + name.quoted();
        return false;
    }

    // The text must be a number inside the parameter's range (read from its own ends' texts).
    const auto value = readDecimal (valueText.trim());
    if (! value.has_value())
    {
        error = "parameter " + name.quoted() + " expects a number, got " + valueText.quoted();
        return false;
    }
    const auto low = readLeadingDecimal (p->getText (0.0f, 256));
    const auto high = readLeadingDecimal (p->getText (1.0f, 256));
    if (low.has_value() && high.has_value()
        && (*value < juce::jmin (*low, *high) - 1.0e-6 || *value > juce::jmax (*low, *high) + 1.0e-6))
    {
        error = "parameter " + name.quoted() + " takes " + p->getText (0.0f, 256) + " to " + p->getText (1.0f, 256)
                + ", got " + valueText.quoted();
        return false;
    }

    p->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, p->getValueForText (valueText.trim())));
    return true;
}

juce::MemoryBlock HostedPlugin::getState()
{
    juce::MemoryBlock state;
    instance->getStateInformation (state);
    return state;
}

void HostedPlugin::setState (const juce::MemoryBlock& state)
{
    instance->setStateInformation (state.getData(), (int) state.getSize());
}

void HostedPlugin::prepare()
{
    if (prepared)
        return;
    instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
    instance->prepareToPlay (sampleRate, blockSize);
    prepared = true;
}

void HostedPlugin::render (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output)
{
    prepare();

    const auto numIn = instance->getTotalNumInputChannels();
    const auto numOut = instance->getTotalNumOutputChannels();
    const auto total = input.getNumSamples();

    juce::AudioBuffer<float> block (juce::jmax (numIn, numOut, 1), blockSize);
    juce::MidiBuffer midi;
    output.setSize (numOut, total);
    output.clear();

    for (int start = 0; start < total; start += blockSize)
    {
        const auto n = juce::jmin (blockSize, total - start);
        block.setSize (block.getNumChannels(), n, false, false, true);
        block.clear();

        // A mono source feeds every input channel.
        if (input.getNumChannels() > 0)
            for (int ch = 0; ch < numIn; ++ch)
                block.copyFrom (ch, 0, input, juce::jmin (ch, input.getNumChannels() - 1), start, n);

        midi.clear();
        instance->processBlock (block, midi);

        for (int ch = 0; ch < numOut; ++ch)
            output.copyFrom (ch, start, block, ch, 0, n);
    }
}

void HostedPlugin::release()
{
    if (! prepared)
        return;
    instance->releaseResources();
    prepared = false;
}
