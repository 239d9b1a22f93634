#pragma once

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace corvane::BrowserIntegration
{
// What a web view back-end reports to the component that owns it. Every call
// comes on the message thread. pageUrl is the URL of the page the view showed
// when the event happened.
class WebViewBackendListener
{
public:
    virtual ~WebViewBackendListener() = default;

    // The view is about to navigate (any frame); true lets it go on.
    virtual bool backendNavigationRequested (const juce::String& url, const juce::String& pageUrl) = 0;
    virtual void backendLoadStarted (const juce::String& url) = 0;
    virtual void backendLoadFinished (const juce::String& url) = 0;
    virtual void backendLoadFailed (const juce::String& url, const juce::String& error) = 0;
    // The page posted a message; jsonText is its JSON text (valid UTF-8).
    virtual void backendWebMessage (const juce::String& jsonText, const juce::String& pageUrl) = 0;
    virtual void backendNewWindowRequested (const juce::String& url) = 0;
    virtual void backendCloseRequested() = 0;
};

// The platform side of a web view. The component calls it on the message thread.
class WebViewBackend
{
public:
    virtual ~WebViewBackend() = default;

    // Called once, by the component's constructor. The back-end may add child
    // components to owner (the embedded view) and keeps listener for its events.
    virtual void attach (juce::Component& owner, WebViewBackendListener& listener) = 0;

    // Loads a page, or, for a "javascript:" URL, runs its percent-decoded text in
    // the page shown (the page is not replaced).
    virtual void goToURL (const juce::String& url) = 0;

    // The owner's size changed.
    virtual void ownerResized() {}

    // An area of the owner (in its coordinates; empty for none) where the pointer
    // goes to the components below the view instead of the page, such as the
    // window's resize corner.
    virtual void setPointerPassThrough (juce::Rectangle<int> area) { juce::ignoreUnused (area); }

    // The back-end that components made without one get: the Linux helper
    // process, unless a test installed a factory of its own.
    static std::unique_ptr<WebViewBackend> createDefault();

    // Tests: make components built without a back-end use the factory's
    // (an empty function restores the real one). Message thread only.
    static void setDefaultFactory (std::function<std::unique_ptr<WebViewBackend>()> factory);
};
}
