#pragma once

#include <cstddef>

// Strict UTF-8: refuses stray continuation bytes, truncated sequences, overlong
// forms, surrogates and code points above U+10FFFF (juce::CharPointer_UTF8's
// own check lets several of these through). A zero byte counts as valid.
bool isValidUtf8 (const char* data, size_t size) noexcept;
