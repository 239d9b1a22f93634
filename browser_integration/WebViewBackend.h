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

    // A back-end without a view, for tests: records every URL the component asks
    // for and lets the test play the page's part.
    //
    //     auto backend = std::make_unique<RecordingWebViewBackend>();
    //     auto& page = *backend;
    //     BrowserComponent browser (std::move (backend), pageFile);
    //     page.postWebMessage (R"({"eventType":"Plugin::init"})");
    //     page.messagesToPage();   // what the page's receiveMessageFromJuce got
    //
    // With finishLoadsAtOnce, every page load requested finishes at once (inside
    // goToURL), so messages to the page are not held back; otherwise call
    // finishLoading().
    class RecordingWebViewBackend : public WebViewBackend
    {
    public:
        explicit RecordingWebViewBackend (bool finishLoadsAtOnce = true);

        void attach (juce::Component& owner, WebViewBackendListener& listener) override;
        void goToURL (const juce::String& url) override;
        void setPointerPassThrough (juce::Rectangle<int> area) override { pointerPassThrough = area; }

        // The last area given to setPointerPassThrough.
        juce::Rectangle<int> pointerPassThrough;

        // Every URL passed to goToURL, in order ("javascript:" ones included).
        juce::StringArray urls;
        // Called at the end of every goToURL (after the URL is recorded).
        std::function<void (const juce::String&)> onGoToURL;

        // The last page (not "javascript:") URL requested, which the view "shows".
        juce::String currentPage;

        // Plays the view: a navigation of the page to url; returns the component's answer.
        // A navigation that was let through to a page makes it the current page.
        bool navigate (const juce::String& url);
        void finishLoading();                      // of currentPage
        void failLoading (const juce::String& error);
        void postWebMessage (const juce::String& jsonText);
        void requestNewWindow (const juce::String& url);
        void requestClose();

        // The "javascript:" URLs decoded as the view runs them.
        juce::StringArray scripts() const;
        // The argument of each receiveMessageFromJuce(...) call among scripts(), parsed.
        juce::Array<juce::var> messagesToPage() const;
        void clear();

    private:
        bool finishAtOnce;
        WebViewBackendListener* listener = nullptr;
    };
}
