/*
 * Stresses one parameter manager from two threads: a loader thread toggles a hidden parameter
 * without pause while the test's thread sends 300 rounds of page requests. Each round checks that
 * the metadata still has 15 entries, and the final count of child nodes shows that none was lost
 * or duplicated.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PageRequests.h"
#include "ParameterMetadata.h"
#include "fixtures/PageTestSupport.h"
#include "PluginProcessor.h"

using namespace halvora::test;

using namespace corvane::BrowserIntegration;

// The model-loading thread sets "is_model_loading" (and so moves its node) while the
// page's requests change and walk the same tree on the message thread.
TEST (PageRequestsConcurrency, RequestsAgainstTheModelLoadingThread)
{
    HalvoraAudioProcessor processor;
    auto& parameters = processor.getParameterManager();
    juce::CriticalSection clientLock;
    std::atomic<bool> stop { false };

    std::thread loader ([&] {
        bool loading = false;
        while (! stop.load())
        {
            loading = ! loading;
            parameters.setHiddenParameter (IS_MODEL_LOADING, loading);
        }
    });

    for (int i = 0; i < 300; ++i)
    {
        setParameter (requestData ({ { "id", "p1" }, { "value", (i % 100) / 100.0 } }), parameters);
        setHiddenParameter (requestData ({ { "id", "preset_id" }, { "value", i } }), parameters, clientLock);
        // Checks inside this loop must stay non-fatal: an ASSERT would return with the loader
        // still joinable, and destroying such a std::thread terminates the process.
        EXPECT_TRUE (setModelPath (requestData ({ { "path", juce::String (i) + ".pt" } }), parameters, clientLock).has_value());
        EXPECT_EQ (buildParameterMetadata (parameters, parameters.hiddenParameterLock).size(), 15);
    }

    stop.store (true);
    loader.join();
    EXPECT_EQ (parameters.state.getNumChildren(), 15);
}
