#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Constants.h"
#include "DecimalText.h"
#include "PluginProcessor.h"

namespace
{
const auto none = std::optional<double>();

void expectSame (const std::optional<double>& actual, const std::optional<double>& expected)
{
    ASSERT_EQ (actual.has_value(), expected.has_value());
    if (expected.has_value())
    {
        EXPECT_DOUBLE_EQ (*actual, *expected);
        EXPECT_EQ (std::signbit (*actual), std::signbit (*expected));
    }
}
} // namespace

TEST (DecimalText, WholeTextTable)
{
    const std::string zeros400 (400, '0');
    struct Case
    {
        std::string text;
        std::optional<double> expected;
        bool frameworkReadsAlike = true; // where expected has a value
    };
    const Case cases[] = {
        { "0.25", 0.25 },
        { "+.75", 0.75 },
        { "-6", -6.0 },
        { "2.", 2.0 },
        { "-0", -0.0 },
        { "1e1", 10.0 },
        { "1E-3", 0.001 },
        { "2.5e+00000005", 250000.0 }, // eight exponent digits
        { "1.7976931348623157e308", 1.7976931348623157e308 },
        { "1e-400", 0.0 }, // below double's range: zero, as the framework reads it
        { "-1e-99999999", -0.0 },
        { "0." + zeros400 + "1", 0.0 },
        { "0." + zeros400 + "1e400", 0.1, false }, // infinite to the framework
        { "1e99999999999", none }, // the exponent that overflows the framework's reader
        { "1e000000001", none }, // nine exponent digits
        { "1e999", none },
        { "1.8e308", none },
        { "1" + zeros400, none },
        { "", none },
        { " 0.25", none },
        { "0.25 ", none },
        { "0.25abc", none },
        { "0x10", none },
        { "nan", none },
        { "inf", none },
        { "-inf", none },
        { ".", none },
        { "-", none },
        { "+-1", none },
        { "e5", none },
        { "1e", none },
        { "1e+", none },
        { "1.2.3", none },
        { "\xef\xbc\x91", none }, // a full-width digit one
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.substr (0, 60));
        expectSame (readDecimal (std::string_view (c.text)), c.expected);
        expectSame (readDecimal (juce::String::fromUTF8 (c.text.c_str())), c.expected);

        // What passes may be left in the tree for the framework's own reader, which must
        // read it without overflowing (the sanitizer builds check that) and alike.
        const auto alike = c.expected.has_value() && c.frameworkReadsAlike;
        EXPECT_EQ (isFrameworkReadableDecimal (juce::String::fromUTF8 (c.text.c_str())), alike);
        if (alike)
        {
            EXPECT_NEAR (juce::String (c.text).getDoubleValue(), *c.expected, 1.0e-9 * std::max (1.0, std::abs (*c.expected)));
        }
    }
}

TEST (DecimalText, LeadingNumberTable)
{
    struct Case
    {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        { "-6 dB", -6.0 },
        { "  0.5", 0.5 },
        { "\t12.5%", 12.5 },
        { "2e", 2.0 },
        { "3e2x", 300.0 },
        { "abc", none },
        { "", none },
        { "nan", none },
        { "inf", none },
        { "1e999 dB", none },
        { "1e99999999999 dB", none },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        expectSame (readLeadingDecimal (c.text), c.expected);
    }
}

// A host turns typed text into a parameter value through the plug-in's own conversion.
TEST (DecimalText, HostParameterTextTable)
{
    HalvoraAudioProcessor processor;
    struct Case
    {
        const juce::String& id;
        const char* text;
        float expectedPlain;
    };
    const Case cases[] = {
        { P1, "0.25", 0.25f },
        { OUTPUT_GAIN, "-6 dB", -6.0f },
        { OUTPUT_GAIN, "1e1", 10.0f },
        { P1, "5", 1.0f }, // clamped to the range
        { OUTPUT_GAIN, "-1e300", -30.0f },
        { P1, "abc", 0.0f }, // no number: 0, as the framework has it
        { OUTPUT_GAIN, "1e99999999999", 0.0f },
        { P1, "nan", 0.0f },
        { OUTPUT_GAIN, "inf", 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id + " <- " + c.text);
        auto* parameter = processor.getParameterManager().getParameter (c.id);
        ASSERT_NE (parameter, nullptr);
        const auto normalised = parameter->getValueForText (c.text);
        ASSERT_TRUE (std::isfinite (normalised));
        EXPECT_NEAR (parameter->convertFrom0to1 (normalised), c.expectedPlain, 1e-4);
    }
}
