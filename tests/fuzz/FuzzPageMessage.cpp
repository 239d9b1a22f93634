// Feeds arbitrary page messages through the web view's two inbound channels,
// the event hub and the request handlers, against a temporary data folder.
// Nothing outside the data folder may be created, changed or deleted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "BrowserComponent.h"
#include "BrowserEventHub.h"
#include "BrowserIntegrationPluginClient.h"
#include "Constants.h"
#include "PluginProcessor.h"
#include "Utf8.h"
#include "../fixtures/RecordingWebViewBackend.h"
#include "../fixtures/StubProcessor.h"

using namespace corvane::BrowserIntegration;

namespace
{
// The plug-in's parameter state without its engine, so no model is ever loaded
// from bytes the fuzzer wrote.
class StateOnlyProcessor : public halvora::test::StubProcessor
{
public:
    StateOnlyProcessor()
        : parameters (*this, nullptr, juce::Identifier ("HalvoraValueTree"), HalvoraAudioProcessor::createParameterLayout())
    {
        parameters.addHiddenParameter (PLUGIN_VERSION, "1.2.1");
        parameters.addHiddenParameter (SDK_VERSION, "0.2.3");
        parameters.addHiddenParameter (INSTANCE_ID, 0);
        parameters.addHiddenParameter (MODEL_ID, 0);
        parameters.addHiddenParameter (PRESET_ID, 0);
        parameters.addHiddenParameter (MODEL_PATH, juce::String());
        parameters.addHiddenParameter (IS_MODEL_LOADING, false);
    }

    ParameterManager parameters;
};

using Snapshot = std::map<std::string, std::string>;

// Everything below the home folder except the data folder: kind, size and time.
Snapshot outsideDataFolder()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    Snapshot entries;
    for (const auto& entry : juce::RangedDirectoryIterator (home, true, "*", juce::File::findFilesAndDirectories,
                                                            juce::File::FollowSymlinks::no))
    {
        const auto f = entry.getFile();
        if (f == APP_DATA_FOLDER || f.isAChildOf (APP_DATA_FOLDER))
            continue;
        entries[f.getFullPathName().toStdString()] = (entry.isDirectory() ? "d" : "f") + std::to_string (entry.getFileSize())
                                                     + ":" + std::to_string (entry.getModificationTime().toMilliseconds());
    }
    return entries;
}

struct Harness
{
    Harness()
    {
        // Bait beside the data folder and in a sibling with the same prefix.
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        home.getChildFile ("sentinel.txt").replaceWithText ("keep");
        APP_DATA_FOLDER.getSiblingFile ("Halvora_evil").getChildFile ("sentinel.txt").create();
        APP_DATA_FOLDER.getChildFile ("models").createDirectory();
        APP_DATA_FOLDER.getChildFile ("presets").createDirectory();

        auto backendOwner = std::make_unique<RecordingWebViewBackend>();
        backend = backendOwner.get();
        const auto page = APP_DATA_FOLDER.getSiblingFile ("page").getChildFile ("index.html");
        page.create();
        browser = std::make_unique<BrowserComponent> (std::move (backendOwner), page);
        hub = std::make_unique<BrowserEventHub> (*browser);
        {
            const juce::ScopedLock sl (processor.parameters.hiddenParameterLock);
            client = std::make_unique<BrowserIntegrationPluginClient> (*hub, processor.parameters, "Plugin");
        }
        client->registerHandlers();
        client->setBrowserLauncher ([] (const juce::String&) { return true; });

        baseline = outsideDataFolder();
    }

    juce::ScopedJuceInitialiser_GUI init;
    StateOnlyProcessor processor;
    RecordingWebViewBackend* backend = nullptr;
    std::unique_ptr<BrowserComponent> browser;
    std::unique_ptr<BrowserEventHub> hub;
    std::unique_ptr<BrowserIntegrationPluginClient> client;
    Snapshot baseline;
    uint64_t runs = 0;
};

Harness& harness()
{
    // Kept until the process ends, away from the framework's own static teardown.
    static auto* h = new Harness();
    return *h;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& h = harness();
    if (size == 0)
        return 0;

    // The first byte picks the channel; the rest is what the page sent. The view
    // hands over only valid UTF-8, as JUCE's strings require.
    const auto* bytes = reinterpret_cast<const char*> (data + 1);
    if (! isValidUtf8 (bytes, size - 1) || std::memchr (bytes, 0, size - 1) != nullptr)
        return 0;

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data + 1), (int) (size - 1));
    if ((data[0] & 1) == 0)
        h.backend->postWebMessage (text);
    else
        h.backend->navigate ("juce://" + text);

    h.backend->clear();

    if (++h.runs % 256 == 0 && outsideDataFolder() != h.baseline)
        __builtin_trap();
    return 0;
}
