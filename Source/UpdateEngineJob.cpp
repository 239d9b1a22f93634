#include "UpdateEngineJob.h"

#include <chrono>
#include <memory>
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
    // The audio thread fades out over its next blocks; bounded, because the
    // host may not be calling processBlock at all.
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

namespace
{
// A load in two parts: the archive into a candidate wrapper, then, holding
// the model slot and on a thread of its own with a bounded wait, the
// candidate's warm-up and, when it can play, its swap into the slot.
struct LoadWork
{
    std::string path;
    double sampleRate = 0.0;
    int blockSize = 0;
    TorchModel candidate;
    std::string errorText;
    HalvoraAudioProcessor::WarmUpOutcome outcome;
    bool loaded = false, usable = false;
    ModelUse use;

    void load() { loaded = candidate.load (path, errorText); }

    void prepare()
    {
        outcome = HalvoraAudioProcessor::warmUp (candidate, sampleRate, blockSize, 0.5);
        // Before the first prepareToPlay the warm-up makes no call: nothing to try the model on.
        usable = outcome.failure.empty();
        if (! usable)
            errorText = "error loading the model\n" + path + "\n" + outcome.failure;

        // Swapped in under the slot's processor lock, unless the processor gave up waiting.
        const auto& slot = use.getSlot();
        if (usable)
        {
            const std::lock_guard<std::mutex> hold (slot->processorLock);
            if (! slot->abandoned.load())
                slot->model->adoptModule (candidate);
        }
        slot->candidateInUse.store (false);
        use = ModelUse();
    }
};

// A warm-up stops after about a second; one call may run past that.
constexpr std::chrono::milliseconds warmUpTimeLimit { 3000 };
} // namespace

void UpdateEngineJob::loadAndPrepare()
{
    auto work = std::make_shared<LoadWork>();
    work->path = modelPath;
    work->sampleRate = processor->getPreparedSampleRate();
    work->blockSize = processor->getPreparedBlockSize();
    work->candidate.showLoadFailedAlert = nullptr;
    const auto alert = processor->getTorchModel()->showLoadFailedAlert;

    auto* owner = processor;
    const auto shuttingDown = [owner] { return owner->isShuttingDown(); };
    const auto refuse = [this, &alert] (const std::string& text) {
        processor->getLogger()->logMessage (juce::String::fromUTF8 (text.c_str()));
        if (alert)
            alert (text);
    };
    const auto tooSlow = [this] (std::chrono::milliseconds limit) {
        return "error loading the model\n" + modelPath + "\nthe model did not return within "
               + std::to_string (limit.count() / 1000) + " s";
    };

    // Reading a regular file ends (anything else is refused before it is
    // opened), and the archive runs none of the model's code.
    work->load();
    if (! work->loaded)
    {
        refuse (work->errorText);
        return;
    }

    // Waits out the inference job's last call, or gives up on it.
    work->use = processor->useModel (HalvoraAudioProcessor::modelCallWaitLimit, true);
    if (! work->use)
        return;
    const auto slot = work->use.getSlot();
    slot->candidateInUse.store (true);

    if (! runWithTimeLimit ([work] { work->prepare(); }, warmUpTimeLimit, shuttingDown))
    {
        if (processor->isShuttingDown())
            return;
        // The previous model stays: the call left running is the candidate's.
        const auto text = tooSlow (warmUpTimeLimit);
        processor->abandonModelSlot (slot, true, text);
        refuse (text);
        return;
    }

    if (! work->usable)
    {
        refuse (work->errorText);
        return;
    }
    if (slot->abandoned.load())
    {
        refuse ("error loading the model\n" + modelPath + "\nthe host stopped waiting for the load; choose the model again");
        return;
    }

    processor->getLogger()->logMessage ({});
    processor->getLogger()->logMessage (juce::String::fromUTF8 (work->outcome.rateText.c_str()));
    // The latency reaches the host; no model lock while calling into it.
    // Playable first: the latency counts the model's delay only when it plays.
    processor->setModelPlayable (true);
    processor->applyModelDelay (work->outcome.delay);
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
    // An inference job given up on while this load waited leaves none to play the new model.
    processor->restartAbandonedInferenceJob();
    return jobHasFinished;
}
