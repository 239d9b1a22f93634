#pragma once

#include <optional>
#include <string_view>

#include <juce_core/juce_core.h>

// Numbers in text from outside (saved states, the page, a host, the command
// line), read without the framework's text-to-number conversion: that one
// accumulates exponent digits in an int with no overflow check and takes
// "nan" and "inf".
//
// The grammar is plain decimal: an optional sign, digits with an optional
// point (at least one digit in all), then optionally "e" or "E", an optional
// sign and 1 to maxDecimalExponentDigits digits. No spaces, no hexadecimal, no
// words. Text that passes is also safe for the framework's own reader, though
// it may read another value from it (see isFrameworkReadableDecimal).
inline constexpr int maxDecimalExponentDigits = 8;

// The whole text as a finite number; nothing when it does not follow the
// grammar or its value is beyond double's range. A value too small for a
// double reads as zero of its sign.
std::optional<double> readDecimal (std::string_view text);
std::optional<double> readDecimal (const juce::String& text);

// The longest prefix that follows the grammar, after leading white space, for
// texts a person typed with a unit after the number ("-6 dB"). Nothing when
// there is no such prefix or it is out of range.
std::optional<double> readLeadingDecimal (const juce::String& text);

// For text that stays in the state tree, where the framework's parameter state
// reads it with its own reader: the whole text is a finite decimal and that
// reader takes it for the same number. (It counts a fraction's leading zeros
// as significant digits: "0.<400 zeros>1e400" is 0.1 to us, infinite to it.)
bool isFrameworkReadableDecimal (const juce::String& text);
