#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "FractionalDelayLine.h"
#include "LockFreeQueue.h"
#include "ModelSlot.h"
#include "ParameterManager.h"
#include "TorchModel.h"
#include "WakeEvent.h"

// The plug-in instance.
class HalvoraAudioProcessor : public juce::AudioProcessor,
                              public juce::AudioProcessorValueTreeState::Listener,
                              public juce::ValueTree::Listener
{
public:
    HalvoraAudioProcessor();
    ~HalvoraAudioProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;
    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeRedirected (juce::ValueTree& tree) override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // Data folder, log and model holders.
    void createDataDirectories();
    std::unique_ptr<juce::FileLogger>& getLogger();
    // The current slot's wrapper: valid until a call in that slot is given
    // up on. Jobs use the model through useModel instead.
    std::unique_ptr<TorchModel>& getTorchModel();
    void setDryDelaySamples (int samples);

    // Jobs and the operations they use.
    void startUpdateEngineJob (std::string modelFilePath);
    void startBackgroundProcess (double sampleRate, int blockSize);
    void warmUpModel (double sampleRate, int blockSize, double seconds);
    void resetQueues();

    // The folder model paths are confined to.
    static juce::File getModelsFolder();

    ParameterManager& getParameterManager();
    void setResetting (bool value);
    bool isResetting() const;
    void setModelBusy (bool value);
    bool isModelBusy() const;
    void setFadedOut (bool value);
    bool isFadedOut() const;
    void requestFadeIn();
    void requestFadeOut();

    // Wakes the inference job: signalled by the audio thread once it has
    // queued a block, and whenever model busy or resetting falls.
    WakeEvent& getInferenceWake() { return inferenceWake; }

    // True only while a loaded, validated model is in place.
    bool isModelPlayable() const;
    void setModelPlayable (bool playable);

    // Model use is kept to one thread at a time by the model slot's lock:
    // every inference call, and each job's preparation from load or warm-up to
    // delay query. It is never held while passing jobLock or calling into the host.
    // Waits at most wait for the lock. When abandonStuckCall is set and the
    // wait runs out, the call holding it is given up on: the slot is replaced
    // and the wait starts again on the fresh one. Empty when no use was had.
    ModelUse useModel (std::chrono::milliseconds wait, bool abandonStuckCall);
    // How long a host's thread or a loading job waits for a model call.
    static constexpr std::chrono::milliseconds modelCallWaitLimit { 2000 };
    // Gives up on a call running in slot: the processor goes on with a fresh
    // slot (holding the same module when keepModule is set, else none), never
    // to touch slot again; the call's thread keeps slot alive.
    void abandonModelSlot (const std::shared_ptr<ModelSlot>& slot, bool keepModule, const std::string& reason);

    struct WarmUpOutcome
    {
        std::string rateText; // the rate set-up's text, empty on success
        std::string failure; // why the model cannot play, empty when it can
        int delay = 0; // the model's minimum delay, as reported
    };
    // The warm-up and delay query on any wrapper; touches nothing else, so it
    // may run on a thread that is later given up on.
    static WarmUpOutcome warmUp (TorchModel& model, double sampleRate, int blockSize, double seconds);
    // The inference job's preparation at prepareToPlay: warm-up and delay query
    // of the loaded model, bounded in time; the delay to apply.
    int prepareModelForPlayback (double sampleRate, int blockSize);

    // Model failures for stderr and the log, one line each; a report repeating
    // the previous one is counted instead of written again.
    void reportModelProblem (const std::string& text);
    // Starts a new inference job when the last one was given up on since prepareToPlay.
    void restartAbandonedInferenceJob();
    // Set when the destructor has begun: a loading job stops waiting for its model.
    bool isShuttingDown() const;
    // Bounds the model's delay to what the dry delay line can serve and adds
    // the block of output buffering; that sum is both dry delay and host latency.
    void applyModelDelay (int delaySamples);
    // Samples of silence the output queues start with after a reset: one
    // prepared block, so that the model has a whole block's time for each block.
    int getOutputBufferingSamples() const;
    // Position in the output stream (since the last reset) that the audio
    // thread plays next; blocks wholly behind it are no longer worth computing.
    uint64_t getWetPlayPosition() const;
    // Changes with every queue reset; read under the queue lock.
    uint64_t getQueueGeneration() const;
    // Rate and block size of the last prepareToPlay (0 before the first).
    double getPreparedSampleRate() const;
    int getPreparedBlockSize() const;

    static constexpr int maxDryDelaySamples = 95999;

private:
    // Offline rendering: waits for the model's output without a time limit.
    void waitForModelOffline (uint64_t needed);
    bool outputHolds (uint64_t samples) const;

    // Starts a load of the model named by "model_path" when it lies inside the models folder.
    void startModelLoad();

    juce::CriticalSection jobLock;
    ParameterManager parameters;

    std::vector<std::unique_ptr<LockFreeQueue>> inputQueues;
    std::vector<std::unique_ptr<LockFreeQueue>> outputQueues;
    std::vector<std::unique_ptr<LockFreeQueue>> parameterQueues;
    std::vector<std::unique_ptr<LockFreeQueue>> dryQueues;
    std::array<std::unique_ptr<FractionalDelayLine>, 2> dryDelayLines;

    std::unique_ptr<juce::ThreadPool> updateEnginePool;
    std::unique_ptr<juce::ThreadPool> backgroundProcessPool;
    std::unique_ptr<juce::SpinLock> queueLock;
    std::unique_ptr<juce::FileLogger> logger;
    // The current model slot; replaced only when a call in it is given up on.
    std::shared_ptr<ModelSlot> modelSlot;
    std::mutex modelSlotMutex;
    std::vector<juce::IIRFilter> highPassFilters;

    std::atomic<bool> fadedOut { true };
    // Number of jobs holding model busy: the loading job and an inference job's
    // construction may overlap, and one ending must not clear the other's.
    std::atomic<int> modelBusy { 0 };
    std::atomic<bool> resetting { false };
    std::atomic<bool> parametersChanged { true };

    std::atomic<float>* wetGainValue = nullptr;
    std::atomic<float>* dryGainValue = nullptr;
    std::atomic<float>* inputGainValue = nullptr;
    std::atomic<float>* outputGainValue = nullptr;
    std::atomic<float>* p1Value = nullptr;
    std::atomic<float>* p2Value = nullptr;
    std::atomic<float>* p3Value = nullptr;
    std::atomic<float>* p4Value = nullptr;

    std::atomic<int> dryDelaySamples { 0 };
    std::atomic<bool> modelPlayable { false };
    std::atomic<int> fadeRequest { 1 };

    std::atomic<bool> shuttingDown { false };
    std::atomic<bool> inferenceJobAbandoned { false };
    std::mutex reportMutex;
    std::string lastReport;
    int lastReportRepeats = 0;
    std::shared_ptr<ModelCallTicket> inferenceTicket; // of the running inference job; under jobLock
    std::shared_ptr<ModelSlot> currentModelSlot();
    // Ends the running inference job; one stuck in a model call is given up on
    // with its pool, which is replaced.
    void stopInferenceJob();
    // Raised by the audio thread before its flag test and lowered when the
    // block is done with the queues; a queue reset waits for it to fall.
    std::atomic<bool> insideBlock { false };
    WakeEvent inferenceWake;
    std::atomic<uint64_t> queueGeneration { 0 };
    std::atomic<uint64_t> wetPlayPosition { 0 };
    // The audio thread's own view of the output stream in the generation it
    // last saw: the position it plays next and the position of the queues' head.
    uint64_t mixGeneration = ~uint64_t (0);
    uint64_t wetWanted = 0;
    uint64_t wetHead = 0;
    // Output stream length at which an offline wait last gave up on the model.
    uint64_t stalledAtOutput = ~uint64_t (0);
    std::atomic<double> preparedSampleRate { 0.0 };
    std::atomic<int> preparedBlockSize { 0 };
    juce::CriticalSection latencyLock;

    juce::SmoothedValue<float> fadeGain;
    juce::SmoothedValue<float> smoothedWetGain;
    juce::SmoothedValue<float> smoothedDryGain;
    juce::SmoothedValue<float> smoothedInputGain;
    juce::SmoothedValue<float> smoothedOutputGain;
    juce::SmoothedValue<float> smoothedP1;
    juce::SmoothedValue<float> smoothedP2;
    juce::SmoothedValue<float> smoothedP3;
    juce::SmoothedValue<float> smoothedP4;

    friend class HalvoraProcessorTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HalvoraAudioProcessor)
};
