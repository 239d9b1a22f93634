#include "StateBlob.h"

#include "Utf8.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace
{
constexpr uint32_t blobMagic = 0x21324356;

uint32_t readLittleEndian32 (const uint8_t* bytes)
{
    return (uint32_t) bytes[0] | ((uint32_t) bytes[1] << 8) | ((uint32_t) bytes[2] << 16) | ((uint32_t) bytes[3] << 24);
}

// Element depth of the text, without parsing it: the root is depth 1 and its
// children depth 2. Declarations ("<!") and processing instructions other than
// a leading XML declaration are refused outright.
bool hasShallowElementsOnly (const char* s, size_t n, int maxDepth)
{
    int depth = 0;
    size_t i = 0;
    while (i < n)
    {
        if (s[i] != '<')
        {
            ++i;
            continue;
        }

        if (i + 1 < n && s[i + 1] == '!')
            return false;

        if (i + 1 < n && s[i + 1] == '?')
        {
            // Only the XML declaration, at the very start: the framework's reader
            // loops for good on a processing instruction inside the document.
            for (size_t k = 0; k < i; ++k)
                if (s[k] != ' ' && s[k] != '\t' && s[k] != '\r' && s[k] != '\n')
                    return false;

            // It ends where the framework's reader ends it, at the first "?>".
            size_t end = i + 2;
            while (end + 1 < n && ! (s[end] == '?' && s[end + 1] == '>'))
                ++end;
            if (end + 1 >= n)
                return false;
            i = end + 2;
            continue;
        }

        const bool closing = i + 1 < n && s[i + 1] == '/';
        // Find the tag's end, skipping quoted attribute values.
        size_t j = i + 1;
        char quote = 0;
        for (; j < n; ++j)
        {
            // A raw "<" is no part of a valid attribute value; refusing it keeps
            // this scan and the framework's reader reading the same tags.
            if (quote != 0)
            {
                if (s[j] == '<') return false;
                if (s[j] == quote) quote = 0;
                continue;
            }
            if (s[j] == '<') return false;
            if (s[j] == '"' || s[j] == '\'')
            {
                quote = s[j];
                continue;
            }
            if (s[j] == '>') break;
        }
        if (j >= n)
            return false;

        if (closing)
            --depth;
        else if (s[j - 1] != '/')
            ++depth;
        else if (depth + 1 > maxDepth)
            return false;

        if (depth > maxDepth)
            return false;

        i = j + 1;
    }
    return true;
}

// Every "&" starts a complete reference: one of the five named entities, or a
// numeric one with its ";" naming a Unicode scalar value other than 0. The
// framework's reader steps past the end of the text on an unfinished numeric
// reference, takes any character for a decimal digit and builds characters
// from out-of-range codes.
bool hasOnlyCompleteReferences (const char* s, size_t n)
{
    static constexpr std::string_view named[] = { "amp;", "lt;", "gt;", "quot;", "apos;" };

    for (size_t i = 0; i < n; ++i)
    {
        if (s[i] != '&')
            continue;

        const std::string_view rest (s + i + 1, n - i - 1);
        bool known = false;
        for (const auto& entity : named)
            known = known || rest.substr (0, entity.size()) == entity;
        if (known)
            continue;

        if (rest.empty() || rest[0] != '#')
            return false;

        const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
        size_t j = hex ? 2 : 1;
        const size_t firstDigit = j;
        uint32_t code = 0;
        for (; j < rest.size() && rest[j] != ';'; ++j)
        {
            const auto c = rest[j];
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                return false;

            code = code * (hex ? 16u : 10u) + (uint32_t) digit;
            if (code > 0x10FFFF || j - firstDigit >= (hex ? 8u : 12u)) // the framework's own digit limits
                return false;
        }

        if (j >= rest.size() || j == firstDigit)
            return false;
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += j + 1;
    }
    return true;
}
} // namespace

juce::ValueTree readStateBlob (const void* data, int sizeInBytes, const juce::ValueTree& currentState)
{
    try
    {
        if (data == nullptr || sizeInBytes <= 8 || sizeInBytes > maxStateBlobBytes)
            return {};

        const auto* bytes = static_cast<const uint8_t*> (data);
        if (readLittleEndian32 (bytes) != blobMagic)
            return {};

        const auto length = (int32_t) readLittleEndian32 (bytes + 4);
        if (length <= 0)
            return {};

        auto textBytes = (size_t) juce::jmin (sizeInBytes - 8, (int) length);
        const auto* text = reinterpret_cast<const char*> (bytes + 8);
        if (const auto* nul = static_cast<const char*> (std::memchr (text, 0, textBytes)))
            textBytes = (size_t) (nul - text);

        if (! isValidUtf8 (text, textBytes))
            return {};
        if (! hasShallowElementsOnly (text, textBytes, 2))
            return {};
        if (! hasOnlyCompleteReferences (text, textBytes))
            return {};

        const auto xml = juce::parseXML (juce::String::fromUTF8 (text, (int) textBytes));
        if (xml == nullptr)
            return {};

        if (! xml->getTagName().equalsIgnoreCase (currentState.getType().toString()))
            return {};
        if (xml->getNumChildElements() != currentState.getNumChildren())
            return {};

        // The blob must name each id of the current state exactly once.
        juce::StringArray expectedIds;
        for (const auto& child : currentState)
            expectedIds.add (child.getProperty ("id").toString());

        juce::StringArray seen;
        for (auto* child : xml->getChildIterator())
        {
            if (child->isTextElement() || child->getNumChildElements() != 0)
                return {};

            for (int a = 0; a < child->getNumAttributes(); ++a)
                if (child->getAttributeName (a).startsWith ("base64:"))
                    return {};

            const auto id = child->getStringAttribute ("id");
            if (! expectedIds.contains (id) || seen.contains (id))
                return {};
            seen.add (id);
        }

        return juce::ValueTree::fromXml (*xml);
    }
    catch (...)
    {
        return {};
    }
}
