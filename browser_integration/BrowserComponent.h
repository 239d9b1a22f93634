#pragma once

#include <functional>

#include "WebViewBrowserComponent.h"

namespace corvane::BrowserIntegration
{
// The web view of the plug-in window. Loads the bundle's page, hands every
// message from the page (web messages and "juce://" navigations), parsed as
// JSON, to one callback, and sends messages to the page's function
// receiveMessageFromJuce.
//
// Messages are taken only while the view shows this component's page, and
// navigations to anything outside that page's folder are refused.
class BrowserComponent : public WebViewBrowserComponent
{
public:
    // The real web view (or the test factory's, see WebViewBackend) on the
    // bundle's page.
    BrowserComponent();

    // Tests: the given back-end (null: the default one) and page file
    // (a non-existing File: the default page).
    explicit BrowserComponent (std::unique_ptr<WebViewBackend> viewBackend,
                               const juce::File& pageFile = juce::File());

    ~BrowserComponent() override;

    void setOnMessageCallback (std::function<void (juce::var)> callback);
    void sendMessageToPage (juce::var message);
    void loadIndexPage();

    bool pageAboutToLoad (const juce::String& newURL) override;
    void webMessageReceived (juce::var message) override;

    // True while the view shows the page file (query and fragment aside).
    bool isShowingOwnPage() const;

    // The bundle's Contents/Resources/public/index.html (standalone: beside the
    // executable).
    static juce::File getDefaultPageFile();

    // "file://" and the percent-encoded absolute path.
    static juce::String makeFileUrl (const juce::File& file);
    // The file a "file://" URL names, or a non-existing File when the URL is no
    // plain local file URL (other scheme, host, dot segments, bad UTF-8).
    static juce::File fileFromFileUrl (const juce::String& url);
    // "juce://" payload to text: "+" to space, then percent-decoding as UTF-8;
    // false when the bytes are not valid UTF-8.
    static bool decodeNavigationMessage (const juce::String& payload, juce::String& text);
    // The "javascript:" URL that sendMessageToPage navigates to.
    static juce::String makePageCallUrl (const juce::String& functionName, const juce::var& message);

private:
    std::function<void (juce::var)> onMessageCallback;
    juce::String urlSchemePrefix { "juce://" };
    juce::String jsCallbackName { "receiveMessageFromJuce" };
    juce::File pageFile;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrowserComponent)
};
}
