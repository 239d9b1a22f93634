/*
 * Loads a VST3 plug-in through JUCE, sets its parameters and state, and runs audio through it in
 * blocks of chosen sizes. An object comes from load() and starts unprepared; render() calls
 * prepare() itself, and the prepared flag makes repeated prepare() and release() calls harmless.
 * Changing the offline mode releases the plug-in, so that the next prepare() passes the new mode
 * on. blockPattern() builds the list of sizes that render() cycles through, and render() cuts each
 * to the prepared block size and to what is left of the input.
 */
#include "PluginHost.h"

#include <algorithm>
#include <cmath>

#include "DecimalText.h"

namespace halvora::tools
{
std::unique_ptr<HostedPlugin> HostedPlugin::load (const juce::String& bundlePath, double rate,
                                                  int block, juce::String& error)
{
    // A relative path counts from the working directory; an absolute one is taken as it is.
    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (bundlePath));
    if (! bundle.exists())
    {
        error = "no such plug-in: " + bundle.getFullPathName();
        return nullptr;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    // A bundle may hold several plug-in classes; an empty list means that JUCE found none it could
    // load, and only the first is used below.
    format.findAllTypesForFile (types, bundle.getFullPathName());
    if (types.isEmpty())
    {
        error = "not a loadable VST3 plug-in: " + bundle.getFullPathName();
        return nullptr;
    }

    auto instance = format.createInstanceFromDescription (*types[0], rate, block, error);
    if (instance == nullptr)
    {
        // JUCE's own reason is kept when it gives one.
        if (error.isEmpty())
            error = "the plug-in could not be instantiated";
        return nullptr;
    }

    // Done before anything reads the channel counts, since the totals used by describe() and
    // render() cover the enabled buses only.
    instance->enableAllBuses();
    // The constructor is private, out of reach of std::make_unique. The description is copied into
    // the object because types ends with this function.
    return std::unique_ptr<HostedPlugin> (new HostedPlugin (std::move (instance), *types[0], rate, block));
}

HostedPlugin::HostedPlugin (std::unique_ptr<juce::AudioPluginInstance> i, const juce::PluginDescription& d,
                            double rate, int block)
    : instance (std::move (i)), description (d), sampleRate (rate), blockSize (block)
{
}

// The plug-in has to let go of its processing resources while instance still exists.
HostedPlugin::~HostedPlugin()
{
    release();
}

// A snapshot: latency and texts are those the plug-in reports at this moment, so loading a model
// afterwards can make them outdated.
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
        // 0 and 1 are the ends of the normalised range, so these are the limits as the plug-in
        // itself writes them; 256 is the longest text asked for.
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
        // Names shorter than 12 characters are padded to line up the ranges; longer ones are
        // printed whole.
        out << "  " << p.name.paddedRight (' ', 12) << " range " << p.minText << " .. " << p.maxText
            << "  default " << p.defaultText;
        if (p.label.isNotEmpty())
            out << " " << p.label;
        out << "\n";
    }
    out.flush();
}

// The match is exact, including case, and the first of several equal names wins. The result
// belongs to the instance; nullptr means no match.
juce::AudioProcessorParameter* HostedPlugin::findParameter (const juce::String& name) const
{
    for (auto* p : instance->getParameters())
        if (p->getName (256) == name)
            return p;
    return nullptr;
}

// Refuses an unknown name, a text that is not a number and a number outside the range, each with a
// reason in error and the parameter left unchanged.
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
    // jmin and jmax allow for a parameter whose text values fall as the normalised value rises.
    // With ends of -24 and 24, 24.1 is refused, while 24.0000005 passes within the 1e-6 allowed
    // for rounding. If either end's text gives no number, this check is skipped.
    const auto low = readLeadingDecimal (p->getText (0.0f, 256));
    const auto high = readLeadingDecimal (p->getText (1.0f, 256));
    if (low.has_value() && high.has_value()
        && (*value < juce::jmin (*low, *high) - 1.0e-6 || *value > juce::jmax (*low, *high) + 1.0e-6))
    {
        error = "parameter " + name.quoted() + " takes " + p->getText (0.0f, 256) + " to " + p->getText (1.0f, 256)
                + ", got " + valueText.quoted();
        return false;
    }

    // getValueForText() turns the text into the normalised value; the clamp catches results
    // slightly outside 0 to 1, such as those the tolerance above lets in.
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

// A plug-in already prepared would keep its old mode, because prepare() returns early. Releasing
// it makes the next prepare() or render() set it up again; asking for the current mode changes
// nothing.
void HostedPlugin::setOffline (bool shouldBeOffline)
{
    if (offline != shouldBeOffline)
        release();
    offline = shouldBeOffline;
}

void HostedPlugin::prepare()
{
    if (prepared)
        return;
    // Rate, block size and mode must all be set before prepareToPlay(), which sets up processing
    // from them.
    instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
    // JUCE's VST3 hosting passes this on as the process mode when it sets up processing.
    instance->setNonRealtime (offline);
    instance->prepareToPlay (sampleRate, blockSize);
    prepared = true;
}

void HostedPlugin::render (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output)
{
    render (input, output, { blockSize }, false);
}

// The output is exactly as long as the input, so whatever the plug-in would still deliver
// afterwards, such as a delayed end or a tail, is not in it.
void HostedPlugin::render (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                           const std::vector<int>& blockSizes, bool paced)
{
    prepare();

    const auto numIn = instance->getTotalNumInputChannels();
    const auto numOut = instance->getTotalNumOutputChannels();
    const auto total = input.getNumSamples();

    // processBlock() works in place, so the buffer needs room for the inputs or the outputs,
    // whichever are more. It starts at the full block size so that the smaller sizes set in the
    // loop need no new memory.
    juce::AudioBuffer<float> block (juce::jmax (numIn, numOut, 1), blockSize);
    juce::MidiBuffer midi;
    output.setSize (numOut, total);
    output.clear();

    // The output is already cleared, so an empty list yields silence; it would also make the
    // modulo below divide by zero.
    if (blockSizes.empty())
        return;

    const auto start = juce::Time::getMillisecondCounterHiRes();
    // b counts blocks and picks the size, begin is the position in the input. With 1000 samples
    // and the single size 512 the blocks are 512 and 488.
    for (size_t b = 0, begin = 0; begin < (size_t) total; ++b)
    {
        // A negative size becomes 0, and one that is too large is cut to the prepared block size
        // or to the samples left.
        const auto n = juce::jlimit (0, juce::jmin (blockSize, total - (int) begin), blockSizes[b % blockSizes.size()]);
        block.setSize (block.getNumChannels(), n, false, false, true);
        // Clears what the previous block left behind, also in channels that get no input below.
        block.clear();

        // A mono source feeds every input channel.
        if (input.getNumChannels() > 0)
            for (int ch = 0; ch < numIn; ++ch)
                block.copyFrom (ch, 0, input, juce::jmin (ch, input.getNumChannels() - 1), (int) begin, n);

        // A real-time host hands a block over when the one before it has played.
        if (paced)
        {
            // Counted from the start of the render, so that late wake-ups do not add up. At 48000
            // Hz the block beginning at sample 512 is due after about 10.67 ms.
            const auto due = start + 1000.0 * (double) begin / sampleRate;
            for (auto now = juce::Time::getMillisecondCounterHiRes(); now < due; now = juce::Time::getMillisecondCounterHiRes())
            {
                // Sleeps short of the due time, since a sleep may overrun, and yields for the
                // rest: with 10.67 ms to go it sleeps 9 and spends the last 1.67 yielding.
                if (due - now > 2.0)
                    juce::Thread::sleep ((int) (due - now) - 1);
                else
                    juce::Thread::yield();
            }
        }

        // The plug-in may have written events of its own into the buffer, which must not come back
        // as input.
        midi.clear();
        instance->processBlock (block, midi);

        for (int ch = 0; ch < numOut; ++ch)
            output.copyFrom (ch, (int) begin, block, ch, 0, n);
        begin += (size_t) n;

        // A pattern of nothing but empty blocks would never end.
        if (n == 0 && b >= blockSizes.size() && std::all_of (blockSizes.begin(), blockSizes.end(), [] (int s) { return s <= 0; }))
            return;
    }
}

// Both the command line and blockPattern() check names against this list. A name added here
// without a branch there acts like "full".
juce::StringArray HostedPlugin::blockPatternNames()
{
    return { "full", "export-start", "half", "split", "zeros", "random" };
}

// The sizes add up to at least total, often to more: "half" with blocks of 512 and a total of 1000
// gives four times 256, which is 1024.
std::vector<int> HostedPlugin::blockPattern (const juce::String& name, int block, int total, juce::int64 seed)
{
    std::vector<int> sizes;
    if (block < 1 || ! blockPatternNames().contains (name))
        return sizes;

    // The same seed gives the same sizes, so a random render can be repeated.
    juce::Random random (seed);
    int covered = 0;
    auto add = [&] (int n) { sizes.push_back (n); covered += n; };

    // Blocks of 512 start with 448 and 64. At 64 or less there is nothing to split off, and the
    // pattern is the same as "full".
    if (name == "export-start" && block > 64)
    {
        add (block - 64);
        add (64);
    }

    // Each pass has to add at least one sample, or the loop would not end; "zeros" therefore adds
    // a full block after its empty one.
    while (covered < total)
    {
        if (name == "half")
            add (juce::jmax (1, block / 2));
        else if (name == "random")
            add (1 + random.nextInt (block));
        else if (name == "split" && block >= 3)
        {
            // Two or three parts of one cycle, as at loop points and automation splits.
            std::vector<int> cuts { random.nextInt (juce::Range<int> (1, block)) };
            // The upper end of the range is excluded, so cuts lie between 1 and block - 1 and no
            // part is empty.
            if (random.nextBool())
                cuts.push_back (random.nextInt (juce::Range<int> (1, block)));
            std::sort (cuts.begin(), cuts.end());
            // Two equal cuts would leave an empty part between them; dropping one gives two parts.
            // With blocks of 512, cuts at 100 and 300 give 100, 200 and 212.
            cuts.erase (std::unique (cuts.begin(), cuts.end()), cuts.end());
            int previous = 0;
            for (auto cut : cuts)
            {
                add (cut - previous);
                previous = cut;
            }
            add (block - previous);
        }
        else if (name == "zeros")
        {
            add (0);
            add (block);
        }
        else
            add (block);
    }
    return sizes;
}

// Goes through the channels sample by sample, so the result is the earliest hit in any channel.
// The comparison is strict: a threshold of 0 finds the first sample that is not 0.
int HostedPlugin::firstSampleAbove (const juce::AudioBuffer<float>& output, float threshold)
{
    for (int i = 0; i < output.getNumSamples(); ++i)
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            if (std::abs (output.getSample (ch, i)) > threshold)
                return i;
    return -1;
}

// Does nothing unless prepared, so the destructor and setOffline() can call it at any time.
void HostedPlugin::release()
{
    if (! prepared)
        return;
    instance->releaseResources();
    prepared = false;
}
} // namespace halvora::tools
