#pragma once

#include <juce_core/juce_core.h>

namespace corvane::BrowserIntegration
{
// Absolute http or https URL with a host, made only of characters a URL carries
// raw, "%" only as the start of a two-digit hexadecimal escape, and no "$(".
bool isAcceptableBrowserUrl (const juce::String& url);
} // namespace corvane::BrowserIntegration
