/*
 * Answers the page's requests by connecting named hub events to functions that do the work on
 * files, parameters and the model path. Nothing is received until registerHandlers has been
 * called. Requests that expect a reply are answered with an event named after the request's own
 * uid, while the two parameter setters send none from here. The constructor also gives the state
 * synchroniser the parameter tree and the hub, and an "init" request triggers its full sync.
 */
#include "BrowserIntegrationPluginClient.h"

#include "Constants.h"
#include "ParameterMetadata.h"

namespace corvane::BrowserIntegration
{
BrowserIntegrationPluginClient::BrowserIntegrationPluginClient (BrowserEventHub& hub,
                                                                ParameterManager& parameters,
                                                                juce::String nameSpace)
    : eventNamespace (std::move (nameSpace)),
      eventHub (hub),
      parameterManager (parameters),
      stateSynchroniser (parameters.state, "PARAMETERS", &hub)
{
}

void BrowserIntegrationPluginClient::registerHandlers()
{
    // Every handler captures this and the hub has no way to remove a listener, so this object must
    // outlive any dispatch of these events. A second call would register each handler again and
    // run it twice per request.
    addHandler ("init", [this] (juce::var d) { handleInit (std::move (d)); });
    addHandler ("readFileHandler", [this] (juce::var d) { handleReadFile (std::move (d)); });
    addHandler ("saveFileHandler", [this] (juce::var d) { handleSaveFile (std::move (d)); });
    addHandler ("deleteFileHandler", [this] (juce::var d) { handleDeleteFile (std::move (d)); });
    addHandler ("fileListHandler", [this] (juce::var d) { handleFileList (std::move (d)); });
    addHandler ("openBrowser", [this] (juce::var d) { handleOpenBrowser (std::move (d)); });
    addHandler ("model_path", [this] (juce::var d) { handleModelPath (std::move (d)); });
    addHandler ("setParameter", [this] (juce::var d) { handleSetParameter (std::move (d)); });
    addHandler ("setHiddenParameter", [this] (juce::var d) { handleSetHiddenParameter (std::move (d)); });
}

void BrowserIntegrationPluginClient::addHandler (juce::String name, std::function<void (juce::var)> handler)
{
    // The namespace is joined to the name with "::", so namespace "x" listens for "x::init";
    // emitEvent builds outgoing names the same way.
    eventHub.addEventListener (eventNamespace + "::" + name, std::move (handler));
}

void BrowserIntegrationPluginClient::emitEvent (juce::String name, juce::var data)
{
    eventHub.emitEvent (eventNamespace + "::" + name, std::move (data));
}

void BrowserIntegrationPluginClient::answer (const juce::var& request, const juce::String& text)
{
    // The uid becomes the event name, so the page can tell which request a reply belongs to.
    emitEvent (requestUid (request), text);
}

void BrowserIntegrationPluginClient::sendParameterMetadata()
{
    emitEvent ("parameterMetadata", buildParameterMetadata (parameterManager, parameterManager.hiddenParameterLock));
}

void BrowserIntegrationPluginClient::handleInit (juce::var)
{
    // The metadata goes out before the parameter values, and before the lock below is taken here.
    sendParameterMetadata();

    // The full sync walks the whole tree, which the model-loading thread changes.
    const juce::ScopedLock sl (parameterManager.hiddenParameterLock);
    stateSynchroniser.sendFullSyncCallback();
}

void BrowserIntegrationPluginClient::handleReadFile (juce::var data)
{
    answer (data, readFile (data, APP_DATA_FOLDER));
}

void BrowserIntegrationPluginClient::handleSaveFile (juce::var data)
{
    answer (data, saveFile (data, APP_DATA_FOLDER));
}

void BrowserIntegrationPluginClient::handleDeleteFile (juce::var data)
{
    answer (data, deleteFile (data, APP_DATA_FOLDER));
}

void BrowserIntegrationPluginClient::handleFileList (juce::var data)
{
    answer (data, listFiles (data, APP_DATA_FOLDER));
}

void BrowserIntegrationPluginClient::handleOpenBrowser (juce::var data)
{
    // The launcher is read at each request, so one set later through setBrowserLauncher applies
    // from the next request on.
    answer (data, openBrowser (data, browserLauncher));
}

void BrowserIntegrationPluginClient::handleModelPath (juce::var data)
{
    // Held until the answer is out, so the next state-changing request follows it.
    const juce::ScopedLock sl (lock);
    // The lock is also passed on while held here; a juce::CriticalSection is re-entrant, so the
    // same thread can take it again. An empty reply means that no answer is sent from here.
    if (const auto reply = setModelPath (data, parameterManager, lock))
        answer (data, *reply);
}

void BrowserIntegrationPluginClient::handleSetParameter (juce::var data)
{
    setParameter (data, parameterManager);
}

void BrowserIntegrationPluginClient::handleSetHiddenParameter (juce::var data)
{
    setHiddenParameter (data, parameterManager, lock);
}

void BrowserIntegrationPluginClient::setBrowserLauncher (BrowserLauncher launcher)
{
    browserLauncher = std::move (launcher);
}
}
