#include "UpdateEngineJob.h"

#include <mutex>

#include "Constants.h"
#include "PluginProcessor.h"

UpdateEngineJob::UpdateEngineJob (HalvoraAudioProcessor* processorToUse, std::string modelPathToUse)
    : juce::ThreadPoolJob ("UpdateEngineJob"),
      processor (processorToUse),
      modelPath (std::move (modelPathToUse))
{
}

UpdateEngineJob::~UpdateEngineJob() = default;

void UpdateEngineJob::waitForFadeOut()
{
    for (int waits = 0; ! processor->isFadedOut() && waits < 200; ++waits)
        juce::Thread::sleep (1);
}

void UpdateEngineJob::setModelLoading (bool loading)
{
    // Passes the job lock; the model lock must not be held here.
    try
    {
        processor->getParameterManager().setHiddenParameter (IS_MODEL_LOADING, juce::var (loading));
    }
    catch (...)
    {
        // A listener that throws must not leave the job halfway.
    }
}

void UpdateEngineJob::loadAndPrepare()
{
    std::string errorText;
    bool loaded = false;
    int delay = 0;
    {
        const std::lock_guard<std::mutex> modelGuard (processor->getModelLock());
        loaded = processor->getTorchModel()->load (modelPath, errorText);
        processor->getLogger()->logMessage (juce::String::fromUTF8 (errorText.c_str()));

        if (loaded)
            delay = processor->warmUpModelAndGetDelay (processor->getPreparedSampleRate(),
                                                       processor->getPreparedBlockSize());
    }

    // The latency reaches the host; no model lock while calling into it.
    if (loaded)
    {
        processor->setModelPlayable (true);
        processor->applyModelDelay (delay);
    }
}

juce::ThreadPoolJob::JobStatus UpdateEngineJob::runJob()
{
    if (shouldExit())
        return jobNeedsRunningAgain;

    if (! juce::File (juce::String::fromUTF8 (modelPath.c_str())).existsAsFile())
        return jobHasFinished;

    setModelLoading (true);
    processor->requestFadeOut();
    waitForFadeOut();

    processor->setModelBusy (true);
    try
    {
        processor->resetQueues();
        loadAndPrepare();
    }
    catch (...)
    {
        // Whatever failed, the flags below are restored and the output resumes.
    }

    setModelLoading (false);
    processor->setModelBusy (false);
    processor->requestFadeIn();
    return jobHasFinished;
}
