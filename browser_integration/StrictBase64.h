#pragma once

#include <optional>

#include <juce_core/juce_core.h>

namespace corvane::BrowserIntegration
{
// Standard padded Base64 (RFC 4648 alphabet, no line breaks) to bytes; nothing
// when the text is not exactly that. The framework's decoder stops at the first
// bad character but reports an unpadded tail or "=" in the middle as success.
std::optional<juce::MemoryBlock> decodeStrictBase64 (const juce::String& text);
} // namespace corvane::BrowserIntegration
