// The bus layouts the processor takes.
#include <gtest/gtest.h>

#include "PluginProcessor.h"
#include "fixtures/BusLayoutCases.h"

TEST (BusLayouts, OnlyMatchingMonoOrStereoIsAccepted)
{
    HalvoraAudioProcessor p;
    for (const auto& c : halvora::test::busLayoutCases())
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (p.checkBusesLayoutSupported (c.layout()), c.accepted);

        // A refused layout is not taken; the processor keeps what it had.
        const auto before = p.getBusesLayout();
        EXPECT_EQ (p.setBusesLayout (c.layout()), c.accepted);
        EXPECT_EQ (p.getBusesLayout(), c.accepted ? c.layout() : before);
    }
}
