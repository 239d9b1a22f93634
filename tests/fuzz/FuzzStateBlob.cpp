// Feeds arbitrary bytes to the host-state restore of one plug-in instance.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "PluginProcessor.h"

namespace
{
HalvoraAudioProcessor& instance()
{
    // Kept until the process ends: destroying them among the exit handlers would
    // race the framework's own static teardown.
    static auto* init = new juce::ScopedJuceInitialiser_GUI();
    static auto* processor = new HalvoraAudioProcessor();
    juce::ignoreUnused (init);
    return *processor;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& processor = instance();
    processor.setStateInformation (data, (int) (size > (size_t) INT_MAX ? INT_MAX : size));

    // Whatever was accepted, the state keeps one node per known id.
    if (processor.getParameterManager().state.getNumChildren() != 15)
        __builtin_trap();
    return 0;
}
