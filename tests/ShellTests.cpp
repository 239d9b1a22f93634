#include <gtest/gtest.h>

#include "Constants.h"
#include "PluginProcessor.h"

TEST (Shell, FixedAnswers)
{
    HalvoraAudioProcessor p;
    EXPECT_EQ (p.getName(), "halvora");
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_EQ (p.getProgramName (7), "");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
}
