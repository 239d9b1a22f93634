#pragma once

#include <juce_core/juce_core.h>

namespace corvane::BrowserIntegration
{
// Writes a hidden temporary file beside the target and renames it over the
// target, so the target holds either its old or its complete new content. An
// existing target's permission bits carry over. False when anything failed;
// the target is then untouched and no temporary file is left.
bool replaceFileContents (const juce::File& target, const juce::MemoryBlock& bytes);

// The file a write to target should replace: a link's destination (the caller
// has checked that it stays inside its folder), so that the link is written
// through rather than replaced by a plain file; target itself otherwise.
juce::File writeTargetOf (const juce::File& target);
} // namespace corvane::BrowserIntegration
