#pragma once

// Wire format between the plug-in and its web view helper process, shared by
// both sides (plain C++: the helper does not link JUCE).
//
// One stream socket carries frames both ways. A frame is a 32-bit little-endian
// length of what follows, one type byte, then the fields, each a 32-bit length
// and its bytes. Text is UTF-8 as the sender has it; nothing is escaped.

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace corvane::BrowserIntegration::HostProtocol
{
// Plug-in to helper.
enum class Command : std::uint8_t
{
    goToUrl = 1, // url: a page to load, or a "javascript:" URL to run in the page
    policyAnswer = 2, // request id, "1" to let the navigation go on, "0" to cancel it
};

// Helper to plug-in.
enum class Event : std::uint8_t
{
    plugWindow = 1, // X11 window id of the GtkPlug, decimal
    navigation = 2, // request id, url, url of the page currently shown
    loadStarted = 3, // url
    loadFinished = 4, // url
    loadFailed = 5, // url, error text
    webMessage = 6, // JSON text, url of the page currently shown
    newWindow = 7, // url
    closeRequest = 8,
};

// Larger frames are treated as a broken peer.
constexpr std::uint32_t maxFrameBytes = 256u * 1024u * 1024u;

inline void appendUint32 (std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back (static_cast<char> ((v >> (8 * i)) & 0xffu));
}

inline std::uint32_t readUint32 (const char* p)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t> (static_cast<unsigned char> (p[i])) << (8 * i);
    return v;
}

inline void appendFrame (std::string& out, std::uint8_t type, const std::vector<std::string>& fields)
{
    std::size_t size = 1;
    for (auto& f : fields)
        size += 4 + f.size();

    appendUint32 (out, static_cast<std::uint32_t> (size));
    out.push_back (static_cast<char> (type));

    for (auto& f : fields)
    {
        appendUint32 (out, static_cast<std::uint32_t> (f.size()));
        out += f;
    }
}

struct Frame
{
    std::uint8_t type = 0;
    std::vector<std::string> fields;
};

enum class ParseResult
{
    frame,
    needMore,
    broken
};

// Takes one frame from the front of the buffer when a whole one is there.
inline ParseResult takeFrame (std::string& buffer, std::size_t& readPos, Frame& frame)
{
    const auto available = buffer.size() - readPos;
    if (available < 4)
        return ParseResult::needMore;

    const auto size = readUint32 (buffer.data() + readPos);
    if (size < 1 || size > maxFrameBytes)
        return ParseResult::broken;

    if (available < 4 + static_cast<std::size_t> (size))
        return ParseResult::needMore;

    const char* p = buffer.data() + readPos + 4;
    const char* end = p + size;
    frame.type = static_cast<std::uint8_t> (*p++);
    frame.fields.clear();

    while (p < end)
    {
        if (end - p < 4)
            return ParseResult::broken;

        const auto len = readUint32 (p);
        p += 4;
        if (static_cast<std::size_t> (end - p) < len)
            return ParseResult::broken;

        frame.fields.emplace_back (p, len);
        p += len;
    }

    readPos += 4 + size;
    return ParseResult::frame;
}

// Collects received bytes and hands out the whole frames among them.
struct FrameReader
{
    // Reads what a non-blocking socket has; false once the peer has closed it.
    bool receiveAvailable (int fd)
    {
        char chunk[65536];

        for (;;)
        {
            const auto got = recv (fd, chunk, sizeof (chunk), MSG_DONTWAIT);
            if (got > 0)
                buffer.append (chunk, static_cast<std::size_t> (got));
            else if (got < 0 && errno == EINTR)
                continue;
            else
                return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // Hands every whole frame received so far to handle; false when the stream
    // is broken.
    template <typename Handler>
    bool forEachFrame (Handler&& handle)
    {
        Frame frame;
        for (;;)
        {
            const auto result = next (frame);
            if (result == ParseResult::needMore)
                return true;
            if (result == ParseResult::broken)
                return false;
            handle (frame);
        }
    }

    ParseResult next (Frame& frame)
    {
        const auto result = takeFrame (buffer, readPos, frame);

        if (result == ParseResult::needMore && readPos > 0)
        {
            buffer.erase (0, readPos);
            readPos = 0;
        }
        return result;
    }

private:
    std::string buffer;
    std::size_t readPos = 0;
};

inline int hexValue (char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as a browser applies it once to a "javascript:" URL:
// "%" and two hexadecimal digits become that byte; anything else stays.
inline std::string percentDecode (const std::string& text)
{
    std::string out;
    out.reserve (text.size());

    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size())
        {
            const int hi = hexValue (text[i + 1]);
            const int lo = hexValue (text[i + 2]);
            if (hi >= 0 && lo >= 0)
            {
                out.push_back (static_cast<char> (hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back (text[i]);
    }
    return out;
}

// "javascript:" in any letter case, as URL schemes are compared.
inline bool isJavascriptUrl (const std::string& url)
{
    static const char prefix[] = "javascript:";
    if (url.size() < sizeof (prefix) - 1)
        return false;
    for (std::size_t i = 0; i < sizeof (prefix) - 1; ++i)
    {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}
}
