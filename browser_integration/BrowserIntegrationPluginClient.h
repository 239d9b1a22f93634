#pragma once

#include "BrowserEventHub.h"
#include "BrowserValueTreeSynchroniser.h"
#include "PageRequests.h"
#include "ParameterManager.h"
#include "SystemBrowserLauncher.h"

namespace corvane::BrowserIntegration
{
// The plug-in's side of the page protocol: the "Plugin" event namespace, its
// request handlers, and the stream of state-tree changes to the page.
// Message thread only; the owner builds and deletes it under
// ParameterManager::hiddenParameterLock.
class BrowserIntegrationPluginClient
{
public:
    BrowserIntegrationPluginClient (BrowserEventHub& hub, ParameterManager& parameters, juce::String eventNamespace);

    // Registers the nine request handlers on the hub. Called once, right after construction.
    void registerHandlers();

    void addHandler (juce::String name, std::function<void (juce::var)> handler);
    void emitEvent (juce::String name, juce::var data);
    void sendParameterMetadata();

    void handleInit (juce::var data);
    void handleReadFile (juce::var data);
    void handleSaveFile (juce::var data);
    void handleDeleteFile (juce::var data);
    void handleFileList (juce::var data);
    void handleOpenBrowser (juce::var data);
    void handleModelPath (juce::var data);
    void handleSetParameter (juce::var data);
    void handleSetHiddenParameter (juce::var data);

    // Tests: replaces the system-browser launcher.
    void setBrowserLauncher (BrowserLauncher launcher);

private:
    // Answers a request under "Plugin::" + its uid.
    void answer (const juce::var& request, const juce::String& text);

    juce::String eventNamespace;
    BrowserEventHub& eventHub;
    juce::CriticalSection lock;
    ParameterManager& parameterManager;
    BrowserValueTreeSynchroniser stateSynchroniser;
    BrowserLauncher browserLauncher { launchSystemBrowser };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrowserIntegrationPluginClient)
};
}

using corvane::BrowserIntegration::BrowserIntegrationPluginClient;
