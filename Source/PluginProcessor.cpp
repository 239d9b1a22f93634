#include "PluginProcessor.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "BackgroundProcess.h"
#include "Constants.h"
#include "DecimalText.h"
#include "PathConfinement.h"
#include "PluginEditor.h"
#include "StateBlob.h"
#include "UpdateEngineJob.h"
#include "XDisplay.h"

namespace
{
// The framework's plug-in message thread looks the window atoms up, without
// creating them, as soon as it starts; a failed-load alert as the process's
// first window would then die on an X server without a window manager. The
// atoms are interned while the module loads, before that thread exists.
[[maybe_unused]] const bool windowAtomsInterned = (prepareXDisplay(), true);

constexpr int queueRequestedSize = 96000;

// The log stays bounded while instances run, not only when one opens it.
class BoundedFileLogger : public juce::FileLogger
{
public:
    BoundedFileLogger (const juce::File& file, const juce::String& welcome, juce::int64 limit)
        : juce::FileLogger (file, welcome, limit), sizeLimit (limit)
    {
    }

    void logMessage (const juce::String& message) override
    {
        // Several threads log; the framework locks only the write itself, and a
        // trim must not run while another thread appends or trims.
        const juce::ScopedLock sl (writeLock);
        juce::FileLogger::logMessage (message);
        if (getLogFile().getSize() > 2 * sizeLimit)
            trimFileSize (getLogFile(), sizeLimit);
    }

private:
    const juce::int64 sizeLimit;
    juce::CriticalSection writeLock;
};

int drawInstanceId()
{
    juce::Random random;
    random.setSeedRandomly();
    return instanceIdFromDraw (random.nextInt());
}
} // namespace

HalvoraAudioProcessor::HalvoraAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, juce::Identifier ("HalvoraValueTree"), createParameterLayout())
{
    parameters.addHiddenParameter (PLUGIN_VERSION, juce::var ("1.2.1"));
    parameters.addHiddenParameter (SDK_VERSION, juce::var ("0.2.3"));
    parameters.addHiddenParameter (INSTANCE_ID, juce::var (0));
    parameters.addHiddenParameter (MODEL_ID, juce::var (0));
    parameters.addHiddenParameter (PRESET_ID, juce::var (0));
    parameters.addHiddenParameter (MODEL_PATH, juce::var (juce::String()));
    parameters.addHiddenParameter (IS_MODEL_LOADING, juce::var (false));

    parameters.setHiddenParameter (INSTANCE_ID, juce::var (drawInstanceId()));

    createDataDirectories();

    const auto logPath = APP_DATA_FOLDER.getFullPathName() + "/halvora.log";
    juce::File (logPath).create();
    logger = std::make_unique<BoundedFileLogger> (juce::File (logPath), "Halvora Error Log", 128 * 1024);

    wetGainValue = parameters.getRawParameterValue (WET_GAIN);
    dryGainValue = parameters.getRawParameterValue (DRY_GAIN);
    inputGainValue = parameters.getRawParameterValue (INPUT_GAIN);
    outputGainValue = parameters.getRawParameterValue (OUTPUT_GAIN);
    p1Value = parameters.getRawParameterValue (P1);
    p2Value = parameters.getRawParameterValue (P2);
    p3Value = parameters.getRawParameterValue (P3);
    p4Value = parameters.getRawParameterValue (P4);

    dryDelayLines[0].reset (new FractionalDelayLine());
    dryDelayLines[1].reset (new FractionalDelayLine());

    const auto numChannels = (size_t) getTotalNumOutputChannels();
    for (auto* queues : { &inputQueues, &outputQueues, &dryQueues })
    {
        queues->resize (numChannels);
        for (auto& queue : *queues)
            queue = std::make_unique<LockFreeQueue> (queueRequestedSize);
    }
    parameterQueues.resize (4);
    for (auto& queue : parameterQueues)
        queue = std::make_unique<LockFreeQueue> (queueRequestedSize);

    modelSlot = std::make_shared<ModelSlot>();

    highPassFilters.reserve (numChannels);
    for (size_t i = 0; i < numChannels; ++i)
    {
        juce::IIRFilter filter;
        filter.setCoefficients (juce::IIRCoefficients::makeHighPass (48000.0, 10.0, 10.0));
        highPassFilters.push_back (filter);
    }

    parameters.state.addListener (this);
    for (auto* id : { &WET_GAIN, &DRY_GAIN, &INPUT_GAIN, &OUTPUT_GAIN, &P1, &P2, &P3, &P4 })
        parameters.addParameterListener (*id, this);

    updateEnginePool = std::make_unique<juce::ThreadPool> (1);
    backgroundProcessPool = std::make_unique<juce::ThreadPool> (1);

    queueLock = std::make_unique<juce::SpinLock>();
}

HalvoraAudioProcessor::~HalvoraAudioProcessor()
{
    // The pool destructor gives up on a job after 5 s and kills its thread while
    // the job may still use the model, queues and locks. The jobs end here:
    // an inference job stuck in a model call is given up on (it never touches
    // the processor again); every wait of a loading job is bounded and it
    // stops waiting for its model once shutdown has begun.
    shuttingDown.store (true);
    updateEnginePool->removeAllJobs (true, -1);
    {
        // The inference job and its ticket change only under jobLock (a host
        // thread may still be in prepareToPlay).
        const juce::ScopedLock sl (jobLock);
        stopInferenceJob();
    }
    backgroundProcessPool.reset();
    updateEnginePool.reset();

    for (auto* id : { &WET_GAIN, &DRY_GAIN, &INPUT_GAIN, &OUTPUT_GAIN, &P1, &P2, &P3, &P4 })
        parameters.removeParameterListener (*id, this);

    // The tree's listener list changes only under hiddenParameterLock, which
    // every thread that changes the tree (and so walks the list) holds.
    const juce::ScopedLock sl (parameters.hiddenParameterLock);
    parameters.state.removeListener (this);
}

const juce::String HalvoraAudioProcessor::getName() const { return "halvora"; }
double HalvoraAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool HalvoraAudioProcessor::acceptsMidi() const { return false; }
bool HalvoraAudioProcessor::producesMidi() const { return false; }
bool HalvoraAudioProcessor::isMidiEffect() const { return false; }
bool HalvoraAudioProcessor::hasEditor() const { return true; }
int HalvoraAudioProcessor::getNumPrograms() { return 1; }
int HalvoraAudioProcessor::getCurrentProgram() { return 0; }
void HalvoraAudioProcessor::setCurrentProgram (int) {}
const juce::String HalvoraAudioProcessor::getProgramName (int) { return {}; }
void HalvoraAudioProcessor::changeProgramName (int, const juce::String&) {}

juce::AudioProcessorEditor* HalvoraAudioProcessor::createEditor()
{
    return new HalvoraAudioProcessorEditor (*this, parameters);
}

juce::AudioProcessorValueTreeState::ParameterLayout HalvoraAudioProcessor::createParameterLayout()
{
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> params;

    auto add = [&params] (const juce::String& id, float start, float end, float defaultValue) {
        // A host's text ("-6 dB") is read by our own reader: the framework's overflows on
        // long exponents and yields NaN for "nan". Text without a number reads as 0, as before.
        auto fromText = [start, end] (const juce::String& text) {
            return (float) juce::jlimit ((double) start, (double) end, readLeadingDecimal (text).value_or (0.0));
        };
        params.push_back (std::make_unique<juce::AudioParameterFloat> (
            juce::ParameterID { id, 1 }, id, juce::NormalisableRange<float> (start, end, 0.01f, 1.0f), defaultValue,
            juce::AudioParameterFloatAttributes().withValueFromStringFunction (fromText)));
    };

    add (P1, 0.0f, 1.0f, 0.5f);
    add (P2, 0.0f, 1.0f, 0.5f);
    add (P3, 0.0f, 1.0f, 0.5f);
    add (P4, 0.0f, 1.0f, 0.5f);
    add (WET_GAIN, 0.0f, 1.0f, 1.0f);
    add (DRY_GAIN, 0.0f, 1.0f, 0.5f);
    add (OUTPUT_GAIN, -30.0f, 30.0f, 0.0f);
    add (INPUT_GAIN, -30.0f, 30.0f, 0.0f);

    return { params.begin(), params.end() };
}

void HalvoraAudioProcessor::createDataDirectories()
{
    const juce::File models (APP_DATA_FOLDER.getFullPathName() + "/models");
    const juce::File presets (APP_DATA_FOLDER.getFullPathName() + "/presets");

    if (! models.exists())
        models.createDirectory();
    if (! presets.exists())
        presets.createDirectory();
}

std::unique_ptr<juce::FileLogger>& HalvoraAudioProcessor::getLogger() { return logger; }
std::unique_ptr<TorchModel>& HalvoraAudioProcessor::getTorchModel() { return currentModelSlot()->model; }
void HalvoraAudioProcessor::setDryDelaySamples (int samples) { dryDelaySamples.store (samples); }

//==============================================================================
// Audio path

bool HalvoraAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == out;
}

namespace
{
// Ramp length in samples; 0 for a rate that is not a usable positive number.
int rampSteps (double sampleRate, double seconds)
{
    const auto steps = std::floor (seconds * sampleRate);
    if (! std::isfinite (steps) || steps <= 0.0)
        return 0;
    return (int) std::min (steps, (double) INT_MAX);
}

// 90 % of the block's duration in clock ticks; no wait for a rate that is 0 or not finite.
int64_t waitDeadlineTicks (int numSamples, double sampleRate)
{
    const auto ticks = (double) juce::Time::getHighResolutionTicksPerSecond()
                       * ((double) numSamples / sampleRate * 0.9);
    if (! std::isfinite (ticks) || ticks <= 0.0)
        return 0;
    return ticks >= 9.0e18 ? INT64_MAX : (int64_t) ticks;
}

// The rate as the model is told it: truncated, and 0 where truncation has no meaning.
int truncatedRate (double sampleRate)
{
    if (! std::isfinite (sampleRate) || sampleRate <= (double) INT_MIN - 1.0 || sampleRate >= (double) INT_MAX + 1.0)
        return 0;
    return (int) sampleRate;
}

int warmUpCallCount (double sampleRate, int blockSize, double seconds)
{
    const auto calls = seconds / ((double) blockSize / sampleRate);
    if (! std::isfinite (calls) || calls < 0.0 || calls >= (double) INT_MAX + 1.0)
        return 0;
    return (int) calls;
}

// The audio path moves samples through the queues a chunk at a time: one
// position update per chunk and queue, no allocation, any block length.
constexpr int queueChunk = 512;

// Calls step (start, length) for successive chunks of n samples.
template <typename Step>
void forEachChunk (int n, Step&& step)
{
    for (int start = 0; start < n; start += queueChunk)
        step (start, std::min (queueChunk, n - start));
}
} // namespace

void HalvoraAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    preparedSampleRate.store (sampleRate);
    preparedBlockSize.store (samplesPerBlock);

    const auto gainSteps = rampSteps (sampleRate, 0.05);
    for (auto* smoother : { &smoothedWetGain, &smoothedDryGain, &smoothedInputGain, &smoothedOutputGain })
        smoother->reset (gainSteps);
    fadeGain.reset (rampSteps (sampleRate, 0.2));
    for (auto* smoother : { &smoothedP1, &smoothedP2, &smoothedP3, &smoothedP4 })
        smoother->reset (gainSteps);

    {
        // A model load running now may reset the same lines and queues.
        const juce::SpinLock::ScopedLockType sl (*queueLock);
        for (auto& line : dryDelayLines)
            line->clear();
        for (auto& queue : dryQueues)
            queue->reset();
    }

    // Both filters follow the rate: with a mono layout the second one still
    // runs over the channel and gives the result that remains.
    if (std::isfinite (sampleRate) && sampleRate >= 20.0)
        for (auto& filter : highPassFilters)
            filter.setCoefficients (juce::IIRCoefficients::makeHighPass (sampleRate, 10.0, 10.0));

    startBackgroundProcess (sampleRate, samplesPerBlock);
}

void HalvoraAudioProcessor::releaseResources() {}

void HalvoraAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto t0 = juce::Time::getHighResolutionTicks();
    juce::ScopedNoDenormals noDenormals;

    const auto n = buffer.getNumSamples();
    const auto deadline = waitDeadlineTicks (n, preparedSampleRate.load());

    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels() && ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, n);

    const auto numChannels = buffer.getNumChannels();
    if (numChannels != 1 && numChannels != 2)
    {
        buffer.clear();
        return;
    }
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (numChannels - 1);

    // Published before the flag test, so that a reset either sees this block
    // or this block sees the reset's flag.
    insideBlock.store (true);

    const auto request = fadeRequest.load();
    if (request == 1)
    {
        fadeGain.setTargetValue (0.0f);
    }
    else if (request == 2)
    {
        fadeGain.setTargetValue (1.0f);
        fadedOut.exchange (false);
    }

    // A block longer than a queue can hold would be cut short in some queues
    // and not in others, and leave them misaligned for good.
    if (fadedOut.load() || modelBusy.load() > 0 || resetting.load() || ! modelPlayable.load()
        || (uint64_t) n > outputQueues[0]->getCapacity())
    {
        buffer.clear();
        insideBlock.store (false);
        return;
    }

    // No reset overlaps a block, so the generation is stable until it ends.
    if (const auto generation = queueGeneration.load(); generation != mixGeneration)
    {
        mixGeneration = generation;
        wetWanted = 0;
        wetHead = 0;
        stalledAtOutput = ~uint64_t (0);
    }

    if (parametersChanged.exchange (false))
    {
        smoothedInputGain.setTargetValue (juce::Decibels::decibelsToGain (inputGainValue->load()));
        smoothedOutputGain.setTargetValue (juce::Decibels::decibelsToGain (outputGainValue->load()));
        smoothedWetGain.setTargetValue (wetGainValue->load());
        smoothedDryGain.setTargetValue (dryGainValue->load());
        smoothedP1.setTargetValue (p1Value->load());
        smoothedP2.setTargetValue (p2Value->load());
        smoothedP3.setTargetValue (p3Value->load());
        smoothedP4.setTargetValue (p4Value->load());
    }

    forEachChunk (n, [this] (int, int length) {
        float values[queueChunk];
        size_t k = 0;
        for (auto* smoother : { &smoothedP1, &smoothedP2, &smoothedP3, &smoothedP4 })
        {
            for (int i = 0; i < length; ++i)
                values[i] = smoother->getNextValue();
            parameterQueues[k++]->push (values, (size_t) length);
        }
    });

    const auto delay = (float) dryDelaySamples.load();
    forEachChunk (n, [this, left, right, delay] (int start, int length) {
        float dry[2][queueChunk];
        for (int i = 0; i < length; ++i)
        {
            const auto g = smoothedDryGain.getNextValue();
            dry[0][i] = dryDelayLines[0]->process (g * left[start + i], delay);
            dry[1][i] = dryDelayLines[1]->process (g * right[start + i], delay);
        }
        dryQueues[0]->push (dry[0], (size_t) length);
        dryQueues[1]->push (dry[1], (size_t) length);
    });

    forEachChunk (n, [this, left, right] (int start, int length) {
        float in[2][queueChunk];
        for (int i = 0; i < length; ++i)
        {
            const auto g = smoothedInputGain.getNextValue();
            in[0][i] = g * left[start + i];
            in[1][i] = g * right[start + i];
        }
        inputQueues[0]->push (in[0], (size_t) length);
        inputQueues[1]->push (in[1], (size_t) length);
    });

    // The inference job sleeps until a block is queued.
    inferenceWake.signal();

    // Model output of earlier silent blocks may still be queued ahead of this
    // block's samples; it is dropped below, so it counts towards what is needed.
    const auto late = wetWanted - wetHead;
    const auto needed = late + (uint64_t) n;
    if (isNonRealtime())
    {
        waitForModelOffline (needed);
    }
    else
    {
        auto now = juce::Time::getHighResolutionTicks();
        if (now - t0 < deadline)
        {
            while (! outputHolds (needed))
            {
                now = juce::Time::getHighResolutionTicks();
                if (now - t0 >= deadline)
                    break;
            }
        }
    }

    auto available0 = outputQueues[0]->size();
    auto available1 = outputQueues[1]->size();

    // Samples whose block has already played (silent) would shift everything after them.
    // A size counts values still being written; only what both queues hold
    // ready is dropped, so both lose the same samples.
    auto stale = std::min ({ late, available0, available1 });
    if (! (outputQueues[0]->holds (stale) && outputQueues[1]->holds (stale)))
        stale = 0;
    outputQueues[0]->drop (stale);
    outputQueues[1]->drop (stale);
    wetHead += stale;

    const auto complete = wetHead == wetWanted && outputQueues[0]->holds ((uint64_t) n)
                          && outputQueues[1]->holds ((uint64_t) n);

    forEachChunk (n, [&] (int start, int length) {
        float wet[2][queueChunk], dry[2][queueChunk];
        size_t wetCount[2] = { 0, 0 }, dryCount[2] = { 0, 0 };
        for (size_t ch = 0; ch < 2; ++ch)
        {
            if (complete)
            {
                // The dry part stays queued where the wet pop fails.
                wetCount[ch] = outputQueues[ch]->pop (wet[ch], (size_t) length);
                dryCount[ch] = dryQueues[ch]->pop (dry[ch], wetCount[ch]);
            }
            else
            {
                // The dry samples go with the block, so dry never falls behind the wet side.
                dryQueues[ch]->drop ((size_t) length);
            }
        }

        // One channel's sample i of the chunk.
        auto mixSample = [&] (size_t ch, int i, float w, float f) {
            if ((size_t) i >= wetCount[ch])
                return 0.0f;
            auto x = wet[ch][i];
            if (! std::isfinite (x))
                x = 0.0f; // one bad sample would leave the filter ringing NaN for good
            const auto y = highPassFilters[ch].processSingleSampleRaw ((w * x) * f);
            return (size_t) i < dryCount[ch] ? dry[ch][i] + y : y;
        };

        for (int i = 0; i < length; ++i)
        {
            const auto w = smoothedWetGain.getNextValue();
            const auto f = fadeGain.getNextValue();
            const auto o = smoothedOutputGain.getNextValue();

            if (! complete)
            {
                left[start + i] = 0.0f;
                right[start + i] = 0.0f;
                continue;
            }

            const auto l = mixSample (0, i, w, f);
            const auto r = mixSample (1, i, w, f);
            // With one channel left and right are the same samples: the right
            // side's value remains, with the output gain applied once.
            left[start + i] = o * l;
            right[start + i] = o * r;
        }
    });

    if (complete)
        wetHead += (uint64_t) n;
    wetWanted += (uint64_t) n;
    wetPlayPosition.store (wetWanted);

    if (fadeGain.getCurrentValue() < 1e-7f)
        fadedOut.exchange (true);

    insideBlock.store (false);
}

bool HalvoraAudioProcessor::outputHolds (uint64_t samples) const
{
    return outputQueues[0]->holds (samples) && outputQueues[1]->holds (samples);
}

void HalvoraAudioProcessor::waitForModelOffline (uint64_t needed)
{
    // Not real time: wait for the model however slow it is, but never for
    // output that will not come (a job holding the model, no model to play)
    // nor for a model that has stopped making progress. Once it has stalled,
    // later blocks wait only after it has moved again, so a stuck model
    // cannot turn an export into hours of two-second waits.
    auto output = [this] { return wetHead + std::min (outputQueues[0]->size(), outputQueues[1]->size()); };
    auto lastOutput = output();
    if (lastOutput == stalledAtOutput)
        return;

    const auto stallTicks = 2 * juce::Time::getHighResolutionTicksPerSecond();
    auto lastProgress = juce::Time::getHighResolutionTicks();

    while (! outputHolds (needed))
    {
        if (modelBusy.load() > 0 || resetting.load() || ! modelPlayable.load())
            return;

        const auto now = juce::Time::getHighResolutionTicks();
        if (const auto current = output(); current != lastOutput)
        {
            lastOutput = current;
            lastProgress = now;
        }
        else if (now - lastProgress >= stallTicks)
        {
            stalledAtOutput = current;
            return;
        }
        std::this_thread::sleep_for (std::chrono::microseconds (50));
    }
}

void HalvoraAudioProcessor::resetQueues()
{
    setResetting (true);

    // A block that passed its flag test before the flag rose may still be
    // using the queues and delay lines; it is short, so wait it out.
    while (insideBlock.load())
        std::this_thread::yield();

    {
        const juce::SpinLock::ScopedLockType sl (*queueLock);
        for (auto& queue : inputQueues)
            queue->reset();
        // The output stream starts one block ahead of the input: the model
        // has a whole block's time for each block, and the audio thread
        // finds its samples already there.
        const auto buffering = getOutputBufferingSamples();
        for (auto& queue : outputQueues)
        {
            queue->reset();
            for (int s = 0; s < buffering; ++s)
                queue->push (0.0f);
        }
        for (size_t i = 0; i < dryQueues.size(); ++i)
        {
            dryQueues[i]->reset();
            dryDelayLines[i]->clear();
        }
        for (auto& queue : parameterQueues)
            queue->reset();
        wetPlayPosition.store (0);
        queueGeneration.fetch_add (1);
    }

    setResetting (false);
}

HalvoraAudioProcessor::WarmUpOutcome HalvoraAudioProcessor::warmUp (TorchModel& model, double sampleRate,
                                                                    int modelBlockSize, double seconds)
{
    WarmUpOutcome outcome;
    if (! model.isLoaded())
    {
        outcome.failure = "no model is loaded";
        return outcome;
    }

    outcome.rateText = model.setDawSampleRateAndBufferSize (modelBlockSize, truncatedRate (sampleRate));

    const auto calls = warmUpCallCount (sampleRate, modelBlockSize, seconds);
    (void) model.reset();

    try
    {
        // Tensors a stateful model keeps from these calls must be resettable later.
        c10::InferenceMode guard (true);
        const auto width = (int64_t) std::max (0, modelBlockSize);
        const std::vector<c10::IValue> inputs { torch::zeros ({ 2, width }), torch::zeros ({ 4, width }) };
        auto forward = model.module.get_method ("forward_bt");

        // A slow model costs the caller about a second, not half a second of audio block by block.
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0, results = 0; i < calls && results < 8; ++i)
        {
            if (i > 0 && std::chrono::steady_clock::now() - started > std::chrono::seconds (1))
                break;

            const auto result = forward (inputs, torch::jit::Kwargs());
            if (result.isNone())
                continue;

            // The first result tells whether the inference job can use what this model gives.
            if (results++ == 0)
            {
                std::string reason;
                const auto rows = BackgroundProcess::takeOutputRows (result, 2, reason);
                if (! rows.defined())
                    outcome.failure = "forward_bt " + reason;
                else if (rows.size (1) != width)
                    outcome.failure = "forward_bt must return " + std::to_string (width) + " samples per row, it returned "
                                      + std::to_string (rows.size (1));
                if (! outcome.failure.empty())
                    break;
            }
        }
    }
    catch (...)
    {
        outcome.failure = "forward_bt failed: " + TorchModel::describeCurrentException();
    }

    (void) model.reset();
    outcome.delay = model.calcMinDelaySamples();
    return outcome;
}

void HalvoraAudioProcessor::warmUpModel (double sampleRate, int modelBlockSize, double seconds)
{
    auto& model = *getTorchModel();
    // Nothing calls into the empty module, so no model means no report.
    if (! model.isLoaded())
        return;

    const auto outcome = warmUp (model, sampleRate, modelBlockSize, seconds);
    logger->logMessage (juce::String::fromUTF8 (outcome.rateText.c_str()));
    if (! outcome.failure.empty())
        reportModelProblem (outcome.failure);
}

int HalvoraAudioProcessor::prepareModelForPlayback (double sampleRate, int modelBlockSize)
{
    auto use = std::make_shared<ModelUse> (useModel (modelCallWaitLimit, true));
    if (! *use || ! use->model().isLoaded())
        return 0;

    // On a thread of its own, so that a model that never returns costs the host's thread a bounded wait.
    const auto slot = use->getSlot();
    auto outcome = std::make_shared<WarmUpOutcome>();
    const auto finished = runWithTimeLimit ([use, outcome, sampleRate, modelBlockSize] {
        *outcome = warmUp (use->model(), sampleRate, modelBlockSize, 0.5);
        *use = ModelUse();
    },
                                            modelCallWaitLimit);

    if (! finished)
    {
        abandonModelSlot (slot, false, "the model did not return from forward_bt within 2 s while being prepared; "
                                       "it is no longer used");
        return 0;
    }

    logger->logMessage (juce::String::fromUTF8 (outcome->rateText.c_str()));
    if (! outcome->failure.empty())
        reportModelProblem ("the model cannot play at " + std::to_string (modelBlockSize) + " samples per block: "
                            + outcome->failure);
    setModelPlayable (outcome->failure.empty());
    return outcome->delay;
}

void HalvoraAudioProcessor::applyModelDelay (int delaySamples)
{
    // Without a model the output is silent and nothing is delayed.
    const auto modelDelay = (int64_t) juce::jlimit (0, maxDryDelaySamples, delaySamples);
    const auto bounded = isModelPlayable()
                             ? (int) std::min<int64_t> (maxDryDelaySamples, modelDelay + getOutputBufferingSamples())
                             : 0;
    // Both jobs may land here at once; the framework's latency is a plain value.
    const juce::ScopedLock sl (latencyLock);
    dryDelaySamples.store (bounded);
    setLatencySamples (bounded);
}

int HalvoraAudioProcessor::getOutputBufferingSamples() const
{
    // The inference job's block, bounded the same way it bounds it.
    return (int) juce::jlimit<int64_t> (0, (int64_t) outputQueues.front()->getCapacity(), preparedBlockSize.load());
}

uint64_t HalvoraAudioProcessor::getWetPlayPosition() const { return wetPlayPosition.load(); }

std::shared_ptr<ModelSlot> HalvoraAudioProcessor::currentModelSlot()
{
    // Any thread may replace the slot (abandonModelSlot); a shared_ptr is not
    // safe to copy while another thread assigns it.
    const std::lock_guard<std::mutex> hold (modelSlotMutex);
    return modelSlot;
}

ModelUse HalvoraAudioProcessor::useModel (std::chrono::milliseconds wait, bool abandonStuckCall)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        auto slot = currentModelSlot();
        if (slot->tryLockFor (wait))
        {
            ModelUse use (slot);
            // A call given up on may have come back after all; its slot is no longer the processor's.
            if (! slot->abandoned.load())
                return use;
            continue;
        }
        if (! abandonStuckCall)
            return {};
        const auto keepModule = slot->candidateInUse.load();
        abandonModelSlot (slot, keepModule, keepModule ? "a model being loaded did not return within 2 s; the load is given up" : "a model call did not return within 2 s; the model is no longer used");
    }
    return {};
}

void HalvoraAudioProcessor::abandonModelSlot (const std::shared_ptr<ModelSlot>& slot, bool keepModule,
                                              const std::string& reason)
{
    {
        // Under the processor lock: a loading job's swap and a returning model
        // call test the flag under it, so neither acts on a slot given up on.
        const std::lock_guard<std::mutex> hold (slot->processorLock);
        if (slot->abandoned.exchange (true))
            return;
    }
    // The thread inside the call returns into this module's code, perhaps after the host unloaded it.
    pinModuleInMemory();

    auto fresh = std::make_shared<ModelSlot>();
    fresh->model->showLoadFailedAlert = slot->model->showLoadFailedAlert;
    if (keepModule)
        fresh->model->adoptModule (*slot->model);
    {
        const std::lock_guard<std::mutex> hold (modelSlotMutex);
        if (modelSlot == slot)
            modelSlot = fresh;
    }
    if (! keepModule)
    {
        setModelPlayable (false);
        inferenceJobAbandoned.store (true);
    }

    logger->logMessage (juce::String::fromUTF8 (reason.c_str()));
    reportModelProblem (reason);
}

void HalvoraAudioProcessor::restartAbandonedInferenceJob()
{
    if (inferenceJobAbandoned.load() && preparedSampleRate.load() > 0.0 && ! shuttingDown.load())
        startBackgroundProcess (preparedSampleRate.load(), preparedBlockSize.load());
}

bool HalvoraAudioProcessor::isShuttingDown() const { return shuttingDown.load(); }

void HalvoraAudioProcessor::reportModelProblem (const std::string& text)
{
    // The inference, loading and host threads all report here.
    const std::lock_guard<std::mutex> hold (reportMutex);
    // A broken model fails the same way on every block: one line, then a count.
    if (text == lastReport)
    {
        ++lastReportRepeats;
        if ((lastReportRepeats & (lastReportRepeats - 1)) == 0 && lastReportRepeats >= 1024)
            std::cerr << "(the last model report repeated " << lastReportRepeats << " times)\n";
        return;
    }
    if (lastReportRepeats > 0)
        std::cerr << "(the last model report repeated " << lastReportRepeats << " times)\n";
    lastReport = text;
    lastReportRepeats = 0;
    std::cerr << text << "\n"
              << "error running the model\n";
}

void HalvoraAudioProcessor::stopInferenceJob()
{
    if (backgroundProcessPool == nullptr)
        return;

    while (! backgroundProcessPool->removeAllJobs (true, 100))
    {
        auto slot = inferenceTicket != nullptr ? inferenceTicket->slot() : nullptr;
        if (slot == nullptr)
            continue; // between model calls: it ends at its next check

        // Inside a model call: wait it out, or give up on it (unless that happened already).
        if (! slot->abandoned.load() && slot->tryLockFor (modelCallWaitLimit))
        {
            slot->unlock();
            continue;
        }
        abandonModelSlot (slot, false, "the model did not return from forward_bt within 2 s; it is no longer used");

        // The pool's destructor would kill its thread inside the call: it is left to itself.
        (void) backgroundProcessPool.release();
        backgroundProcessPool = std::make_unique<juce::ThreadPool> (1);
        break;
    }
    inferenceTicket.reset();
}
uint64_t HalvoraAudioProcessor::getQueueGeneration() const { return queueGeneration.load(); }
double HalvoraAudioProcessor::getPreparedSampleRate() const { return preparedSampleRate.load(); }
int HalvoraAudioProcessor::getPreparedBlockSize() const { return preparedBlockSize.load(); }

//==============================================================================
// State and jobs

void HalvoraAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::ValueTree copy;
    {
        // The model-loading job changes and moves nodes on its own thread.
        const juce::ScopedLock sl (parameters.hiddenParameterLock);
        copy = parameters.copyState();
    }

    if (auto xml = copy.createXml())
        copyXmlToBinary (*xml, destData);
}

void HalvoraAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    try
    {
        juce::ValueTree current;
        {
            const juce::ScopedLock sl (parameters.hiddenParameterLock);
            current = parameters.state.createCopy();
        }

        auto restored = readStateBlob (data, sizeInBytes, current);
        if (! restored.isValid())
            return;

        const juce::ScopedLock sl (parameters.hiddenParameterLock);

        for (auto child : restored)
        {
            const auto id = child.getProperty ("id").toString();

            // The loading flag describes this instance, not the saved one.
            if (id == IS_MODEL_LOADING)
            {
                child.setProperty ("value", parameters.state.getChildWithProperty ("id", id).getProperty ("value", false), nullptr);
                continue;
            }

            // The framework reads a host value with its own text-to-number conversion, which
            // overflows on long exponents and passes NaN and infinity on to the audio path:
            // only a plain finite decimal reaches it, otherwise the current value stays.
            if (auto* parameter = parameters.getParameter (id))
            {
                if (! isFrameworkReadableDecimal (child.getProperty ("value").toString()))
                    child.setProperty ("value", juce::String (parameter->convertFrom0to1 (parameter->getValue())), nullptr);
            }
        }

        parameters.replaceState (restored);
    }
    catch (...)
    {
        // A blob must never take the host down; an error leaves the state as it was.
    }
}

void HalvoraAudioProcessor::parameterChanged (const juce::String&, float)
{
    parametersChanged.exchange (true);
}

void HalvoraAudioProcessor::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    const auto id = tree.getProperty ("id", "invalid").toString();
    if (property == HOST_SETSTATE_REQUEST || id == MODEL_PATH)
        startModelLoad();
}

void HalvoraAudioProcessor::valueTreeRedirected (juce::ValueTree&)
{
    startModelLoad();
}

juce::File HalvoraAudioProcessor::getModelsFolder()
{
    return juce::File (APP_DATA_FOLDER.getFullPathName() + "/models");
}

void HalvoraAudioProcessor::startModelLoad()
{
    const auto name = parameters.getModelPath().toString();
    if (const auto file = resolveInsideFolder (getModelsFolder(), name))
        startUpdateEngineJob (file->getFullPathName().toStdString());
    else
    {
        // Refused without a load; the user still learns why nothing changed.
        const auto text = "error loading the model\n" + name.toStdString() + "\noutside the models folder";
        logger->logMessage (juce::String::fromUTF8 (text.c_str()));
        if (auto& alert = getTorchModel()->showLoadFailedAlert)
            alert (text);
    }
}

void HalvoraAudioProcessor::startUpdateEngineJob (std::string modelFilePath)
{
    const juce::ScopedLock sl (jobLock);
    if (updateEnginePool == nullptr)
        return;

    // A running load does not look at the exit request; the new job queues behind it.
    updateEnginePool->removeAllJobs (true, 100);
    updateEnginePool->addJob (new UpdateEngineJob (this, std::move (modelFilePath)), true);
}

void HalvoraAudioProcessor::startBackgroundProcess (double sampleRate, int modelBlockSize)
{
    // Held through the new job's construction, which warms the model up: a
    // loading job reaching getParameterManager waits until it is done.
    const juce::ScopedLock sl (jobLock);
    if (backgroundProcessPool == nullptr || shuttingDown.load())
        return;

    stopInferenceJob();
    inferenceJobAbandoned.store (false);
    inferenceTicket = std::make_shared<ModelCallTicket>();
    auto* job = new BackgroundProcess (this, &inputQueues, &outputQueues, &parameterQueues, &queueLock, sampleRate,
                                       modelBlockSize);
    job->setTicket (inferenceTicket);
    backgroundProcessPool->addJob (job, true);
}

ParameterManager& HalvoraAudioProcessor::getParameterManager()
{
    // Entered and left at once, so the caller waits while a job is being
    // started. The model-loading job comes here before it raises
    // "is_model_loading", so its load does not begin during an inference
    // job's construction and warm-up, which prepareToPlay runs under jobLock.
    // It comes here holding no lock: a load is started from tree listeners,
    // inside hiddenParameterLock, so waiting here while holding that lock
    // could deadlock with the starter.
    {
        const juce::ScopedLock sl (jobLock);
    }
    return parameters;
}

void HalvoraAudioProcessor::setResetting (bool value)
{
    resetting.exchange (value);
    if (! value)
        inferenceWake.signal();
}
bool HalvoraAudioProcessor::isResetting() const { return resetting.load(); }
void HalvoraAudioProcessor::setModelBusy (bool value)
{
    if (value)
    {
        modelBusy.fetch_add (1);
        return;
    }

    // Never below 0, so an unmatched lowering cannot hide a later raise.
    auto holders = modelBusy.load();
    while (holders > 0 && ! modelBusy.compare_exchange_weak (holders, holders - 1)) {}
    // The inference job waits for the flag to fall.
    inferenceWake.signal();
}

bool HalvoraAudioProcessor::isModelBusy() const { return modelBusy.load() > 0; }
void HalvoraAudioProcessor::setFadedOut (bool value) { fadedOut.exchange (value); }
bool HalvoraAudioProcessor::isFadedOut() const { return fadedOut.load(); }
void HalvoraAudioProcessor::requestFadeIn() { fadeRequest.exchange (2); }
void HalvoraAudioProcessor::requestFadeOut() { fadeRequest.exchange (1); }
bool HalvoraAudioProcessor::isModelPlayable() const { return modelPlayable.load(); }
void HalvoraAudioProcessor::setModelPlayable (bool playable) { modelPlayable.exchange (playable); }

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new HalvoraAudioProcessor();
}
