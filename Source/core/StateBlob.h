#pragma once

#include <juce_data_structures/juce_data_structures.h>

// The host's saved-state blob: magic 0x21324356, a 32-bit little-endian
// length, then the state tree as UTF-8 XML text.
//
// Returns the tree a blob holds when it passes the acceptance test against the
// current state (root tag equal to the current type ignoring case, and exactly
// one child per id of the current state); an invalid tree when it does not.
//
// Blobs come from outside: besides the framework's own checks this refuses an
// oversized blob, text that is not valid UTF-8, document type or entity
// declarations, "&" other than in a complete reference (the five named
// entities, or a numeric one with its ";" naming a Unicode scalar value other
// than 0), elements nested below the children (the XML reader recurses per
// level), the framework's "base64:" binary attribute form, and a child set
// that differs from the current one, so a restore never changes which nodes
// the state holds. It never throws.
juce::ValueTree readStateBlob (const void* data, int sizeInBytes, const juce::ValueTree& currentState);

// Far above any real state (a few kilobytes), small enough to parse at once.
constexpr int maxStateBlobBytes = 1 << 20;
