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

bool WebViewBrowserComponent::pageAboutToLoad (const juce::String&) { return true; }
void WebViewBrowserComponent::pageFinishedLoading (const juce::String&) {}
bool WebViewBrowserComponent::pageLoadHadNetworkError (const juce::String&) { return true; }
void WebViewBrowserComponent::windowCloseRequest() {}
void WebViewBrowserComponent::newWindowAttemptingToLoad (const juce::String&) {}
void WebViewBrowserComponent::webMessageReceived (juce::var) {}

namespace
{
// JUCE's JSON reader recurses once per nesting level and accumulates an
// integer's digits (64 bits) and an exponent's (32 bits) without overflow
// checks, so page text with deep nesting, very long integers or exponents,
// or a minus sign before a non-digit is refused before it gets there.
bool isSafeForJsonReader (const juce::String& text)
{
    constexpr int maxDepth = 64;
    constexpr int maxIntegerDigits = 18;
    constexpr int maxExponentDigits = 8; // the exponent is accumulated in an int

    int depth = 0, digits = 0, exponentDigits = 0;
    bool inExponent = false;
    bool inString = false, escaped = false;
    juce::juce_wchar previous = 0;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '{' || c == '[')
        {
            if (++depth > maxDepth)
                return false;
        }
        else if (c == '}' || c == ']')
        {
            --depth;
        }
        else if (c == '-')
        {
            // The reader takes whatever follows a minus sign as a number's first
            // digit and accumulates the digits after it, so it must be a digit.
            const auto next = *(p + 1);
            if (next < '0' || next > '9')
                return false;
            digits = 0;
        }
        else if ((c >= '0' && c <= '9') && inExponent)
        {
            if (++exponentDigits > maxExponentDigits)
                return false;
        }
        else if (c >= '0' && c <= '9')
        {
            // A number's integer part is accumulated in 64 bits; its fraction
            // is read as a double.
            const bool continuesRun = previous >= '0' && previous <= '9';
            const bool startsIntegerPart = ! continuesRun && previous != '.' && previous != 'e'
                                           && previous != 'E' && previous != '+';
            if (startsIntegerPart)
                digits = 1;
            else if (continuesRun && digits > 0)
                ++digits;
            else
                digits = 0;

            if (digits > maxIntegerDigits)
                return false;
        }
        else if ((c == 'e' || c == 'E') && ((previous >= '0' && previous <= '9') || previous == '.'))
        {
            inExponent = true;
            exponentDigits = 0;
            digits = 0;
            previous = c;
            continue;
        }
        else if (c == '+' && (previous == 'e' || previous == 'E'))
        {
            previous = c;
            continue;
        }
        else
        {
            digits = 0;
        }

        if (! (c >= '0' && c <= '9') && ! (c == '-' && (previous == 'e' || previous == 'E')))
            inExponent = false;

        previous = c;
    }

    return true;
}
}

juce::var WebViewBrowserComponent::parseWebMessage (const juce::String& jsonText)
{
    if (! isSafeForJsonReader (jsonText))
        return {};

    // JSON::parse on text yields a value only for an object or an array.
    return juce::JSON::parse (jsonText);
}

void WebViewBrowserComponent::resized()
{
    backend->ownerResized();
}

void WebViewBrowserComponent::setPointerPassThroughArea (juce::Rectangle<int> area)
{
    backend->setPointerPassThrough (area);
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
