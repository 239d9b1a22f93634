#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <juce_core/juce_core.h>
#include <torch/script.h>

#include "LockFreeQueue.h"
#include "ModelSlot.h"

class HalvoraAudioProcessor;

// The inference job: takes one model block at a time from the input and
// control queues, runs "forward_bt" on it and queues the result rows.
// Building it prepares the model for the rate and block size.
class BackgroundProcess : public juce::ThreadPoolJob,
                          private juce::Thread::Listener
{
public:
    using Queues = std::vector<std::unique_ptr<LockFreeQueue>>;

    BackgroundProcess (HalvoraAudioProcessor* processor,
                       Queues* inputQueues,
                       Queues* outputQueues,
                       Queues* parameterQueues,
                       std::unique_ptr<juce::SpinLock>* queueLock,
                       double sampleRate,
                       int blockSize);
    ~BackgroundProcess() override;

    JobStatus runJob() override;

    // One step: pop a block when one is ready, run the model on it, queue the result.
    JobStatus processNextBlock();

    bool shouldSkipBlock();

    // Where the job says which slot it is calling into, for whoever stops it.
    void setTicket (std::shared_ptr<ModelCallTicket> ticketToUse) { ticket = std::move (ticketToUse); }

    // The result rows to queue, or an empty tensor when the result breaks the
    // model-file contract (reason set). Reads only inside the result's data.
    static at::Tensor takeOutputRows (const c10::IValue& result, size_t numRows, std::string& reason);

private:
    bool queuesHoldBlock() const;
    void popBlock();
    void pushRows (const at::Tensor& rows);
    // Queues the block's output (zeros for an empty tensor) unless a reset came since it was taken.
    JobStatus pushBlock (const at::Tensor& rows, uint64_t generation);
    // Blocks until the processor signals new input or a change of its flags.
    void waitForWake();
    // Wakes the waiting job when it is asked to exit.
    void exitSignalSent() override;
    void makeModelInputs();
    bool inputsIntact() const;

    HalvoraAudioProcessor* processor;
    Queues* inputQueues;
    Queues* outputQueues;
    Queues* parameterQueues;
    std::unique_ptr<juce::SpinLock>* queueLock;
    std::vector<c10::IValue> modelInputs;
    int blockSize;
    double sampleRate;
    std::vector<float*> inputChannelPointers;
    std::vector<float*> parameterChannelPointers;
    // Blocks taken since the queues were last reset (this job's thread only).
    uint64_t poppedGeneration = ~uint64_t (0);
    uint64_t blocksPopped = 0;
    std::shared_ptr<ModelCallTicket> ticket;
    // Set once the processor gave up on one of this job's model calls: from
    // then on the job never touches the processor.
    bool orphaned = false;

    JUCE_DECLARE_NON_COPYABLE (BackgroundProcess)
};
