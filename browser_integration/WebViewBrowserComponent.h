#pragma once

#include <memory>

#include "WebViewBackend.h"

namespace corvane::BrowserIntegration
{
// A web browser component with the page callbacks of juce::WebBrowserComponent,
// in its order, plus a web-message channel: webMessageReceived gets every message
// the page posts (window.chrome.webview.postMessage), parsed as JSON.
//
// goToURL with a "javascript:" URL runs the script in the page shown; such URLs
// asked for before the page has finished loading are held and sent, in order,
// once it has. The platform work is done by a WebViewBackend.
class WebViewBrowserComponent : public juce::Component,
                                private WebViewBackendListener
{
public:
    // A null back-end means WebViewBackend::createDefault().
    explicit WebViewBrowserComponent (std::unique_ptr<WebViewBackend> backend = nullptr);
    ~WebViewBrowserComponent() override;

    void goToURL (const juce::String& url);

    // The page the view shows (as the view last reported it).
    const juce::String& getCurrentURL() const noexcept { return currentUrl; }

    // Page callbacks, message thread.
    virtual bool pageAboutToLoad (const juce::String& newURL);
    virtual void pageFinishedLoading (const juce::String& url);
    virtual bool pageLoadHadNetworkError (const juce::String& errorInfo);
    virtual void windowCloseRequest();
    virtual void newWindowAttemptingToLoad (const juce::String& newURL);
    // Objects and arrays arrive parsed; anything else as a void var.
    virtual void webMessageReceived (juce::var message);

    // The delivery step of the web-message channel: JSON text to the var that
    // webMessageReceived gets.
    static juce::var parseWebMessage (const juce::String& jsonText);

    void resized() override;

    // An area of this component (empty for none) where the pointer reaches the
    // components below the view rather than the page.
    void setPointerPassThroughArea (juce::Rectangle<int> area);

private:
    bool backendNavigationRequested (const juce::String& url, const juce::String& pageUrl) override;
    void backendLoadStarted (const juce::String& url) override;
    void backendLoadFinished (const juce::String& url) override;
    void backendLoadFailed (const juce::String& url, const juce::String& error) override;
    void backendWebMessage (const juce::String& jsonText, const juce::String& pageUrl) override;
    void backendNewWindowRequested (const juce::String& url) override;
    void backendCloseRequested() override;

    void flushHeldScripts();

    std::unique_ptr<WebViewBackend> backend;
    juce::String currentUrl;
    juce::StringArray heldScripts;
    bool pageLoaded = false;
    bool loadFailed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewBrowserComponent)
};
}
