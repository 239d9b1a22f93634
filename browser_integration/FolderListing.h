#pragma once

#include <string>

#include <juce_core/juce_core.h>

namespace corvane::BrowserIntegration
{
// Appends the bare names of the regular files below folder, depth first, in the
// order the file system gives; names starting with "." are left out (hidden
// folders are still entered). Links are neither listed nor entered. One folder
// is open at a time, so deep trees cannot use up descriptors.
void collectFileNames (const std::string& folder, juce::StringArray& names);
} // namespace corvane::BrowserIntegration
