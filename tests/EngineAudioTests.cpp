// The real-time audio path, the model-loading job and the whole chain end to end.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PluginProcessor.h"
#include "fixtures/MixReference.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"

using namespace halvora::test;
using Access = HalvoraProcessorTestAccess;

namespace
{
// One empty MIDI buffer is shared by the tests because processBlock takes it by non-const
// reference, so a temporary can't be passed.
juce::MidiBuffer noMidi;

// Takes the value in the parameter's own units (dB for INPUT_GAIN, for instance) and normalises
// it, since setValueNotifyingHost expects 0 to 1. The parameter may snap the value to its step, so
// exact comparisons must read it back, as runEndToEnd does. The id has to name an existing
// parameter: the pointer is used unchecked.
void setParameter (HalvoraAudioProcessor& p, const juce::String& id, float value)
{
    auto* parameter = p.getParameterManager().getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

// Interrupts the pool's jobs and waits up to 5 s for them to end. From then on no job takes from
// the input queues or adds to the output queues, so a test controls exactly what processBlock
// finds there. Call it after prepareToPlay and before filling any queue by hand.
void stopInferenceJob (HalvoraAudioProcessor& p)
{
    Access::backgroundProcessPool (p).removeAllJobs (true, 5000);
}

// Stands in for the model: queues wet samples for the next block by hand.
void pushWet (HalvoraAudioProcessor& p, int n, float value)
{
    // Each output queue gets the same n samples whatever the processor's channel count, so the
    // queues stay level. A block is silenced as a whole if one of them is short.
    for (int s = 0; s < n; ++s)
        for (auto& q : Access::outputQueues (p))
            q->push (value);
}

juce::AudioBuffer<float> constantBuffer (int channels, int n, float value)
{
    // The AudioBuffer constructor leaves its samples uninitialised, so every channel is filled,
    // also when the value is 0.
    juce::AudioBuffer<float> buffer (channels, n);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, n);
    return buffer;
}

bool isSilent (const juce::AudioBuffer<float>& buffer)
{
    // The comparison with zero is exact: a fade's residue or a filter tail, however faint, counts
    // as sound.
    return buffer.getMagnitude (0, buffer.getNumSamples()) == 0.0f;
}

// Must run before prepareToPlay or any block, so that these see the mono layout. A failed ASSERT
// leaves this helper but not the calling test.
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
    // Listens from construction on, so changes made by earlier loads are not recorded. The
    // listener is added and removed under hiddenParameterLock, to keep the listener list from
    // changing while another thread works on the state with that lock held.
    explicit LoadingFlagRecorder (HalvoraAudioProcessor& processor) : p (processor)
    {
        const juce::ScopedLock sl (p.getParameterManager().hiddenParameterLock);
        p.getParameterManager().state.addListener (this);
    }
    // Uses the processor to unregister, so the recorder has to die first. Declaring it after the
    // Loader in a test ensures that, as locals are destroyed in reverse order.
    ~LoadingFlagRecorder() override
    {
        const juce::ScopedLock sl (p.getParameterManager().hiddenParameterLock);
        p.getParameterManager().state.removeListener (this);
    }
    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override
    {
        // A listener on the root state also hears changes in its child trees, one per parameter,
        // each with an "id" and a "value" property. Both are checked so that other parameters
        // don't enter the record.
        if (tree.getProperty ("id").toString() == IS_MODEL_LOADING && property.toString() == "value")
        {
            const std::lock_guard<std::mutex> lock (mutex);
            values.push_back ((bool) tree.getProperty ("value"));
        }
    }
    // Returns a copy made under the mutex, so a test can compare it while another thread may still
    // be appending.
    std::vector<bool> get()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return values;
    }
    HalvoraAudioProcessor& p;
    std::mutex mutex;
    std::vector<bool> values;
};

// Notes the size of the log at construction and later returns what was written beyond it, so
// entries from earlier tests don't count. A log that doesn't exist yet has size 0. The order of
// the members matters: start is initialised from file.
struct LogWatcher
{
    juce::File file { APP_DATA_FOLDER.getFullPathName() + "/halvora.log" };
    juce::int64 start = file.getSize();
    juce::String appended() const { return file.loadFileAsString().substring ((int) start); }
};

// A processor whose load-failure alert is replaced by a counter, so tests can check how often the
// user would have been told. The callback captures this, so a Loader must stay where it was built;
// the counter is atomic because loading runs as a job.
struct Loader
{
    Loader()
    {
        p.getTorchModel()->showLoadFailedAlert = [this] (const std::string&) { ++alerts; };
    }
    // Starting the job returns at once, so this waits for the loads to finish before the test
    // looks at their results. On a timeout the ASSERT leaves this function and the caller carries
    // on.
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
    // Without a fade-in request the 0.5 input must not reach the output, and the blocks must
    // neither add to nor take from the queues. The 256 samples of silence from prepareToPlay are
    // therefore still there after three blocks of 256.
    HalvoraAudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    for (int i = 0; i < 3; ++i)
    {
        auto buffer = constantBuffer (2, 256, 0.5f);
        p.processBlock (buffer, noMidi);
        EXPECT_TRUE (isSilent (buffer));
    }
    EXPECT_TRUE (Access::onlyBufferingQueued (p));
    EXPECT_EQ (Access::outputQueues (p)[0]->size(), 256u) << "one prepared block of silence";
    EXPECT_TRUE (p.isFadedOut());
}

TEST (AudioPath, FirstBlockFindsItsOutputAndAMissingBlockWaitsAtMostNinetyPercent)
{
    HalvoraAudioProcessor p;
    p.prepareToPlay (48000.0, 512);
    // With the job stopped no output arrives beyond the 512 samples of silence queued by
    // prepareToPlay: the first block uses them up and the second runs into the time limit.
    stopInferenceJob (p);
    p.setModelPlayable (true);
    p.requestFadeIn();

    auto timedBlock = [&p] (juce::AudioBuffer<float>& buffer) {
        const auto start = std::chrono::steady_clock::now();
        p.processBlock (buffer, noMidi);
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    };

    // The block of silence queued at the reset plays at once, dry included.
    auto first = constantBuffer (2, 512, 0.5f);
    EXPECT_LT (timedBlock (first), 5.0);
    // The wet part of this block is the queued silence, so a non-zero result can come from the dry
    // path alone.
    EXPECT_FALSE (isSilent (first));

    auto second = constantBuffer (2, 512, 0.5f);
    const auto elapsed = timedBlock (second);
    // 512 samples at 48 kHz last 10.67 ms, and 90 % of that is 9.6 ms. The lower bound leaves room
    // for clock jitter, the upper one for a late wake-up on a busy machine.
    EXPECT_GE (elapsed, 9.0);
    EXPECT_LT (elapsed, 30.0);
    EXPECT_TRUE (isSilent (second)) << "no model output: the whole block is silent";
    // Two blocks of 512 make 1024: the silenced block still hands its input and parameters to the
    // model, so the model sees an unbroken stream and its late output can be matched to its block.
    for (auto& q : Access::parameterQueues (p))
        EXPECT_EQ (q->size(), 1024u);
    for (auto& q : Access::inputQueues (p))
        EXPECT_EQ (q->size(), 1024u);
    for (auto& q : Access::dryQueues (p))
        EXPECT_EQ (q->size(), 0u) << "a silent block's dry samples go with it";
}

TEST (AudioPath, OneShortOutputQueueSilencesTheBlockAndItsLateOutputIsDropped)
{
    // prepareToPlay is not called, so the output queues start empty and gains take their target at
    // once. Channel 0 alone then gets its 64 samples.
    HalvoraAudioProcessor p;
    p.setModelPlayable (true);
    p.requestFadeIn();
    for (int s = 0; s < 64; ++s)
        Access::outputQueues (p)[0]->push (0.25f);
    auto buffer = constantBuffer (2, 64, 0.5f);
    p.processBlock (buffer, noMidi);
    EXPECT_TRUE (isSilent (buffer));
    EXPECT_EQ (Access::outputQueues (p)[0]->size(), 64u) << "neither wet queue is popped";
    EXPECT_EQ (Access::dryQueues (p)[0]->size(), 0u);

    // The missing samples arrive late, followed by the next block's: the late
    // ones belong to the silent block and are dropped, both channels alike.
    for (int s = 0; s < 64; ++s)
        Access::outputQueues (p)[1]->push (0.25f);
    // Each queue now holds 128 samples, 64 late ones of 0.25 and the next block's impulse. If the
    // late ones were played, the first output sample would be at most about 0.25. Dropped, it is
    // the impulse of 1.0, which the high-pass lets through almost whole.
    for (auto& q : Access::outputQueues (p))
        for (int s = 0; s < 64; ++s)
            q->push (s == 0 ? 1.0f : 0.0f);
    // Together with the zero input this leaves the wet path as the sole source of the sample
    // checked below.
    setParameter (p, DRY_GAIN, 0.0f);
    auto next = constantBuffer (2, 64, 0.0f);
    p.processBlock (next, noMidi);
    EXPECT_GT (std::abs (next.getSample (0, 0)), 0.5f) << "the next block starts with its own first sample";
    EXPECT_EQ (next.getSample (0, 0), next.getSample (1, 0));
    for (auto& q : Access::outputQueues (p))
        EXPECT_EQ (q->size(), 0u);
}

TEST (AudioPath, SilenceRulesTable)
{
    // fadedOutAfter is the expected isFadedOut() after one block with a fade-in pending. False
    // means that the block took the request even though its output was silent.
    struct Row
    {
        const char* name;
        int channels;
        int samples;
        bool playable;
        bool fadedOutAfter;
    };
    const std::vector<Row> rows {
        { "3 channels: cleared, pending fade-in not applied", 3, 64, true, true },
        { "longer than a queue holds", 2, 131073, true, false },
        { "0 samples: sets faded out while the gain is 0", 2, 0, true, true },
        { "no playable model", 2, 64, false, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        HalvoraAudioProcessor p;
        p.prepareToPlay (48000.0, 64);
        // Stopped so that a job emptying the queues can't hide samples the block wrongly put
        // there.
        stopInferenceJob (p);
        p.setModelPlayable (row.playable);
        p.requestFadeIn();
        const auto start = std::chrono::steady_clock::now();
        auto buffer = constantBuffer (row.channels, row.samples, 0.5f);
        p.processBlock (buffer, noMidi);
        // The long row shows why this matters: 131073 samples at 48 kHz last 2.73 s, so waiting 90
        // % of the block would take about 2.5 s. The 20 ms bound leaves that far behind.
        EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (20)) << "no wait";
        EXPECT_TRUE (row.samples == 0 || isSilent (buffer));
        EXPECT_TRUE (Access::onlyBufferingQueued (p));
        EXPECT_EQ (p.isFadedOut(), row.fadedOutAfter);
    }
}

TEST (AudioPath, FadeOutEndsAfter9600SamplesAndFadeInActsAtOnce)
{
    HalvoraAudioProcessor p;
    p.prepareToPlay (48000.0, 480);
    stopInferenceJob (p);
    p.setModelPlayable (true);
    p.requestFadeIn();
    auto process = [&p] {
        // Pushing as much as the block takes keeps the output queue one prepared block ahead, so
        // no block is silenced for want of output and any silence comes from the fade.
        pushWet (p, 480, 0.25f);
        auto buffer = constantBuffer (2, 480, 0.0f);
        p.processBlock (buffer, noMidi);
        return buffer;
    };
    // The fade-in also takes 9600 samples. 21 blocks of 480 are 10080, so the gain has settled at
    // 1 before the fade-out starts.
    for (int b = 0; b < 21; ++b)
        process();
    EXPECT_FLOAT_EQ (Access::fadeGain (p).getCurrentValue(), 1.0f);

    p.requestFadeOut();
    // 19 blocks are 9120 samples, 480 short of the ramp's end.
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
    p.setModelPlayable (true);
    p.requestFadeIn();

    // The wet samples are zero but must be there, in both queues: without them the whole block
    // would be silenced, dry signal included.
    pushWet (p, 32, 0.0f);
    auto buffer = constantBuffer (1, 32, 0.5f);
    p.processBlock (buffer, noMidi);

    // 6 dB is a factor of about 1.995, so 0.5 becomes about 0.998. Applying the gain once per
    // internal channel would give about 1.99. As nothing was prepared, no ramp is running and all
    // 32 samples are equal.
    const auto expected = 0.5f * juce::Decibels::decibelsToGain (6.0f);
    for (int s = 0; s < 32; ++s)
        ASSERT_FLOAT_EQ (buffer.getSample (0, s), expected);
    float a = 0, b = 0;
    ASSERT_TRUE (Access::inputQueues (p)[0]->pop (a));
    ASSERT_TRUE (Access::inputQueues (p)[1]->pop (b));
    EXPECT_EQ (a, b);
}

// The model's output passes a 10 Hz high-pass of Q 10 at the rate the host
// prepared, in mono and stereo: the levels at 5 Hz, 10 Hz and 1 kHz of a mix of
// sines the model returns, measured at the output, against the same mix through
// the reference filter (in single precision too, which at high rates damps the
// resonance a little).
TEST (AudioPath, ModelOutputIsHighPassedAtThePreparedRate)
{
    struct Case
    {
        const char* name;
        bool mono;
        double rate;
    };
    const Case cases[] = { { "mono, 44.1 kHz", true, 44100.0 }, { "stereo, 96 kHz", false, 96000.0 } };
    const double frequencies[] = { 5.0, 10.0, 1000.0 };
    constexpr int block = 512;
    const auto twoPi = juce::MathConstants<double>::twoPi;

    // The level of one frequency in the last samples of a signal: a window of
    // whole periods of every frequency above.
    auto levelAt = [twoPi] (const std::vector<float>& signal, int from, double frequency, double rate) {
        // Correlates the signal with a cosine and a sine, so the phase doesn't matter, and scales
        // the result to the amplitude: a sine of 0.05 reads 0.05. The 0.4 s window holds 2, 4 and
        // 400 periods of the three frequencies, which keeps them from leaking into one another.
        double re = 0.0, im = 0.0;
        for (size_t i = (size_t) from; i < signal.size(); ++i)
        {
            re += signal[i] * std::cos (twoPi * frequency * (double) i / rate);
            im += signal[i] * std::sin (twoPi * frequency * (double) i / rate);
        }
        return 2.0 * std::sqrt (re * re + im * im) / (double) (signal.size() - (size_t) from);
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HalvoraAudioProcessor p;
        if (c.mono)
            setMono (p);
        p.prepareToPlay (c.rate, block);
        stopInferenceJob (p);
        setParameter (p, WET_GAIN, 1.0f);
        setParameter (p, DRY_GAIN, 0.0f);
        p.setModelPlayable (true);
        p.requestFadeIn();

        // The filter rings for a few tenths of a second (a time constant of
        // 0.3 s); 2 s of that is gone from the last 0.4 s measured.
        const auto channels = c.mono ? 1 : 2;
        const auto measured = (int) (0.4 * c.rate);
        // Rounds up to whole blocks. At 44.1 kHz, 88200 + 17640 samples become 207 blocks of 512,
        // or 105984 samples.
        const auto total = ((int) (2.0 * c.rate) + measured + block) / block * block;
        HighPass reference (c.rate);
        std::vector<float> expected, played;
        std::vector<std::vector<float>> output ((size_t) channels);
        for (int start = 0; start < total; start += block)
        {
            for (int i = 0; i < block; ++i)
            {
                double x = 0.0;
                // The phase comes from the running position start + i, so the sines continue
                // across block borders without clicks.
                for (const auto f : frequencies)
                    x += 0.05 * std::sin (twoPi * f * (start + i) / c.rate);
                for (auto& q : Access::outputQueues (p))
                    ASSERT_TRUE (q->push ((float) x));
                expected.push_back (reference.process ((float) x));
            }
            auto buffer = constantBuffer (channels, block, 0.0f);
            p.processBlock (buffer, noMidi);
            // The inference job is stopped, so nothing else empties these queues. The 96 kHz case
            // runs for more than 230400 samples, beyond what a queue holds.
            for (auto* queues : { &Access::inputQueues (p), &Access::parameterQueues (p) })
                for (auto& q : *queues)
                    q->reset();
            for (int ch = 0; ch < channels; ++ch)
                output[(size_t) ch].insert (output[(size_t) ch].end(), buffer.getReadPointer (ch), buffer.getReadPointer (ch) + block);
        }

        // The output comes one prepared block late.
        expected.resize (expected.size() - block);
        for (auto& channel : output)
            channel.erase (channel.begin(), channel.begin() + block);

        const auto from = (int) expected.size() - measured;
        for (const auto f : frequencies)
        {
            const auto want = levelAt (expected, from, f, c.rate);
            // Within 10 %: rounding differs between the two filters below the
            // cutoff at high rates, while a filter tuned for another rate is off
            // by a quarter and more at 5 and 10 Hz.
            for (int ch = 0; ch < channels; ++ch)
                EXPECT_NEAR (levelAt (output[(size_t) ch], from, f, c.rate), want, 0.1 * want)
                    << f << " Hz, channel " << ch;
        }
    }
}

TEST (AudioPath, ParameterChangeRampsFromTheNextBlock)
{
    HalvoraAudioProcessor p;
    p.prepareToPlay (48000.0, 2400);
    stopInferenceJob (p);
    p.setModelPlayable (true);
    p.requestFadeIn();

    auto process = [&p] {
        // No wet samples are pushed, so the second call waits and ends in silence. The parameter
        // values are queued all the same, and they are what this test reads.
        auto buffer = constantBuffer (2, 2400, 0.0f);
        p.processBlock (buffer, noMidi);
    };
    auto drainP1 = [&p] {
        std::vector<float> values;
        float v = 0;
        while (Access::parameterQueues (p)[0]->pop (v))
            values.push_back (v);
        return values;
    };

    process(); // takes the defaults: p1 ramps from 0 to 0.5
    // Emptied so that the next drain returns the 2400 values of the following block and nothing
    // older.
    drainP1();
    setParameter (p, P1, 1.0f);
    process();
    const auto ramp = drainP1();
    ASSERT_EQ (ramp.size(), 2400u);
    // The ramp runs over 2400 samples from 0.5 to 1. Index 1199 is its 1200th step, halfway: 0.5 +
    // 0.5 * 1200 / 2400 = 0.75.
    EXPECT_NEAR (ramp[1199], 0.75f, 1e-4f);
    EXPECT_FLOAT_EQ (ramp[2399], 1.0f);

    // Before any prepareToPlay, a new target takes effect at once.
    HalvoraAudioProcessor fresh;
    fresh.setModelPlayable (true);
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
    p.setModelPlayable (true);
    p.requestFadeIn();
    // The NaN comes first in the block and 63 good samples follow, 64 in all, so the block is
    // played. A recursive filter that took the NaN into its state would return NaN for every later
    // sample.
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
    // The time limit for missing output follows from the block's duration, samples divided by
    // rate, which is infinite or NaN for these rates. Neither may turn into an endless wait.
    for (const auto rate : { 0.0, std::numeric_limits<double>::quiet_NaN() })
    {
        HalvoraAudioProcessor p;
        p.prepareToPlay (rate, 256);
        stopInferenceJob (p);
        p.setModelPlayable (true);
        p.requestFadeIn();
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < 2; ++b) // the second finds no output
        {
            auto buffer = constantBuffer (2, 256, 0.5f);
            p.processBlock (buffer, noMidi);
        }
        EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (50));
    }
}

TEST (AudioPath, ResetEmptiesEveryQueueAndDelayLineButForOneBlockOfSilence)
{
    // 0 stands for a processor that was never prepared, whose reset must leave the output queues
    // completely empty.
    for (const auto prepared : { 0, 128 })
    {
        SCOPED_TRACE (prepared);
        HalvoraAudioProcessor p;
        if (prepared > 0)
        {
            p.prepareToPlay (48000.0, prepared);
            stopInferenceJob (p);
        }
        p.setModelPlayable (true);
        p.requestFadeIn();
        // Makes sure there is something to clear. Prepared, 128 + 8 samples less the block's 100
        // leave 36 of output; unprepared, 8 are too few for the block and it is silenced.
        pushWet (p, 8, 0.1f);
        auto buffer = constantBuffer (2, 100, 0.5f);
        p.processBlock (buffer, noMidi);
        p.resetQueues();
        EXPECT_TRUE (Access::onlyBufferingQueued (p));
        for (auto& q : Access::outputQueues (p))
        {
            EXPECT_EQ (q->size(), (uint64_t) prepared);
            float v = 1.0f;
            while (q->pop (v))
                ASSERT_EQ (v, 0.0f);
        }
        EXPECT_FALSE (p.isResetting());
        // The dry line is emptied: it answers as a fresh line does.
        {
            // auto makes a copy, so these 200 samples don't enter the processor's own line, which
            // is checked after this scope. 200 exceeds the delay of 150.5, so the comparison
            // covers both the old contents of the line and the newly written samples.
            auto dry = Access::dryDelayLine (p, 0);
            FractionalDelayLine fresh;
            for (int s = 0; s < 200; ++s)
                ASSERT_EQ (dry.process (s + 1.0f, 150.5f), fresh.process (s + 1.0f, 150.5f)) << s;
        }
        EXPECT_EQ (Access::dryDelayLine (p, 0).process (0.0f, 50.0f), 0.0f);
    }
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
    // A load that really starts leaves the request at 2, as the next two tests show. Still finding
    // 1 here means that neither path asked for a fade.
    EXPECT_EQ (Access::fadeRequest (l.p).load(), 1);
}

TEST (LoadingJob, BadFileKeepsPreviousModelAndEndsEveryPath)
{
    Loader l;
    l.p.prepareToPlay (48000.0, 256);
    // The model reports a delay of 17 samples, so the latency becomes 17 + 256 = 273. This odd
    // value later shows that the good model survived.
    writeReportedDelayModel (modelsFolderPath ("good.pt"), 17);
    l.load (modelsFolderPath ("good.pt"));
    ASSERT_EQ (l.p.getLatencySamples(), 17 + 256);

    // Created after the good load, so the flags and the log hold the bad load's traces alone.
    LoadingFlagRecorder flags (l.p);
    const LogWatcher log;
    writeNotAnArchive (modelsFolderPath ("bad.pt"));
    l.load (modelsFolderPath ("bad.pt"));

    // The flag has to fall again after a failure too, or the processor would appear to be loading
    // for ever.
    EXPECT_EQ (flags.get(), (std::vector<bool> { true, false }));
    EXPECT_TRUE (log.appended().startsWith ("error loading the model\n"));
    EXPECT_EQ (l.alerts.load(), 1);
    EXPECT_EQ (l.p.getLatencySamples(), 17 + 256);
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

    EXPECT_EQ (log.appended().trim(), "") << "a good load leaves the user nothing to read";
    EXPECT_EQ (flags.get(), (std::vector<bool> { true, false }));
    EXPECT_EQ (l.p.getLatencySamples(), 300 + 256) << "the model's delay and one prepared block";
    EXPECT_EQ (Access::dryDelaySamples (l.p).load(), 300 + 256);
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
    // Waiting for a fade-out would add at least 200 ms, so a margin of 150 ms tells the two apart
    // however slow the machine is.
    EXPECT_LT (took, work + std::chrono::milliseconds (150));
}

TEST (LoadingJob, OfThreeRequestsDuringALongLoadOnlyTheLastLoadsAfterIt)
{
    Loader l;
    auto& probe = ModelProbe::get();
    // The probe is one object shared by all tests, so counts from earlier ones are cleared first.
    probe.resetCounts();
    // Each model reports its calls under numbers starting at its id, with id + 2 for the rate
    // set-up. Steps of 10 keep the ranges apart.
    const int ids[] = { 500, 510, 520, 530 };
    // Model i gets a delay of i + 1 samples, so the final latency tells which one is loaded.
    // Nothing is prepared here, so no block is added and m3 gives 4.
    for (int i = 0; i < 4; ++i)
        writeGainModel (modelsFolderPath ("m" + std::to_string (i) + ".pt"), 1.0f, i + 1, ids[i]);

    probe.closeGate (ids[0] + 2); // the first load stops in its rate set-up
    l.p.startUpdateEngineJob (modelsFolderPath ("m0.pt"));
    // The first load must be under way before the others are requested; otherwise they could
    // replace it while it was still waiting its turn.
    ASSERT_TRUE (probe.waitUntilGated (10000));
    for (int i = 1; i < 4; ++i)
        l.p.startUpdateEngineJob (modelsFolderPath ("m" + std::to_string (i) + ".pt"));
    // The gate must open before the wait below, as the first load is held at it and the later
    // request can't start until that load ends.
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
// Host blocks cycle through pattern (each at most the model block).
struct EndToEndCase
{
    int channels;
    int modelBlock;
    std::vector<int> pattern;
    bool offline;
};

// Plays about 40000 samples through the real job and model, then computes the same signal with
// simple per-sample ramps, delays and filters and compares sample by sample. Its ASSERTs end the
// current case, while the loop in the test goes on to the next.
void runEndToEnd (const EndToEndCase& c)
{
    constexpr double rate = 48000.0;
    constexpr float modelGain = 0.7f;
    constexpr int delay = 37;
    constexpr float wet = 0.8f, dry = 0.6f, inDb = 3.0f, outDb = -2.0f;
    std::vector<int> hostBlocks;
    int total = 0;
    // Repeats the pattern until 40000 samples are reached, so the total is a sum of whole host
    // blocks and may exceed that. Blocks of 0 samples are allowed as long as the pattern also
    // holds larger ones.
    for (size_t b = 0; total < 40000; ++b)
    {
        hostBlocks.push_back (c.pattern[b % c.pattern.size()]);
        total += hostBlocks.back();
    }
    const auto largest = *std::max_element (c.pattern.begin(), c.pattern.end());

    Loader l;
    auto& p = l.p;
    if (c.channels == 1)
        setMono (p);
    setParameter (p, WET_GAIN, wet);
    setParameter (p, DRY_GAIN, dry);
    setParameter (p, INPUT_GAIN, inDb);
    setParameter (p, OUTPUT_GAIN, outDb);
    // The host's largest block and the model block are set separately: here the size the host
    // announces, in prepareToPlay the block the model works in and the latency is counted in.
    p.setRateAndBufferSizeDetails (rate, largest);
    p.setNonRealtime (c.offline);
    p.prepareToPlay (rate, c.modelBlock);
    writeGainModel (modelsFolderPath ("e2e.pt"), modelGain, delay);
    l.load (modelsFolderPath ("e2e.pt"));
    ASSERT_EQ (p.getLatencySamples(), delay + c.modelBlock);

    std::vector<std::vector<float>> input ((size_t) 2, std::vector<float> ((size_t) total));
    for (int t = 0; t < total; ++t)
    {
        // At 48 kHz the first sine is about 440 Hz and the second about 10 Hz, right at the
        // high-pass cutoff, where an error in the filter shows most.
        input[0][(size_t) t] = 0.5f * std::sin (0.0576f * (float) t) + 0.1f * std::sin (0.0013f * (float) t);
        input[1][(size_t) t] = c.channels == 1 ? input[0][(size_t) t] : 0.3f * std::cos (0.031f * (float) t);
    }

    std::vector<std::vector<float>> output ((size_t) c.channels, std::vector<float> ((size_t) total));
    // start moves on by the block just played, and b is incremented in the same expression.
    // Splitting them in the wrong order would shift every later block.
    for (int b = 0, start = 0; b < (int) hostBlocks.size(); start += hostBlocks[(size_t) b++])
    {
        const auto n = hostBlocks[(size_t) b];
        juce::AudioBuffer<float> buffer (c.channels, n);
        for (int ch = 0; ch < c.channels; ++ch)
            std::copy_n (input[(size_t) ch].begin() + start, n, buffer.getWritePointer (ch));
        p.processBlock (buffer, noMidi);
        for (int ch = 0; ch < c.channels; ++ch)
            std::copy_n (buffer.getReadPointer (ch), n, output[(size_t) ch].begin() + start);
    }

    // Reference: dry gain and input gain at input time, wet gain, fade and
    // output gain at mix time; both paths delayed by the model's delay, and
    // everything one model block later, whatever the host's block sizes.
    const int lag = c.modelBlock;
    // The values as the parameters hold them (snapped to their 0.01 steps).
    auto raw = [&p] (const juce::String& id) { return p.getParameterManager().getRawParameterValue (id)->load(); };
    using halvora::test::Ramp;
    Ramp dryRamp, inRamp, wetRamp, outRamp, fade;
    for (auto* r : { &dryRamp, &inRamp, &wetRamp, &outRamp })
        r->steps = 2400;
    fade.steps = 9600;
    dryRamp.setTarget (raw (DRY_GAIN));
    inRamp.setTarget (juce::Decibels::decibelsToGain (raw (INPUT_GAIN)));
    wetRamp.setTarget (raw (WET_GAIN));
    outRamp.setTarget (juce::Decibels::decibelsToGain (raw (OUTPUT_GAIN)));
    fade.setTarget (1.0f);

    // Both signals start as zeros, and the loop below begins at delay, so their first 37 samples
    // stay silent, as from an empty delay line.
    std::vector<std::vector<float>> drySignal (2, std::vector<float> ((size_t) total)), modelOut = drySignal;
    std::vector<float> dryGains ((size_t) total), inGains ((size_t) total);
    // The gains are computed once per sample and shared by both channels. Calling next() inside
    // the channel loop would run the ramps at twice the speed.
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

    halvora::test::HighPass filters[2] { halvora::test::HighPass (rate), halvora::test::HighPass (rate) };
    double worst = 0;
    for (int t = 0; t < total; ++t)
    {
        // The mix ramps also advance during the first model block, when the buffered silence
        // plays. With a lag of 2048 the wet ramp has done 2049 of its 2400 steps when the first
        // real sample is mixed.
        const auto w = wetRamp.next(), f = fade.next(), o = outRamp.next();
        float expected[2] = { 0, 0 };
        if (t >= lag)
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto j = (size_t) (t - lag);
                // Each channel has its own filter, since the result depends on the samples before.
                // Not calling it before lag makes no difference: silence would leave its state at
                // zero.
                const auto y = filters[ch].process ((w * modelOut[(size_t) ch][j]) * f);
                expected[ch] = o * (drySignal[(size_t) ch][j] + y);
            }
        for (int ch = 0; ch < c.channels; ++ch)
        {
            // In mono both reference channels are computed from the same input, so either would
            // do.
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
    // Fields are channels, model block, host block pattern and offline. The irregular patterns add
    // up to whole model blocks, 5 * 1024 and 2 * 512, but their borders fall inside them, so
    // output must be carried over from one host block to the next.
    const std::vector<EndToEndCase> cases {
        { 2, 2048, { 2048 }, false },
        { 2, 4096, { 2048 }, false },
        { 1, 2048, { 2048 }, false },
        { 1, 4096, { 2048 }, false },
        // Offline, so that no block may miss its output however the blocks fall.
        { 2, 1024, { 960, 64, 1024, 1024, 0, 333, 691, 1, 1023 }, true },
        { 1, 512, { 100, 0, 412, 7, 505 }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels, model block " << c.modelBlock << ", host blocks "
                                         << c.pattern.size() << " from " << c.pattern.front() << (c.offline ? ", offline" : ""));
        runEndToEnd (c);
    }
}

//==============================================================================
namespace
{
// A processor rendering offline (as a host's export does) with the model at path.
void prepareOffline (Loader& l, const std::string& path, int blockSize)
{
    // Everything is set before the load, so that the model is set up for the final rate and block
    // size and the latency includes the block.
    l.p.setNonRealtime (true);
    l.p.setRateAndBufferSizeDetails (48000.0, blockSize);
    l.p.prepareToPlay (48000.0, blockSize);
    l.load (path);
}

struct TimedBlock
{
    bool silent;
    double ms;
};

// The clock covers processBlock alone; building the buffer and looking for silence stay outside
// the measured time.
TimedBlock processTimed (HalvoraAudioProcessor& p, int n, float value)
{
    auto buffer = constantBuffer (2, n, value);
    const auto start = std::chrono::steady_clock::now();
    p.processBlock (buffer, noMidi);
    const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    return { isSilent (buffer), ms };
}
} // namespace

TEST (Offline, WaitsForAModelSlowerThanRealTime)
{
    constexpr int id = 700;
    Loader l;
    writeIdentityModel (modelsFolderPath ("slow.pt"), id);
    prepareOffline (l, modelsFolderPath ("slow.pt"), 256);
    // 15 ms per call against 5.3 ms of audio per block.
    ModelProbe::get().holdMicroseconds.store (15000);
    int silent = 0;
    // Block 0 is not counted: it plays the buffered silence, and the dry signal is delayed by the
    // same latency.
    for (int b = 0; b < 12; ++b)
        silent += processTimed (l.p, 256, 0.25f).silent && b > 0 ? 1 : 0;
    // The probe outlives this test, so the hold is removed before the check; otherwise it would
    // slow the models of later tests.
    ModelProbe::get().holdMicroseconds.store (0);
    EXPECT_EQ (silent, 0) << "offline, every block waits for its output";
}

TEST (Offline, NeverWaitsForOutputTheModelDoesNotGive)
{
    Loader l;
    writeFaultyModel (modelsFolderPath ("none.pt"), Faulty::returnsNone);
    prepareOffline (l, modelsFolderPath ("none.pt"), 256);
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < 100; ++b)
        EXPECT_FALSE (processTimed (l.p, 256, 0.25f).silent && b > 0) << "the dry signal plays on, block " << b;
    // 100 blocks are about 0.53 s of audio. The wait for a stalled model, measured in the next
    // test, takes more than 1.5 s, so two such waits would already break this limit.
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (2))
        << "a dropped block yields silence at once, not a wait";
}

TEST (Offline, GivesUpOnAStalledModelAndWaitsNoMoreUntilItMoves)
{
    Loader l;
    writeGainModel (modelsFolderPath ("gain1.pt"), 1.0f);
    prepareOffline (l, modelsFolderPath ("gain1.pt"), 256);
    stopInferenceJob (l.p); // as if the model never returned

    EXPECT_LT (processTimed (l.p, 256, 0.25f).ms, 100.0) << "the first block plays the buffered silence";
    const auto stalled = processTimed (l.p, 256, 0.25f);
    EXPECT_TRUE (stalled.silent);
    // In real time the wait would end after 4.8 ms, 90 % of a 5.33 ms block. Offline it must last
    // far longer, to give a slow model its chance, yet still end so that an export can't hang.
    EXPECT_GT (stalled.ms, 1500.0);
    EXPECT_LT (stalled.ms, 5000.0);
    const auto next = processTimed (l.p, 256, 0.25f);
    EXPECT_TRUE (next.silent);
    EXPECT_LT (next.ms, 100.0) << "no second wait while the model has not moved";
}
