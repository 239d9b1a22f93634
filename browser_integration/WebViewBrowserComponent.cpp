#include "WebViewBrowserComponent.h"

#include "webview_host/HostProtocol.h"

namespace corvane::BrowserIntegration
{
    WebViewBrowserComponent::WebViewBrowserComponent (std::unique_ptr<WebViewBackend> b)
        : backend (b != nullptr ? std::move (b) : WebViewBackend::createDefault())
    {
        setOpaque (true);
        backend->attach (*this, *this);
    }

    WebViewBrowserComponent::~WebViewBrowserComponent()
    {
        // The back-end goes first, so that no event reaches a half-destroyed component.
        backend.reset();
    }

    void WebViewBrowserComponent::goToURL (const juce::String& url)
    {
        if (HostProtocol::isJavascriptUrl (url.toStdString()))
        {
            // A script sent to a page that is not there yet would be lost (or, in
            // other browsers, replace the load): hold it until the page has loaded.
            if (! pageLoaded || ! heldScripts.isEmpty())
            {
                heldScripts.add (url);
                return;
            }
        }
        else
        {
            pageLoaded = false;
        }

        backend->goToURL (url);
    }

    void WebViewBrowserComponent::flushHeldScripts()
    {
        // A script may itself lead to a new load; stop sending once the page goes.
        while (pageLoaded && ! heldScripts.isEmpty())
        {
            const auto url = heldScripts[0];
            heldScripts.remove (0);
            backend->goToURL (url);
        }
    }

    bool WebViewBrowserComponent::pageAboutToLoad (const juce::String&)              { return true; }
    void WebViewBrowserComponent::pageFinishedLoading (const juce::String&)          {}
    bool WebViewBrowserComponent::pageLoadHadNetworkError (const juce::String&)      { return true; }
    void WebViewBrowserComponent::windowCloseRequest()                               {}
    void WebViewBrowserComponent::newWindowAttemptingToLoad (const juce::String&)    {}
    void WebViewBrowserComponent::webMessageReceived (juce::var)                     {}

    juce::var WebViewBrowserComponent::parseWebMessage (const juce::String& jsonText)
    {
        // JSON::parse on text yields a value only for an object or an array.
        return juce::JSON::parse (jsonText);
    }

    void WebViewBrowserComponent::resized()
    {
        backend->ownerResized();
    }

    bool WebViewBrowserComponent::backendNavigationRequested (const juce::String& url, const juce::String& pageUrl)
    {
        currentUrl = pageUrl;
        return pageAboutToLoad (url);
    }

    void WebViewBrowserComponent::backendLoadStarted (const juce::String& url)
    {
        currentUrl = url;
        pageLoaded = false;
        loadFailed = false;
    }

    void WebViewBrowserComponent::backendLoadFinished (const juce::String& url)
    {
        currentUrl = url;

        if (loadFailed)
            return;

        pageLoaded = true;
        pageFinishedLoading (url);
        flushHeldScripts();
    }

    void WebViewBrowserComponent::backendLoadFailed (const juce::String& url, const juce::String& error)
    {
        loadFailed = true;
        pageLoaded = false;
        pageLoadHadNetworkError (error.isNotEmpty() ? error : url);
    }

    void WebViewBrowserComponent::backendWebMessage (const juce::String& jsonText, const juce::String& pageUrl)
    {
        currentUrl = pageUrl;
        webMessageReceived (parseWebMessage (jsonText));
    }

    void WebViewBrowserComponent::backendNewWindowRequested (const juce::String& url)
    {
        newWindowAttemptingToLoad (url);
    }

    void WebViewBrowserComponent::backendCloseRequested()
    {
        windowCloseRequest();
    }
}
