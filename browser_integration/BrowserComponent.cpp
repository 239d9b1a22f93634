/*
 * Shows one local page in a web view and carries messages between it and the program. Incoming
 * messages arrive either as web messages or as navigations that are decoded and then cancelled,
 * and both end in the same callback. Outgoing messages are JSON wrapped in a script URL. File URLs
 * are turned back into files before they are compared with pageFile, so that differences in
 * encoding, query or fragment don't matter.
 */
#include "BrowserComponent.h"

#include "Utf8.h"
#include "webview_host/HostProtocol.h"

namespace corvane::BrowserIntegration
{
namespace
{
bool isUnreservedInPath (unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

bool toValidUtf8 (const std::string& bytes, juce::String& text)
{
    // A zero byte is valid UTF-8 but would end the juce::String early, so it is refused
    // separately.
    if (bytes.find ('\0') != std::string::npos
        || ! isValidUtf8 (bytes.data(), bytes.size()))
        return false;

    text = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    return true;
}
}

BrowserComponent::BrowserComponent()
    : BrowserComponent (nullptr)
{
}

BrowserComponent::BrowserComponent (std::unique_ptr<WebViewBackend> viewBackend, const juce::File& page)
    : WebViewBrowserComponent (std::move (viewBackend)),
      pageFile (page != juce::File() ? page : getDefaultPageFile())
{
    loadIndexPage();
}

BrowserComponent::~BrowserComponent() = default;

void BrowserComponent::setOnMessageCallback (std::function<void (juce::var)> callback)
{
    onMessageCallback = std::move (callback);
}

juce::String BrowserComponent::makePageCallUrl (const juce::String& functionName, const juce::var& message)
{
    // The browser percent-decodes the URL once before it runs it; encoding the
    // percent signs (and nothing else) gives the function the JSON text unchanged.
    const auto json = juce::JSON::toString (message, true).replace ("%", "%25");
    return "javascript:" + functionName + "(" + json + ")";
}

void BrowserComponent::sendMessageToPage (juce::var message)
{
    goToURL (makePageCallUrl (jsCallbackName, message));
}

void BrowserComponent::loadIndexPage()
{
    goToURL (makeFileUrl (pageFile));
}

bool BrowserComponent::decodeNavigationMessage (const juce::String& payload, juce::String& text)
{
    auto bytes = payload.toStdString();
    // Plus signs are replaced before percent-decoding so that an encoded one survives: "a+b%2Bc"
    // becomes "a b+c".
    std::replace (bytes.begin(), bytes.end(), '+', ' ');
    return toValidUtf8 (HostProtocol::percentDecode (bytes), text);
}

bool BrowserComponent::pageAboutToLoad (const juce::String& newURL)
{
    if (newURL.startsWith (urlSchemePrefix))
    {
        juce::String text;

        if (onMessageCallback && isShowingOwnPage()
            && decodeNavigationMessage (newURL.substring (urlSchemePrefix.length()), text))
        {
            onMessageCallback (parseWebMessage (text));
        }

        // The navigation is cancelled even when the message was dropped, so the view stays on its
        // page.
        return false;
    }

    // Only the page's own folder may be shown; outside links go through the
    // page's "openBrowser" request.
    const auto target = fileFromFileUrl (newURL);
    const auto folder = pageFile.getParentDirectory();
    // A URL that fileFromFileUrl rejects gives an empty File, which passes neither test.
    return target == pageFile || target.isAChildOf (folder);
}

void BrowserComponent::webMessageReceived (juce::var message)
{
    if (onMessageCallback && isShowingOwnPage())
        onMessageCallback (std::move (message));
}

bool BrowserComponent::isShowingOwnPage() const
{
    return fileFromFileUrl (getCurrentURL()) == pageFile;
}

juce::File BrowserComponent::getDefaultPageFile()
{
    // In a VST3 bundle the module lies in Contents/<platform>/.
    auto base = juce::File::getSpecialLocation (juce::File::currentApplicationFile).getParentDirectory();

    // A plug-in goes up once more, from the platform folder to Contents; a standalone program
    // looks beside its executable.
    if (! juce::JUCEApplicationBase::isStandaloneApp())
        base = base.getParentDirectory();

    return base.getChildFile ("Resources").getChildFile ("public").getChildFile ("index.html");
}

juce::String BrowserComponent::makeFileUrl (const juce::File& file)
{
    static const char hex[] = "0123456789ABCDEF";
    const auto path = file.getFullPathName().toStdString();
    std::string url ("file://");

    for (const char ch : path)
    {
        // Without the unsigned type, bytes above 127 could be negative and index outside hex. Byte
        // 0xC3 gives indices 12 and 3, hence "%C3".
        const auto c = static_cast<unsigned char> (ch);

        if (isUnreservedInPath (c))
        {
            url.push_back (ch);
        }
        else
        {
            url.push_back ('%');
            url.push_back (hex[c >> 4]);
            url.push_back (hex[c & 15]);
        }
    }

    return juce::String::fromUTF8 (url.c_str());
}

juce::File BrowserComponent::fileFromFileUrl (const juce::String& url)
{
    if (! url.startsWithIgnoreCase ("file://"))
        return {};

    auto rest = url.substring (7);

    // Dropping nine characters keeps the slash: "localhost/a" becomes "/a".
    if (rest.startsWithIgnoreCase ("localhost/"))
        rest = rest.substring (9);

    if (! rest.startsWithChar ('/'))
        return {};

    // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" stays part of
    // the file name.
    const auto end = rest.indexOfAnyOf ("?#");
    const auto encodedPath = end >= 0 ? rest.substring (0, end) : rest;

    juce::String path;
    // Decoding comes before the dot check below, so "%2E%2E" is refused just like "..".
    if (! toValidUtf8 (HostProtocol::percentDecode (encodedPath.toStdString()), path))
        return {};

    // Dot segments would walk out of a folder in a way File does not resolve.
    for (auto& segment : juce::StringArray::fromTokens (path, "/", ""))
        if (segment == "." || segment == "..")
            return {};

    return juce::File (path);
}
}
