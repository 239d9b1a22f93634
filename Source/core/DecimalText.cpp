#include "DecimalText.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

namespace
{
bool isDigit (char c) { return c >= '0' && c <= '9'; }

// Length of the longest prefix of text that follows the grammar, or 0.
size_t decimalPrefixLength (std::string_view text)
{
    size_t i = 0;
    auto skipDigits = [&text, &i] {
        const auto start = i;
        while (i < text.size() && isDigit (text[i]))
            ++i;
        return i - start;
    };

    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    auto mantissaDigits = skipDigits();
    if (i < text.size() && text[i] == '.')
    {
        ++i;
        mantissaDigits += skipDigits();
    }
    if (mantissaDigits == 0)
        return 0;

    const auto mantissaEnd = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        const auto exponentDigits = skipDigits();
        if (exponentDigits == 0)
            return mantissaEnd; // "2e" is the number 2 followed by a letter
        if (exponentDigits > (size_t) maxDecimalExponentDigits)
            return 0;
    }
    return i;
}

// Decimal order of magnitude of a number in the grammar whose mantissa is not
// all zeros: 0 for 1 to 9.99, -1 for 0.1 to 0.999, and so on.
int64_t orderOfMagnitude (std::string_view number)
{
    size_t i = (number[0] == '+' || number[0] == '-') ? 1 : 0;

    int64_t integerDigits = 0, fractionZeros = 0;
    for (; i < number.size() && isDigit (number[i]); ++i)
        if (integerDigits > 0 || number[i] != '0')
            ++integerDigits;
    if (i < number.size() && number[i] == '.' && integerDigits == 0)
        for (++i; i < number.size() && number[i] == '0'; ++i)
            ++fractionZeros;
    while (i < number.size() && number[i] != 'e' && number[i] != 'E')
        ++i;

    int64_t exponent = 0;
    if (i < number.size())
    {
        ++i;
        const bool negative = number[i] == '-';
        if (number[i] == '+' || number[i] == '-')
            ++i;
        for (; i < number.size(); ++i)
            exponent = exponent * 10 + (number[i] - '0'); // at most maxDecimalExponentDigits digits
        if (negative)
            exponent = -exponent;
    }

    return (integerDigits > 0 ? integerDigits - 1 : -(fractionZeros + 1)) + exponent;
}

// number follows the grammar wholly.
std::optional<double> valueOf (std::string_view number)
{
    // from_chars takes no plus sign.
    const auto unsignedStart = number[0] == '+' ? number.substr (1) : number;
    double value = 0.0;
    const auto [end, error] = std::from_chars (unsignedStart.data(), unsignedStart.data() + unsignedStart.size(), value);

    if (error == std::errc::result_out_of_range)
    {
        // Too small reads as zero (as the framework reads it); too large is no number.
        if (orderOfMagnitude (number) < 0)
            return number[0] == '-' ? -0.0 : 0.0;
        return std::nullopt;
    }
    if (error != std::errc() || end != unsignedStart.data() + unsignedStart.size() || ! std::isfinite (value))
        return std::nullopt;
    return value;
}
} // namespace

std::optional<double> readDecimal (std::string_view text)
{
    if (text.empty() || decimalPrefixLength (text) != text.size())
        return std::nullopt;
    return valueOf (text);
}

std::optional<double> readDecimal (const juce::String& text)
{
    const auto utf8 = text.toRawUTF8();
    return readDecimal (std::string_view (utf8, std::strlen (utf8)));
}

std::optional<double> readLeadingDecimal (const juce::String& text)
{
    const auto utf8 = text.toRawUTF8();
    std::string_view view (utf8, std::strlen (utf8));
    while (! view.empty() && (view[0] == ' ' || view[0] == '\t' || view[0] == '\r' || view[0] == '\n'))
        view.remove_prefix (1);

    const auto length = decimalPrefixLength (view);
    if (length == 0)
        return std::nullopt;
    return valueOf (view.substr (0, length));
}

bool isFrameworkReadableDecimal (const juce::String& text)
{
    const auto value = readDecimal (text);
    if (! value.has_value())
        return false;

    // The grammar keeps the framework's exponent arithmetic from overflowing.
    const auto framework = text.getDoubleValue();
    return std::isfinite (framework) && std::abs (framework - *value) <= 1.0e-9 * std::max (1.0, std::abs (*value));
}
