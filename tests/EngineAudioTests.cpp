// The real-time audio path, the model-loading job and the whole chain end to end.
#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PluginProcessor.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"

using namespace testmodels;
using Access = HalvoraProcessorTestAccess;

namespace
{
juce::MidiBuffer noMidi;

void setParameter (HalvoraAudioProcessor& p, const juce::String& id, float value)
{
    auto* parameter = p.getParameterManager().getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

void stopInferenceJob (HalvoraAudioProcessor& p)
{
    Access::backgroundProcessPool (p).removeAllJobs (true, 5000);
}

// Stands in for the model: queues wet samples for the next block by hand.
void pushWet (HalvoraAudioProcessor& p, int n, float value)
{
    for (int s = 0; s < n; ++s)
        for (auto& q : Access::outputQueues (p))
            q->push (value);
}

juce::AudioBuffer<float> constantBuffer (int channels, int n, float value)
{
    juce::AudioBuffer<float> buffer (channels, n);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, n);
    return buffer;
}

bool isSilent (const juce::AudioBuffer<float>& buffer)
{
    return buffer.getMagnitude (0, buffer.getNumSamples()) == 0.0f;
}

void setMono (HalvoraAudioProcessor& p)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::mono());
    ASSERT_TRUE (p.setBusesLayout (layout));
}

// Records every change of "is_model_loading", on whatever thread it lands.
struct LoadingFlagRecorder : juce::ValueTree::Listener
{
    explicit LoadingFlagRecorder (HalvoraAudioProcessor& processor) : p (processor)
    {
        const juce::ScopedLock sl (p.getParameterManager().hiddenParameterLock);
        p.getParameterManager().state.addListener (this);
    }
    ~LoadingFlagRecorder() override
    {
        const juce::ScopedLock sl (p.getParameterManager().hiddenParameterLock);
        p.getParameterManager().state.removeListener (this);
    }
    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override
    {
        if (tree.getProperty ("id").toString() == IS_MODEL_LOADING && property.toString() == "value")
        {
            const std::lock_guard<std::mutex> lock (mutex);
            values.push_back ((bool) tree.getProperty ("value"));
        }
    }
    std::vector<bool> get()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return values;
    }
    HalvoraAudioProcessor& p;
    std::mutex mutex;
    std::vector<bool> values;
};

struct LogWatcher
{
    juce::File file { APP_DATA_FOLDER.getFullPathName() + "/halvora.log" };
    juce::int64 start = file.getSize();
    juce::String appended() const { return file.loadFileAsString().substring ((int) start); }
};

struct Loader
{
    Loader()
    {
        p.getTorchModel()->showLoadFailedAlert = [this] (const std::string&) { ++alerts; };
    }
    void load (const std::string& path)
    {
        p.startUpdateEngineJob (path);
        ASSERT_TRUE (Access::waitForLoads (p));
    }
    HalvoraAudioProcessor p;
    std::atomic<int> alerts { 0 };
};
} // namespace

//==============================================================================
TEST (AudioPath, SilentAndNothingQueuedUntilFadeIn)
{
    HalvoraAudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    for (int i = 0; i < 3; ++i)
    {
        auto buffer = constantBuffer (2, 256, 0.5f);
        p.processBlock (buffer, noMidi);
        EXPECT_TRUE (isSilent (buffer));
    }
    EXPECT_TRUE (Access::allQueuesEmpty (p));
    EXPECT_TRUE (p.isFadedOut());
}

TEST (AudioPath, ProcessedBlockQueuesEverythingAndWaitsAtMostNinetyPercent)
{
    HalvoraAudioProcessor p;
    p.prepareToPlay (48000.0, 512);
    stopInferenceJob (p);
    p.requestFadeIn();

    auto buffer = constantBuffer (2, 512, 0.5f);
    const auto start = std::chrono::steady_clock::now();
    p.processBlock (buffer, noMidi);
    const auto elapsed = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();

    EXPECT_GE (elapsed, 9.0);
    EXPECT_LT (elapsed, 30.0);
    EXPECT_TRUE (isSilent (buffer)) << "no model output: the whole block is silent";
    for (auto& q : Access::parameterQueues (p))
        EXPECT_EQ (q->size(), 512u);
    for (auto* queues : { &Access::inputQueues (p), &Access::dryQueues (p) })
        for (auto& q : *queues)
            EXPECT_EQ (q->size(), 512u);
}

TEST (AudioPath, OneShortOutputQueueSilencesTheBlockAndPopsNothing)
{
    HalvoraAudioProcessor p;
    p.requestFadeIn();
    for (int s = 0; s < 64; ++s)
        Access::outputQueues (p)[0]->push (0.25f);
    auto buffer = constantBuffer (2, 64, 0.5f);
    p.processBlock (buffer, noMidi);
    EXPECT_TRUE (isSilent (buffer));
    EXPECT_EQ (Access::outputQueues (p)[0]->size(), 64u);
    EXPECT_EQ (Access::dryQueues (p)[0]->size(), 64u);
}

TEST (AudioPath, SilenceRulesTable)
{
    struct Row { const char* name; int channels; int samples; bool fadedOutAfter; };
    const std::vector<Row> rows {
        { "3 channels: cleared, pending fade-in not applied", 3, 64, true },
        { "longer than a queue holds", 2, 131073, false },
        { "0 samples: sets faded out while the gain is 0", 2, 0, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        HalvoraAudioProcessor p;
        p.prepareToPlay (48000.0, 64);
        stopInferenceJob (p);
        p.requestFadeIn();
        auto buffer = constantBuffer (row.channels, row.samples, 0.5f);
        p.processBlock (buffer, noMidi);
        EXPECT_TRUE (row.samples == 0 || isSilent (buffer));
        EXPECT_TRUE (Access::allQueuesEmpty (p));
        EXPECT_EQ (p.isFadedOut(), row.fadedOutAfter);
    }
}

TEST (AudioPath, FadeOutEndsAfter9600SamplesAndFadeInActsAtOnce)
{
    HalvoraAudioProcessor p;
    p.prepareToPlay (48000.0, 480);
    stopInferenceJob (p);
    p.requestFadeIn();
    auto process = [&p]
    {
        pushWet (p, 480, 0.25f);
        auto buffer = constantBuffer (2, 480, 0.0f);
        p.processBlock (buffer, noMidi);
        return buffer;
    };
    for (int b = 0; b < 21; ++b)
        process();
    EXPECT_FLOAT_EQ (Access::fadeGain (p).getCurrentValue(), 1.0f);

    p.requestFadeOut();
    for (int b = 0; b < 19; ++b)
        process();
    EXPECT_FALSE (p.isFadedOut());
    process();
    EXPECT_TRUE (p.isFadedOut()) << "9600 samples of ramp end with the 20th block";
    EXPECT_TRUE (isSilent (process()));

    p.requestFadeIn();
    const auto first = process();
    EXPECT_FALSE (p.isFadedOut());
    EXPECT_FALSE (isSilent (first)) << "the block that sees the fade-in is already processed";
}

TEST (AudioPath, MonoFeedsBothChannelsAndAppliesOutputGainOnce)
{
    HalvoraAudioProcessor p;
    setMono (p);
    setParameter (p, OUTPUT_GAIN, 6.0f);
    setParameter (p, WET_GAIN, 0.0f);
    setParameter (p, DRY_GAIN, 1.0f);
    p.requestFadeIn();

    pushWet (p, 32, 0.0f);
    auto buffer = constantBuffer (1, 32, 0.5f);
    p.processBlock (buffer, noMidi);

    const auto expected = 0.5f * juce::Decibels::decibelsToGain (6.0f);
    for (int s = 0; s < 32; ++s)
        ASSERT_FLOAT_EQ (buffer.getSample (0, s), expected);
    float a = 0, b = 0;
    ASSERT_TRUE (Access::inputQueues (p)[0]->pop (a));
    ASSERT_TRUE (Access::inputQueues (p)[1]->pop (b));
    EXPECT_EQ (a, b);
}

TEST (AudioPath, BothFiltersFollowTheRateInMono)
{
    HalvoraAudioProcessor p;
    setMono (p);
    p.prepareToPlay (44100.0, 64);
    const auto expected = juce::IIRCoefficients::makeHighPass (44100.0, 10.0, 10.0);
    for (auto& filter : Access::highPassFilters (p))
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ (filter.getCoefficients().coefficients[k], expected.coefficients[k]);
}

TEST (AudioPath, ParameterChangeRampsFromTheNextBlock)
{
    HalvoraAudioProcessor p;
    p.prepareToPlay (48000.0, 2400);
    stopInferenceJob (p);
    p.requestFadeIn();

    auto process = [&p]
    {
        auto buffer = constantBuffer (2, 2400, 0.0f);
        p.processBlock (buffer, noMidi);
    };
    auto drainP1 = [&p]
    {
        std::vector<float> values;
        float v = 0;
        while (Access::parameterQueues (p)[0]->pop (v))
            values.push_back (v);
        return values;
    };

    process();      // takes the defaults: p1 ramps from 0 to 0.5
    drainP1();
    setParameter (p, P1, 1.0f);
    process();
    const auto ramp = drainP1();
    ASSERT_EQ (ramp.size(), 2400u);
    EXPECT_NEAR (ramp[1199], 0.75f, 1e-4f);
    EXPECT_FLOAT_EQ (ramp[2399], 1.0f);

    // Before any prepareToPlay, a new target takes effect at once.
    HalvoraAudioProcessor fresh;
    fresh.requestFadeIn();
    setParameter (fresh, P1, 0.2f);
    auto buffer = constantBuffer (2, 16, 0.0f);
    fresh.processBlock (buffer, noMidi);
    float v = 0;
    ASSERT_TRUE (Access::parameterQueues (fresh)[0]->pop (v));
    EXPECT_FLOAT_EQ (v, 0.2f);
}

TEST (AudioPath, NonFiniteModelSampleDoesNotPoisonTheFilter)
{
    HalvoraAudioProcessor p;
    p.requestFadeIn();
    for (auto& q : Access::outputQueues (p))
        q->push (std::numeric_limits<float>::quiet_NaN());
    pushWet (p, 63, 0.25f);
    auto buffer = constantBuffer (2, 64, 0.0f);
    p.processBlock (buffer, noMidi);
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < 64; ++s)
            ASSERT_TRUE (std::isfinite (buffer.getSample (c, s)));
}

TEST (AudioPath, SampleRateZeroOrNaNNeitherWaitsNorHangs)
{
    for (const auto rate : { 0.0, std::numeric_limits<double>::quiet_NaN() })
    {
        HalvoraAudioProcessor p;
        p.prepareToPlay (rate, 256);
        p.requestFadeIn();
        const auto start = std::chrono::steady_clock::now();
        auto buffer = constantBuffer (2, 256, 0.5f);
        p.processBlock (buffer, noMidi);
        EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (50));
    }
}

TEST (AudioPath, ResetEmptiesEveryQueueAndDelayLine)
{
    HalvoraAudioProcessor p;
    p.requestFadeIn();
    pushWet (p, 8, 0.1f);
    auto buffer = constantBuffer (2, 100, 0.5f);
    p.processBlock (buffer, noMidi);
    p.resetQueues();
    EXPECT_TRUE (Access::allQueuesEmpty (p));
    EXPECT_FALSE (p.isResetting());
    EXPECT_EQ (Access::dryDelayLine (p, 0).getWritePosition(), 0);
    EXPECT_EQ (Access::dryDelayLine (p, 0).process (0.0f, 50.0f), 0.0f);
}

//==============================================================================
TEST (LoadingJob, FolderOrMissingFileChangesNothing)
{
    Loader l;
    LoadingFlagRecorder flags (l.p);
    const LogWatcher log;
    l.load (modelsFolderPath());
    l.load (modelsFolderPath ("missing.pt"));
    EXPECT_TRUE (flags.get().empty());
    EXPECT_EQ (log.appended(), "");
    EXPECT_EQ (Access::fadeRequest (l.p).load(), 1);
}

TEST (LoadingJob, BadFileKeepsPreviousModelAndEndsEveryPath)
{
    Loader l;
    l.p.prepareToPlay (48000.0, 256);
    writeReportedDelayModel (modelsFolderPath ("good.pt"), 17);
    l.load (modelsFolderPath ("good.pt"));
    ASSERT_EQ (l.p.getLatencySamples(), 17);

    LoadingFlagRecorder flags (l.p);
    const LogWatcher log;
    writeNotAnArchive (modelsFolderPath ("bad.pt"));
    l.load (modelsFolderPath ("bad.pt"));

    EXPECT_EQ (flags.get(), (std::vector<bool> { true, false }));
    EXPECT_TRUE (log.appended().startsWith ("error loading the model\n"));
    EXPECT_EQ (l.alerts.load(), 1);
    EXPECT_EQ (l.p.getLatencySamples(), 17);
    EXPECT_EQ (l.p.getTorchModel()->calcMinDelaySamples(), 17);
    EXPECT_FALSE (l.p.isModelBusy());
    EXPECT_EQ (Access::fadeRequest (l.p).load(), 2);
}

TEST (LoadingJob, GoodFileLogsLoadAndWarmUpAndSetsLatency)
{
    Loader l;
    l.p.prepareToPlay (48000.0, 256);
    LoadingFlagRecorder flags (l.p);
    const LogWatcher log;
    writeGainModel (modelsFolderPath ("gain.pt"), 0.5f, 300);
    const auto start = std::chrono::steady_clock::now();
    l.load (modelsFolderPath ("gain.pt"));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ (log.appended(), "\r\n\r\n") << "empty load text, then empty rate text";
    EXPECT_EQ (flags.get(), (std::vector<bool> { true, false }));
    EXPECT_EQ (l.p.getLatencySamples(), 300);
    EXPECT_EQ (Access::dryDelaySamples (l.p).load(), 300);
    EXPECT_EQ (l.alerts.load(), 0);
    EXPECT_EQ (Access::fadeRequest (l.p).load(), 2);

    // Already faded out: no fade-out wait. The same work without any wait
    // (queue reset, load, warm-up) is timed here, so that a slow build or a
    // loaded machine does not pass for the 200 waits of 1 ms.
    HalvoraAudioProcessor reference;
    const auto referenceStart = std::chrono::steady_clock::now();
    reference.resetQueues();
    std::string errorText;
    ASSERT_TRUE (reference.getTorchModel()->load (modelsFolderPath ("gain.pt"), errorText));
    reference.warmUpModel (48000.0, 256, 0.5);
    const auto work = std::chrono::steady_clock::now() - referenceStart;
    EXPECT_LT (took, work + std::chrono::milliseconds (150));
}

TEST (LoadingJob, OfThreeRequestsDuringALongLoadOnlyTheLastLoadsAfterIt)
{
    Loader l;
    auto& probe = ModelProbe::get();
    probe.resetCounts();
    const int ids[] = { 500, 510, 520, 530 };
    for (int i = 0; i < 4; ++i)
        writeGainModel (modelsFolderPath ("m" + std::to_string (i) + ".pt"), 1.0f, i + 1, ids[i]);

    probe.closeGate (ids[0] + 2);   // the first load stops in its rate set-up
    l.p.startUpdateEngineJob (modelsFolderPath ("m0.pt"));
    ASSERT_TRUE (probe.waitUntilGated (10000));
    for (int i = 1; i < 4; ++i)
        l.p.startUpdateEngineJob (modelsFolderPath ("m" + std::to_string (i) + ".pt"));
    probe.openGate();
    ASSERT_TRUE (Access::waitForLoads (l.p));

    EXPECT_EQ (probe.calls (ids[1] + 2), 0);
    EXPECT_EQ (probe.calls (ids[2] + 2), 0);
    EXPECT_EQ (probe.calls (ids[3] + 2), 1);
    EXPECT_EQ (l.p.getLatencySamples(), 4);
}

//==============================================================================
namespace
{
// Linear ramp as the audio path uses it, written out independently.
struct Ramp
{
    float current = 0, target = 0, step = 0;
    int steps = 0, countdown = 0;
    void setTarget (float t)
    {
        if (t == target)
            return;
        target = t;
        if (steps <= 0) { current = t; countdown = 0; return; }
        countdown = steps;
        step = (target - current) / (float) countdown;
    }
    float next()
    {
        if (countdown <= 0)
            return target;
        --countdown;
        current = countdown > 0 ? current + step : target;
        return current;
    }
};

// 10 Hz high-pass with Q 10, transposed direct form II in single precision,
// with the framework filter's snapping of tiny values.
struct HighPass
{
    explicit HighPass (double rate)
    {
        const auto t = std::tan (juce::MathConstants<double>::pi * 10.0 / rate);
        const auto g = 1.0 / (1.0 + 0.1 * t + t * t);
        b0 = (float) g; b1 = (float) (-2.0 * g); b2 = (float) g;
        a1 = (float) (2.0 * g * (t * t - 1.0)); a2 = (float) (g * (1.0 - 0.1 * t + t * t));
    }
    float process (float in)
    {
        auto out = b0 * in + v1;
        if (! (out < -1.0e-8f || out > 1.0e-8f))
            out = 0.0f;     // the framework's filter snaps tiny outputs to zero
        v1 = b1 * in - a1 * out + v2;
        v2 = b2 * in - a2 * out;
        return out;
    }
    float b0, b1, b2, a1, a2, v1 = 0, v2 = 0;
};

struct EndToEndCase { int channels; int modelBlock; int hostBlock; };

void runEndToEnd (const EndToEndCase& c)
{
    constexpr double rate = 48000.0;
    constexpr float modelGain = 0.7f;
    constexpr int delay = 37;
    constexpr float wet = 0.8f, dry = 0.6f, inDb = 3.0f, outDb = -2.0f;
    const int blocks = 40000 / c.hostBlock;
    const int total = blocks * c.hostBlock;

    Loader l;
    auto& p = l.p;
    if (c.channels == 1)
        setMono (p);
    setParameter (p, WET_GAIN, wet);
    setParameter (p, DRY_GAIN, dry);
    setParameter (p, INPUT_GAIN, inDb);
    setParameter (p, OUTPUT_GAIN, outDb);
    p.setRateAndBufferSizeDetails (rate, c.hostBlock);
    p.prepareToPlay (rate, c.modelBlock);
    writeGainModel (modelsFolderPath ("e2e.pt"), modelGain, delay);
    l.load (modelsFolderPath ("e2e.pt"));
    ASSERT_EQ (p.getLatencySamples(), delay);

    std::vector<std::vector<float>> input ((size_t) 2, std::vector<float> ((size_t) total));
    for (int t = 0; t < total; ++t)
    {
        input[0][(size_t) t] = 0.5f * std::sin (0.0576f * (float) t) + 0.1f * std::sin (0.0013f * (float) t);
        input[1][(size_t) t] = c.channels == 1 ? input[0][(size_t) t] : 0.3f * std::cos (0.031f * (float) t);
    }

    std::vector<std::vector<float>> output ((size_t) c.channels, std::vector<float> ((size_t) total));
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> buffer (c.channels, c.hostBlock);
        for (int ch = 0; ch < c.channels; ++ch)
            std::copy_n (input[(size_t) ch].begin() + b * c.hostBlock, c.hostBlock, buffer.getWritePointer (ch));
        p.processBlock (buffer, noMidi);
        for (int ch = 0; ch < c.channels; ++ch)
            std::copy_n (buffer.getReadPointer (ch), c.hostBlock, output[(size_t) ch].begin() + b * c.hostBlock);
    }

    // Reference: dry gain and input gain at input time, wet gain, fade and
    // output gain at mix time; both paths delayed by the model's delay; with
    // host blocks half the model block, the first block is silent and
    // everything plays one host block later.
    const int lag = c.hostBlock < c.modelBlock ? c.hostBlock : 0;
    // The values as the parameters hold them (snapped to their 0.01 steps).
    auto raw = [&p] (const juce::String& id) { return p.getParameterManager().getRawParameterValue (id)->load(); };
    Ramp dryRamp, inRamp, wetRamp, outRamp, fade;
    for (auto* r : { &dryRamp, &inRamp, &wetRamp, &outRamp })
        r->steps = 2400;
    fade.steps = 9600;
    dryRamp.setTarget (raw (DRY_GAIN));
    inRamp.setTarget (juce::Decibels::decibelsToGain (raw (INPUT_GAIN)));
    wetRamp.setTarget (raw (WET_GAIN));
    outRamp.setTarget (juce::Decibels::decibelsToGain (raw (OUTPUT_GAIN)));
    fade.setTarget (1.0f);

    std::vector<std::vector<float>> drySignal (2, std::vector<float> ((size_t) total)), modelOut = drySignal;
    std::vector<float> dryGains ((size_t) total), inGains ((size_t) total);
    for (int t = 0; t < total; ++t)
    {
        dryGains[(size_t) t] = dryRamp.next();
        inGains[(size_t) t] = inRamp.next();
    }
    for (int ch = 0; ch < 2; ++ch)
        for (int t = delay; t < total; ++t)
        {
            const auto s = (size_t) (t - delay);
            drySignal[(size_t) ch][(size_t) t] = dryGains[s] * input[(size_t) ch][s];
            modelOut[(size_t) ch][(size_t) t] = (inGains[s] * input[(size_t) ch][s]) * modelGain;
        }

    HighPass filters[2] { HighPass (rate), HighPass (rate) };
    double worst = 0;
    for (int t = 0; t < total; ++t)
    {
        const auto w = wetRamp.next(), f = fade.next(), o = outRamp.next();
        float expected[2] = { 0, 0 };
        if (t >= lag)
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto j = (size_t) (t - lag);
                const auto y = filters[ch].process ((w * modelOut[(size_t) ch][j]) * f);
                expected[ch] = o * (drySignal[(size_t) ch][j] + y);
            }
        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto want = c.channels == 1 ? expected[1] : expected[ch];
            worst = std::max (worst, (double) std::abs (output[(size_t) ch][(size_t) t] - want));
            ASSERT_NEAR (output[(size_t) ch][(size_t) t], want, 1e-5) << "channel " << ch << " sample " << t;
        }
    }
    EXPECT_LT (worst, 1e-5);
}
} // namespace

TEST (EndToEnd, GainModelOfKnownDelayMatchesReference)
{
    const std::vector<EndToEndCase> cases { { 2, 2048, 2048 }, { 2, 4096, 2048 }, { 1, 2048, 2048 }, { 1, 4096, 2048 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels, model block " << c.modelBlock << ", host block " << c.hostBlock);
        runEndToEnd (c);
    }
}
