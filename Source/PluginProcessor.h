#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "FractionalDelayLine.h"
#include "LockFreeQueue.h"
#include "ParameterManager.h"
#include "TorchModel.h"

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
    // True only while a successfully loaded model is in place.
    bool isModelPlayable() const;
    void setModelPlayable (bool playable);

    // Model use is kept to one thread at a time by this lock: every inference
    // call, and each job's preparation from load or warm-up to delay query. It
    // is never held while passing jobLock or calling into the host.
    std::mutex& getModelLock();
    // warmUpModel followed by the delay query; the caller holds the model lock.
    int warmUpModelAndGetDelay (double sampleRate, int blockSize);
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
    std::atomic<int> modelLoadRequests { 0 };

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
    std::unique_ptr<TorchModel> torchModel;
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

    std::mutex modelLock;
    // Raised by the audio thread before its flag test and lowered when the
    // block is done with the queues; a queue reset waits for it to fall.
    std::atomic<bool> insideBlock { false };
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
