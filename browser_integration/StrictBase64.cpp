/*
 * Decodes Base64 in groups of four characters, normally three bytes each, and returns nothing at
 * the first character that does not fit. Empty text yields an empty block, not a failure.
 */
#include "StrictBase64.h"

#include <cstdint>
#include <string>

namespace corvane::BrowserIntegration
{
namespace
{
int base64Digit (char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

std::optional<juce::MemoryBlock> decodeStrictBase64 (const juce::String& text)
{
    const std::string encoded = text.toStdString();
    const auto length = encoded.size();
    if (length % 4 != 0)
        return std::nullopt;

    size_t padding = 0;
    if (length > 0 && encoded[length - 1] == '=')
        padding = (length > 1 && encoded[length - 2] == '=') ? 2 : 1;

    juce::MemoryBlock bytes;
    bytes.ensureSize (length / 4 * 3);
    size_t written = 0;
    auto* out = static_cast<char*> (bytes.getData());

    for (size_t i = 0; i < length; i += 4)
    {
        const bool lastGroup = i + 4 == length;
        int digits[4] = {};
        for (size_t j = 0; j < 4; ++j)
        {
            // Only the trailing "=" counted above pass as zero digits. One anywhere else reaches
            // base64Digit and is refused, so "====" fails at its first character.
            const bool isPadding = lastGroup && j >= 4 - padding;
            digits[j] = isPadding ? 0 : base64Digit (encoded[i + j]);
            if (digits[j] < 0)
                return std::nullopt;
        }

        // For "TQ==" the digits 19, 16, 0, 0 make 0x4D0000, and with padding 2 only the top byte,
        // 0x4D, is written.
        const auto group = (uint32_t) ((digits[0] << 18) | (digits[1] << 12) | (digits[2] << 6) | digits[3]);
        const size_t count = lastGroup ? 3 - padding : 3;
        for (size_t k = 0; k < count; ++k)
            out[written++] = (char) ((group >> (16 - 8 * k)) & 0xff);
    }

    // Trims the room reserved for padded positions.
    bytes.setSize (written);
    return bytes;
}
} // namespace corvane::BrowserIntegration
