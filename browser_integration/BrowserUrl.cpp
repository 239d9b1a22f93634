/*
 * Judges a URL by its text alone. One pass over the whole string settles characters and escapes,
 * so the later steps work on plain ASCII; then the scheme is compared, and the authority is cut
 * out and split into host and port. The first failed check ends the call with false.
 */
#include "BrowserUrl.h"

#include <cctype>
#include <string>

namespace corvane::BrowserIntegration
{
namespace
{
bool isUrlCharacter (char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // Unreserved and reserved characters, less the quote, plus "%" for escapes.
    return std::string ("-._~:/?#[]@!$&()*+,;=%").find (c) != std::string::npos;
}

bool isHostCharacter (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

bool isDigits (const std::string& text)
{
    return text.find_first_not_of ("0123456789") == std::string::npos;
}

bool isAcceptableHost (const std::string& authority)
{
    // The last "@" ends the user info: "a@b@c:80" is judged as host "c", port "80".
    const auto at = authority.rfind ('@');
    const auto hostAndPort = at == std::string::npos ? authority : authority.substr (at + 1);

    std::string host, port;
    if (! hostAndPort.empty() && hostAndPort[0] == '[')
    {
        const auto close = hostAndPort.find (']');
        if (close == std::string::npos)
            return false;
        host = hostAndPort.substr (1, close - 1);
        const auto rest = hostAndPort.substr (close + 1);
        // After "]" only a port may follow: "[::1]:80" gives "::1" and "80", "[::1]x" is refused.
        if (! rest.empty() && rest[0] != ':')
            return false;
        port = rest.empty() ? rest : rest.substr (1);
        if (host.find_first_not_of ("0123456789abcdefABCDEF:.") != std::string::npos)
            return false;
    }
    else
    {
        const auto colon = hostAndPort.rfind (':');
        // With no colon, npos takes the whole text. "a:b:80" splits at its last colon, and the one
        // left in "a:b" fails below.
        host = hostAndPort.substr (0, colon);
        port = colon == std::string::npos ? std::string() : hostAndPort.substr (colon + 1);
        for (auto c : host)
            if (! isHostCharacter (c))
                return false;
    }

    // isDigits holds for empty text, so "host" and "host:" both pass, while ":80" does not.
    return ! host.empty() && isDigits (port);
}
} // namespace

bool isAcceptableBrowserUrl (const juce::String& url)
{
    const std::string text = url.toStdString();

    for (size_t i = 0; i < text.size(); ++i)
    {
        const auto c = text[i];
        if (! isUrlCharacter (c))
            return false;
        // The length test comes first, so "%4" at the end is refused before anything past it is
        // read.
        if (c == '%' && (i + 2 >= text.size() || ! std::isxdigit ((unsigned char) text[i + 1]) || ! std::isxdigit ((unsigned char) text[i + 2])))
            return false;
    }
    if (text.find ("$(") != std::string::npos)
        return false;

    const auto schemeEnd = text.find ("://");
    if (schemeEnd == std::string::npos)
        return false;
    const auto scheme = juce::String (text.substr (0, schemeEnd)).toLowerCase();
    if (scheme != "http" && scheme != "https")
        return false;

    const auto authorityStart = schemeEnd + 3;
    const auto authorityEnd = text.find_first_of ("/?#", authorityStart);
    return isAcceptableHost (text.substr (authorityStart, authorityEnd == std::string::npos
                                                              ? std::string::npos
                                                              : authorityEnd - authorityStart));
}
} // namespace corvane::BrowserIntegration
