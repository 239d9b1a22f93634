#include "BackgroundProcess.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>

#include "PluginProcessor.h"

namespace
{
// A block larger than a queue can never be taken whole; negative sizes are no size.
int boundedBlockSize (int blockSize, const BackgroundProcess::Queues& queues)
{
    const auto capacity = queues.empty() ? 0 : (int64_t) queues.front()->getCapacity();
    return (int) juce::jlimit<int64_t> (0, capacity, blockSize);
}

// Far above full scale: a broken model cannot send huge values into the mix.
constexpr float wetSampleLimit = 16.0f;

// Output rows are queued in chunks of this many samples, one position update each.
constexpr int64_t pushChunk = 1024;

// Every change the job waits for is signalled; the limit only bounds a wait
// whose signal never comes (queues filled by other means than a block).
constexpr std::chrono::milliseconds wakeWaitLimit { 50 };
} // namespace

BackgroundProcess::BackgroundProcess (HalvoraAudioProcessor* processorToUse,
                                      Queues* inputQueuesToUse,
                                      Queues* outputQueuesToUse,
                                      Queues* parameterQueuesToUse,
                                      std::unique_ptr<juce::SpinLock>* queueLockToUse,
                                      double sampleRateToUse,
                                      int blockSizeToUse)
    : juce::ThreadPoolJob ("BackgroundProcessThread"),
      processor (processorToUse),
      inputQueues (inputQueuesToUse),
      outputQueues (outputQueuesToUse),
      parameterQueues (parameterQueuesToUse),
      queueLock (queueLockToUse),
      blockSize (boundedBlockSize (blockSizeToUse, *inputQueuesToUse)),
      sampleRate (sampleRateToUse)
{
    makeModelInputs();
    addListener (this);

    processor->setModelBusy (true);
    processor->resetQueues();
    processor->applyModelDelay (processor->prepareModelForPlayback (sampleRate, blockSize));
    processor->setModelBusy (false);
}

BackgroundProcess::~BackgroundProcess()
{
    removeListener (this);
}

juce::ThreadPoolJob::JobStatus BackgroundProcess::runJob()
{
    if (shouldExit())
        return jobNeedsRunningAgain;

    TorchModel::useConfiguredThreads();

    auto status = jobHasFinished;
    while (! orphaned && ! shouldExit())
    {
        // A load or reset in progress: nothing to do until its flag falls.
        if (processor->isModelBusy() || processor->isResetting())
        {
            waitForWake();
            continue;
        }
        status = processNextBlock();
    }
    return status;
}

void BackgroundProcess::waitForWake()
{
    processor->getInferenceWake().waitFor (wakeWaitLimit);
}

void BackgroundProcess::exitSignalSent()
{
    // Called by whoever stops the job, while the processor still lives.
    processor->getInferenceWake().signal();
}

bool BackgroundProcess::shouldSkipBlock()
{
    return processor->isModelBusy() || processor->isResetting() || shouldExit();
}

bool BackgroundProcess::queuesHoldBlock() const
{
    // Counts only samples already written, so the pops below take a whole block.
    auto holdsBlock = [this] (const LockFreeQueue& queue) { return queue.holds ((uint64_t) blockSize); };

    for (const auto& queue : *inputQueues)
        if (! holdsBlock (*queue))
            return false;

    // The audio path fills all four control queues before the inputs; the
    // first two stand for the rest.
    return holdsBlock (*(*parameterQueues)[0]) && holdsBlock (*(*parameterQueues)[1]);
}

void BackgroundProcess::popBlock()
{
    auto popInto = [this] (LockFreeQueue& queue, float* destination) {
        // What is not there reads as silence.
        const auto popped = queue.pop (destination, (size_t) blockSize);
        std::fill (destination + popped, destination + blockSize, 0.0f);
    };

    for (size_t i = 0; i < inputQueues->size(); ++i)
        popInto (*(*inputQueues)[i], inputChannelPointers[i]);
    for (size_t k = 0; k < parameterQueues->size(); ++k)
        popInto (*(*parameterQueues)[k], parameterChannelPointers[k]);
}

at::Tensor BackgroundProcess::takeOutputRows (const c10::IValue& result, size_t numRows, std::string& reason)
{
    if (! result.isTensor())
    {
        reason = "the model's result is not a tensor";
        return {};
    }

    const auto& output = result.toTensor();
    if (! output.defined() || output.layout() != c10::kStrided || ! output.device().is_cpu())
        reason = "the model's result is not a dense CPU tensor";
    else if (output.scalar_type() != c10::kFloat)
        reason = "the model's result is not float32";
    else if (output.dim() < 2)
        reason = "the model's result has no rows of samples";
    else if (output.size (0) < (int64_t) numRows)
        reason = "the model's result has fewer rows than output channels";

    if (! reason.empty())
        return {};

    // Whatever the rank and strides, each row becomes one contiguous run of samples.
    auto rows = output.narrow (0, 0, (int64_t) numRows).contiguous();
    const auto total = rows.numel();
    if (total == 0 || ! rows.has_storage() || rows.data_ptr() == nullptr)
    {
        reason = "the model's result rows hold no samples";
        return {};
    }
    const auto rowLength = total / (int64_t) numRows;
    if (rowLength > INT_MAX)
    {
        reason = "the model's result rows are too long";
        return {};
    }
    return rows.reshape ({ (int64_t) numRows, rowLength });
}

void BackgroundProcess::pushRows (const at::Tensor& rows)
{
    // Exactly one block per queue for every block taken, whatever the model
    // gave (an undefined tensor: nothing usable), so the output stream stays
    // in step with the input stream: rows are cut or padded with zeros.
    const auto* base = rows.defined() ? rows.data_ptr<float>() : nullptr;
    const auto rowStride = rows.defined() ? rows.stride (0) : 0;
    const auto rowLength = rows.defined() ? std::min<int64_t> (rows.size (1), blockSize) : 0;

    for (size_t i = 0; i < outputQueues->size(); ++i)
    {
        auto& queue = *(*outputQueues)[i];
        const auto* row = base == nullptr ? nullptr : base + (int64_t) i * rowStride;
        for (int64_t start = 0; start < blockSize; start += pushChunk)
        {
            float chunk[pushChunk];
            const auto length = std::min<int64_t> (pushChunk, blockSize - start);
            for (int64_t s = 0; s < length; ++s)
                chunk[s] = start + s < rowLength ? juce::jlimit (-wetSampleLimit, wetSampleLimit, row[start + s]) : 0.0f;
            queue.push (chunk, (size_t) length);
        }
    }
}

bool BackgroundProcess::inputsIntact() const
{
    // A model may resize or re-point its arguments in place; the row pointers
    // must never outlive the memory they point into.
    const auto audio = modelInputs[0].toTensor();
    const auto controls = modelInputs[1].toTensor();
    const auto expected = [this] (const at::Tensor& t, size_t rows, const std::vector<float*>& pointers) {
        return t.is_contiguous() && t.scalar_type() == c10::kFloat && t.dim() == 2
               && t.size (0) == (int64_t) rows && t.size (1) == blockSize
               && (blockSize == 0 || rows == 0 || t.data_ptr<float>() == pointers.front());
    };
    return expected (audio, inputChannelPointers.size(), inputChannelPointers)
           && expected (controls, parameterChannelPointers.size(), parameterChannelPointers);
}

void BackgroundProcess::makeModelInputs()
{
    modelInputs.clear();
    inputChannelPointers.clear();
    parameterChannelPointers.clear();

    modelInputs.emplace_back (torch::zeros ({ (int64_t) inputQueues->size(), (int64_t) blockSize }));
    modelInputs.emplace_back (torch::zeros ({ (int64_t) parameterQueues->size(), (int64_t) blockSize }));

    const auto audio = modelInputs[0].toTensor();
    const auto controls = modelInputs[1].toTensor();
    for (int64_t i = 0; i < (int64_t) inputQueues->size(); ++i)
        inputChannelPointers.push_back (audio[i].contiguous().data_ptr<float>());
    for (int64_t k = 0; k < (int64_t) parameterQueues->size(); ++k)
        parameterChannelPointers.push_back (controls[k].contiguous().data_ptr<float>());
}

juce::ThreadPoolJob::JobStatus BackgroundProcess::processNextBlock()
{
    if (shouldSkipBlock())
        return jobHasFinished;

    auto ready = queuesHoldBlock();
    uint64_t generation = 0;
    if (ready)
    {
        const juce::SpinLock::ScopedLockType sl (**queueLock);
        // A reset may have begun since the test above; its queues are not ours to pop.
        if (shouldSkipBlock())
            return jobHasFinished;

        ready = queuesHoldBlock();
        if (ready)
        {
            popBlock();
            generation = processor->getQueueGeneration();
            if (generation != poppedGeneration)
            {
                poppedGeneration = generation;
                blocksPopped = 0;
            }
            ++blocksPopped;
        }
    }

    if (shouldSkipBlock())
        return jobHasFinished;

    if (! ready)
    {
        // The audio thread signals once it has queued a block.
        waitForWake();
        return jobHasFinished;
    }

    if (shouldSkipBlock())
        return jobHasFinished;

    // Block k's output follows the block of silence the queues start with:
    // it plays at stream positions (k + 1) N .. (k + 2) N.
    const auto playedAlready = blockSize > 0 && (blocksPopped + 1) * (uint64_t) blockSize <= processor->getWetPlayPosition();

    // Faded out, no model to play, a model taken by a load, a failed call or
    // output that would come too late: the block still yields its share of
    // output, as silence.
    at::Tensor rows;
    if (! processor->isFadedOut() && processor->isModelPlayable() && ! playedAlready)
    {
        auto use = processor->useModel (std::chrono::milliseconds (20), false);
        // A load or warm-up may have taken the model while this step waited for it.
        if (shouldSkipBlock())
            return jobHasFinished;

        if (use && use.model().isLoaded())
        {
            const auto slot = use.getSlot();
            c10::IValue result;
            std::string failure;
            if (ticket != nullptr)
                ticket->enter (slot);
            try
            {
                c10::InferenceMode guard (true);
                result = use.model().module.get_method ("forward_bt") (modelInputs, torch::jit::Kwargs());
            }
            catch (...)
            {
                failure = TorchModel::describeCurrentException();
            }
            if (ticket != nullptr)
                ticket->leave();

            // The processor may have given up on this call meanwhile, and may be gone:
            // it is touched again only under the slot's processor lock, and only when
            // the slot is still its own.
            const std::lock_guard<std::mutex> processorHold (slot->processorLock);
            if (slot->abandoned.load())
            {
                orphaned = true;
                return jobHasFinished;
            }

            try
            {
                if (! inputsIntact())
                    makeModelInputs();
                if (failure.empty() && ! result.isNone())
                    rows = takeOutputRows (result, outputQueues->size(), failure);
            }
            catch (...)
            {
                failure = TorchModel::describeCurrentException();
            }
            // With blocks of no samples, rows of none are all a model can give.
            if (! rows.defined() && ! failure.empty() && blockSize > 0)
                processor->reportModelProblem ("forward_bt failed: " + failure);

            if (shouldSkipBlock())
                return jobHasFinished;
            return pushBlock (rows, generation);
        }
    }

    if (shouldSkipBlock())
        return jobHasFinished;
    return pushBlock (rows, generation);
}

juce::ThreadPoolJob::JobStatus BackgroundProcess::pushBlock (const at::Tensor& rows, uint64_t generation)
{
    const juce::SpinLock::ScopedLockType sl (**queueLock);
    // Queues emptied since the block was taken belong to a newer model or rate.
    if (! shouldSkipBlock() && processor->getQueueGeneration() == generation)
        pushRows (rows);
    return jobHasFinished;
}
