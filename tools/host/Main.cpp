// halvora-host: loads a VST3 bundle headlessly, prints what the host sees and
// renders a WAV file or a generated signal through it.

#include <cmath>
#include <iostream>

#include <juce_audio_utils/juce_audio_utils.h>

#include "DecimalText.h"
#include "PluginHost.h"
#include "SignalFiles.h"

using halvora::tools::HostedPlugin;

namespace
{
// Printed to standard output for --help and to standard error ahead of a usage error. The names,
// defaults and ranges in it are plain text, so a change in parse() or Options needs the same
// change here.
const char* usage =
    "usage: halvora-host --plugin <halvora.vst3> [--in in.wav | --signal sine|noise|impulse --seconds S]\n"
    "                    [--out out.wav] [--rate 48000] [--block 512] [--set id=value ...]\n"
    "                    [--model NAME] [--info] [--pattern NAME] [--seed N] [--offline | --paced]\n"
    "  --model NAME  selects the file NAME of the data folder's \"models\" folder\n"
    "                ($HOME/.config/Ferix/Halvora/models) through a restored state, as a\n"
    "                host project does, and waits for the plug-in to load it\n"
    "  --pattern NAME host block sizes: full (default), export-start (block-64, 64,\n"
    "                then full), half, split (each cycle cut in 2-3 random parts),\n"
    "                zeros (0-sample blocks between full ones), random (1..block)\n"
    "  --seed N      seed of the random patterns (default 1)\n"
    "  --offline     renders as a host's export does (offline process mode)\n"
    "  --paced       hands blocks over no faster than real time, as a playing host\n"
    "  With --signal impulse the latency measured from the output is printed\n"
    "  beside the one the plug-in reports.\n";

// What parse() read from the command line; an option not given keeps the default below. An empty
// outFile means that nothing is rendered, and an empty signal without an inFile ends up as a sine
// in makeInput().
struct Options
{
    juce::String plugin, inFile, outFile, signal, model;
    double seconds = 1.0;
    double rate = 48000.0;
    int block = 512;
    // Kept in the order given and applied in that order, so the last of two settings for one id
    // wins.
    juce::StringArray settings; // "id=value"
    bool info = false;
    juce::String pattern { "full" };
    juce::int64 seed = 1;
    bool offline = false, paced = false;
};

// Returns the code it was given, so that a caller can report and leave in one statement. run()
// uses the default 1, main() passes 2 for bad arguments.
int fail (const juce::String& message, int code = 1)
{
    std::cerr << "halvora-host: " << message << "\n";
    return code;
}

// Returns an empty text on success, else what is wrong with the arguments.
juce::String parse (int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        // Takes the argument after the current one and moves i onto it, so that the loop does not
        // read it again as an option. A value may start with a dash, as in "--seed -5". At the end
        // of the list i stays where it is.
        auto next = [&] (juce::String& value) {
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        juce::String value;

        // Options without a value must be tested before the branch that calls next(), since that
        // branch takes the following argument for whatever is left. Help ends the parsing at once,
        // so it works without --plugin.
        if (arg == "--info")
            o.info = true;
        else if (arg == "--offline")
            o.offline = true;
        else if (arg == "--paced")
            o.paced = true;
        else if (arg == "--help" || arg == "-h")
            return "help";
        else if (! next (value))
            return arg.startsWith ("--") ? "missing value after " + arg : "unknown argument " + arg;
        else if (arg == "--plugin")
            o.plugin = value;
        else if (arg == "--in")
            o.inFile = value;
        else if (arg == "--out")
            o.outFile = value;
        else if (arg == "--signal")
            o.signal = value;
        else if (arg == "--seconds" || arg == "--rate" || arg == "--block")
        {
            // Only --block has to be a whole number. The limit of 1e9 keeps the cast to int within
            // range; the real range is checked after the loop, so 512.5 is refused here and 0
            // further down.
            const auto number = readDecimal (value);
            if (! number.has_value())
                return arg + " expects a number, got " + value.quoted();
            if (arg == "--seconds")
                o.seconds = *number;
            else if (arg == "--rate")
                o.rate = *number;
            else if (*number != std::floor (*number) || std::abs (*number) > 1.0e9)
                return "--block expects a whole number, got " + value.quoted();
            else
                o.block = (int) *number;
        }
        else if (arg == "--set")
            o.settings.add (value);
        else if (arg == "--model")
            o.model = value;
        else if (arg == "--pattern")
            o.pattern = value;
        else if (arg == "--seed")
        {
            // A double holds whole numbers exactly up to 2^53, about 9.0e15, so below 1e15 the
            // cast yields the very seed that was typed.
            const auto number = readDecimal (value);
            if (! number.has_value() || *number != std::floor (*number) || std::abs (*number) > 1.0e15)
                return "--seed expects a whole number, got " + value.quoted();
            o.seed = (juce::int64) *number;
        }
        else
            return "unknown argument " + arg;
    }

    // These checks wait until all arguments are read, so the order of options does not matter and
    // a repeated one is judged by its last value.
    if (o.plugin.isEmpty())
        return "--plugin is required";
    if (o.inFile.isNotEmpty() && o.signal.isNotEmpty())
        return "give either --in or --signal, not both";
    // Written as a negated range because comparisons with NaN are false: a NaN is refused here,
    // where "rate < 1000 || rate > 768000" would let it through.
    if (! (o.rate >= 1000.0 && o.rate <= 768000.0))
        return "--rate must lie between 1000 and 768000";
    if (o.block < 1 || o.block > 65536)
        return "--block must lie between 1 and 65536";
    if (! (o.seconds >= 0.0 && o.seconds <= 3600.0))
        return "--seconds must lie between 0 and 3600";
    // Only the form is checked here, before a plug-in is loaded: "gain=-6" splits at the first '='
    // into "gain" and "-6". Whether the parameter exists and takes the value is found out by
    // setParameter().
    for (const auto& s : o.settings)
    {
        if (! s.containsChar ('=') || s.upToFirstOccurrenceOf ("=", false, false).trim().isEmpty())
            return "--set expects id=value, got " + s.quoted();
        if (! readDecimal (s.fromFirstOccurrenceOf ("=", false, false).trim()).has_value())
            return "--set " + s.upToFirstOccurrenceOf ("=", false, false).trim() + " expects a number, got "
                   + s.fromFirstOccurrenceOf ("=", false, false).quoted();
    }
    // blockPattern() returns no sizes for an unknown name, and render() would then leave the
    // output silent, so the name has to be refused here.
    if (! HostedPlugin::blockPatternNames().contains (o.pattern))
        return "unknown --pattern " + o.pattern.quoted() + " (" + HostedPlugin::blockPatternNames().joinIntoString (", ") + ")";
    if (o.offline && o.paced)
        return "give either --offline or --paced, not both";
    if (! o.info && o.outFile.isEmpty())
        return "nothing to do: give --out and/or --info";
    return {};
}

// Fills input from the file or, without one, from the generator. numChannels matters to the
// generator only; render() fits a file's channels to the plug-in's.
bool makeInput (const Options& o, int numChannels, juce::AudioBuffer<float>& input, juce::String& error)
{
    if (o.inFile.isNotEmpty())
    {
        double fileRate = 0.0;
        if (! halvora::tools::readWav (juce::File::getCurrentWorkingDirectory().getChildFile (o.inFile), input,
                                       fileRate, error))
            return false;
        // A different rate is no error. The samples go through unchanged, so a 44100 Hz file
        // rendered at 48000 Hz comes out about 1.09 times as fast and higher in pitch.
        if (fileRate != o.rate)
            std::cerr << "halvora-host: note: " << o.inFile << " is at " << fileRate << " Hz, rendered as "
                      << o.rate << " Hz without resampling\n";
        return true;
    }

    // A plug-in without inputs still gets one channel here, because the length of the input
    // decides how many samples render() produces.
    const auto kind = o.signal.isEmpty() ? juce::String ("sine") : o.signal;
    if (! halvora::tools::generateSignal (kind, o.seconds, o.rate, juce::jmax (1, numChannels), input))
    {
        error = "unknown signal " + kind.quoted() + " (sine, noise or impulse)";
        return false;
    }
    return true;
}

// Carries out the parsed options and returns the exit code. The order matters: parameters and
// offline mode come before prepare(), the model after it, and the description and the render last,
// so that both see the plug-in with its model in place.
int run (const Options& o)
{
    juce::String error;
    // selectModel() checks this too; asking first reports a mistyped name without loading the
    // plug-in.
    if (o.model.isNotEmpty() && ! HostedPlugin::modelFile (o.model).existsAsFile())
        return fail ("no model file " + o.model.quoted() + " in " + HostedPlugin::modelsFolder().getFullPathName());
    auto plugin = HostedPlugin::load (o.plugin, o.rate, o.block, error);
    if (plugin == nullptr)
        return fail (error);

    for (const auto& s : o.settings)
        if (! plugin->setParameter (s.upToFirstOccurrenceOf ("=", false, false).trim(),
                                    s.fromFirstOccurrenceOf ("=", false, false).trim(), error))
            return fail (error);

    // prepare() is what hands the mode to the plug-in, so it has to be chosen before.
    plugin->setOffline (o.offline);
    plugin->prepare();

    if (o.model.isNotEmpty())
    {
        // Allows 30 s for the load and up to 1 s more for a latency change to arrive. That second
        // wait ends early only when the reported latency changes, so for a model that leaves it
        // alone the time printed below includes the full second.
        const auto started = juce::Time::getMillisecondCounter();
        if (! plugin->selectModel (o.model, 30000, 1000, error))
            return fail (error);
        std::cout << "loaded model " << o.model << " in " << (int) (juce::Time::getMillisecondCounter() - started)
                  << " ms (model_path " << plugin->stateValue ("model_path").quoted() << ")\n";
        // A note means that the load worked but the log gained some text, so it goes to standard
        // error and the run continues.
        if (plugin->getLoadNote().isNotEmpty())
            std::cerr << "halvora-host: note: the plug-in plays the model but logged: " << plugin->getLoadNote() << "\n";
    }

    if (o.info)
    {
        // print() writes to a JUCE stream; collecting its text first lets it go out through
        // std::cout in order with the other messages.
        juce::MemoryOutputStream text;
        HostedPlugin::print (plugin->describe(), text);
        std::cout << text.toString();
    }

    if (o.outFile.isNotEmpty())
    {
        juce::AudioBuffer<float> input, output;
        if (! makeInput (o, plugin->getInstance().getTotalNumInputChannels(), input, error))
            return fail (error);

        // The sizes may add up to more than the input; render() shortens the last block to fit.
        const auto sizes = HostedPlugin::blockPattern (o.pattern, o.block, input.getNumSamples(), o.seed);
        plugin->render (input, output, sizes, o.paced);

        const auto outFile = juce::File::getCurrentWorkingDirectory().getChildFile (o.outFile);
        if (! halvora::tools::writeWav (outFile, output, o.rate, error))
            return fail (error);

        std::cout << "rendered " << output.getNumSamples() << " samples x " << output.getNumChannels()
                  << " channels at " << o.rate << " Hz in blocks of " << o.block << " (" << o.pattern
                  << (o.offline ? ", offline" : o.paced ? ", paced"
                                                        : "")
                  << "), output peak "
                  << juce::String (output.getNumSamples() > 0 ? output.getMagnitude (0, output.getNumSamples()) : 0.0f, 6)
                  << " -> " << outFile.getFullPathName() << "\n";

        // Needs the signal to be named on the command line; the default sine has no single
        // starting point to measure from.
        if (o.signal == "impulse")
        {
            // Before the impulse comes out the output is exactly 0; the gains
            // ramp up from the first sample, so its first trace is small.
            const auto measured = HostedPlugin::firstSampleAbove (output, 0.0f);
            // firstSampleAbove() gives -1 when every output sample is 0, which is printed in words
            // so that it cannot be taken for a latency.
            std::cout << "latency:  reported " << plugin->getInstance().getLatencySamples() << " samples, measured "
                      << (measured < 0 ? juce::String ("nothing (silent output)") : juce::String (measured) + " samples")
                      << " from the impulse\n";
        }
    }

    // The failure paths above skip this and rely on the destructor, which calls release() as well;
    // a second call does nothing.
    plugin->release();
    return 0;
}
} // namespace

// Returns 0 on success or help, 1 when the run fails and 2 for bad arguments. Arguments are parsed
// before JUCE is initialised, so help and usage errors need none of it.
int main (int argc, char** argv)
{
    Options options;
    const auto problem = parse (argc, argv, options);
    if (problem == "help")
    {
        std::cout << usage;
        return 0;
    }
    if (problem.isNotEmpty())
    {
        std::cerr << usage;
        return fail (problem, 2);
    }

    // The VST3 client and host code expect a message thread: this one.
    juce::ScopedJuceInitialiser_GUI juceInit;
    // The plug-in is local to run() and thus gone before deleteAll() removes JUCE's shared
    // objects, which in turn happens before juceInit shuts JUCE down.
    const auto result = run (options);
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
