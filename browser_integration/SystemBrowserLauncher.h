#pragma once

#include <functional>

#include <juce_core/juce_core.h>

namespace corvane::BrowserIntegration
{
// Opens a URL in the system browser; true when the launch worked.
using BrowserLauncher = std::function<bool (const juce::String& url)>;

// Starts `xdg-open url` found on PATH, without a shell. Waits a short while for the
// opener's exit status; one still running then counts as launched and is reaped later.
bool launchSystemBrowser (const juce::String& url);
} // namespace corvane::BrowserIntegration
