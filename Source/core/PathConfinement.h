#pragma once

#include <optional>

#include <juce_core/juce_core.h>

// Resolves a path given relative to a root folder and keeps it inside that folder.
//
// The text is split on "/", "." and empty segments are dropped and ".." climbs
// one level; climbing above the root is refused (juce::File leaves a trailing
// ".." alone and turns excess ".." into a path relative to the working folder,
// so it cannot be trusted with this). Folders are compared segment by segment,
// so a sibling "models_evil" is not inside "models". Existing components are
// then checked with links followed: a link (or dangling link) that leads
// outside the root refuses the whole path.
//
// Returns the resolved file (the root itself for an empty path), or nothing
// when the path leads outside.
std::optional<juce::File> resolveInsideFolder (const juce::File& root, const juce::String& relativePath);

// True when `candidate` is `folder` or lies below it, compared segment by segment.
bool isSameOrInsideFolder (const juce::String& folder, const juce::String& candidate);
