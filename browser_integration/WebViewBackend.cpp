#include "WebViewBackend.h"

#include "LinuxWebViewBackend.h"
#include "webview_host/HostProtocol.h"

namespace corvane::BrowserIntegration
{
    namespace
    {
        std::function<std::unique_ptr<WebViewBackend>()>& defaultFactory()
        {
            static std::function<std::unique_ptr<WebViewBackend>()> factory;
            return factory;
        }
    }

    std::unique_ptr<WebViewBackend> WebViewBackend::createDefault()
    {
        if (auto& factory = defaultFactory())
            return factory();

        return std::make_unique<LinuxWebViewBackend>();
    }

    void WebViewBackend::setDefaultFactory (std::function<std::unique_ptr<WebViewBackend>()> factory)
    {
        defaultFactory() = std::move (factory);
    }

    //==============================================================================
    RecordingWebViewBackend::RecordingWebViewBackend (bool finishLoadsAtOnce)
        : finishAtOnce (finishLoadsAtOnce)
    {
    }

    void RecordingWebViewBackend::attach (juce::Component&, WebViewBackendListener& l)
    {
        listener = &l;
    }

    void RecordingWebViewBackend::goToURL (const juce::String& url)
    {
        urls.add (url);

        if (! HostProtocol::isJavascriptUrl (url.toStdString()) && listener != nullptr)
        {
            // The view asks before it loads, as a real one does.
            if (listener->backendNavigationRequested (url, currentPage))
            {
                currentPage = url;
                listener->backendLoadStarted (url);

                if (finishAtOnce)
                    listener->backendLoadFinished (url);
            }
        }

        if (onGoToURL)
            onGoToURL (url);
    }

    bool RecordingWebViewBackend::navigate (const juce::String& url)
    {
        if (listener == nullptr)
            return false;

        const bool allowed = listener->backendNavigationRequested (url, currentPage);

        if (allowed)
        {
            currentPage = url;
            listener->backendLoadStarted (url);

            if (finishAtOnce)
                listener->backendLoadFinished (url);
        }

        return allowed;
    }

    void RecordingWebViewBackend::finishLoading()
    {
        if (listener != nullptr)
            listener->backendLoadFinished (currentPage);
    }

    void RecordingWebViewBackend::failLoading (const juce::String& error)
    {
        if (listener != nullptr)
            listener->backendLoadFailed (currentPage, error);
    }

    void RecordingWebViewBackend::postWebMessage (const juce::String& jsonText)
    {
        if (listener != nullptr)
            listener->backendWebMessage (jsonText, currentPage);
    }

    void RecordingWebViewBackend::requestNewWindow (const juce::String& url)
    {
        if (listener != nullptr)
            listener->backendNewWindowRequested (url);
    }

    void RecordingWebViewBackend::requestClose()
    {
        if (listener != nullptr)
            listener->backendCloseRequested();
    }

    juce::StringArray RecordingWebViewBackend::scripts() const
    {
        juce::StringArray result;

        for (auto& url : urls)
        {
            const auto text = url.toStdString();
            if (HostProtocol::isJavascriptUrl (text))
                result.add (juce::String::fromUTF8 (HostProtocol::percentDecode (text.substr (11)).c_str()));
        }

        return result;
    }

    juce::Array<juce::var> RecordingWebViewBackend::messagesToPage() const
    {
        juce::Array<juce::var> result;
        const juce::String call ("receiveMessageFromJuce(");

        for (auto& script : scripts())
            if (script.startsWith (call) && script.endsWith (")"))
                result.add (juce::JSON::parse (script.substring (call.length(), script.length() - 1)));

        return result;
    }

    void RecordingWebViewBackend::clear()
    {
        urls.clear();
    }
}
