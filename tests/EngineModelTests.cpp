// The model wrapper over the fixture models, the warm-up and the inference step.
#include <cmath>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <limits>

#include <gtest/gtest.h>

#include "BackgroundProcess.h"
#include "Constants.h"
#include "PluginProcessor.h"
#include "TorchModel.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"

using namespace halvora::test;
using Access = HalvoraProcessorTestAccess;

namespace
{
// The same name gives the same path on each call, which the tests use to overwrite a model file
// between loads. The files stay behind afterwards, so a later run can find them already there.
std::string tempPath (const std::string& name)
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("halvora-engine-" + name).getFullPathName().toStdString();
}

// With a start position of 0, rfind can only match at index 0, so the rest of the text is not
// searched. An empty prefix matches any text, so callers must check for emptiness separately.
bool startsWith (const std::string& text, const std::string& prefix)
{
    return text.rfind (prefix, 0) == 0;
}

// One model file and what the wrapper must make of it. The two prefixes are read only when loads
// is true; refused files carry nullptr there, which must never reach a std::string constructor.
struct ModelRow
{
    const char* name;
    // Leaves the wanted state at the given path, which may also be no file at all or a FIFO.
    std::function<void (const std::string&)> write;
    bool loads;
    const char* resetPrefix; // "" when reset must succeed
    const char* ratePrefix;
    // What calcMinDelaySamples must return after the load, for files that load; refused files are
    // checked against the previous model's delay instead.
    int delay;
    const char* reason = ""; // the refusal's one line, for files that do not load
};

// A report is three lines: prefix, path, reason; never a library backtrace.
void expectOneLineReason (const std::string& text, const std::string& reason)
{
    EXPECT_NE (text.find (reason), std::string::npos) << text;
    // Two line ends make three lines: the text has no newline after the reason, and one more would
    // mean that a longer library message had leaked in.
    EXPECT_EQ (std::count (text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ (text.find ("Exception raised from"), std::string::npos) << text;
    EXPECT_EQ (text.find ("INTERNAL ASSERT"), std::string::npos) << text;
}
} // namespace

// With no module loaded, the calls must return instead of throwing. Two of them report through
// their text; the delay query has no text to return, so its failure shows as 0.
TEST (TorchModel, EveryOperationFailsSoftlyBeforeAnyLoad)
{
    TorchModel model;
    EXPECT_TRUE (startsWith (model.reset(), "error resetting the model\n"));
    EXPECT_TRUE (startsWith (model.setDawSampleRateAndBufferSize (512, 48000), "error setting sr and buffer size of the model\n"));
    EXPECT_EQ (model.calcMinDelaySamples(), 0);
}

// Each file is loaded over a working model whose delay is 17, so the delay read afterwards tells
// which module answers. Wrong signatures are refused at load, while a None from the rate set-up or
// an assert in forward_bt does not stop the load and can show only when the method is called.
TEST (TorchModel, FixtureModelsTable)
{
    const std::vector<ModelRow> rows {
        { "identity", [] (auto& p) { writeIdentityModel (p); }, true, "", "", 0 },
        { "delay 480", [] (auto& p) { writeReportedDelayModel (p, 480); }, true, "", "", 480 },
        { "delay -5", [] (auto& p) { writeReportedDelayModel (p, -5); }, true, "", "", -5 },
        { "delay 96000", [] (auto& p) { writeReportedDelayModel (p, 96000); }, true, "", "", 96000 },
        { "delay 2^32+5", [] (auto& p) { writeReportedDelayModel (p, (int64_t (1) << 32) + 5); }, true, "", "", 5 },
        { "rate returns None", [] (auto& p) { writeFaultyModel (p, Faulty::rateReturnsNone); }, true, "",
          "error setting sr and buffer size of the model\nset_daw_sample_rate_and_buffer_size must return an int", 0 },
        { "assert in forward", [] (auto& p) { writeFaultyModel (p, Faulty::assertFails); }, true, "", "", 0 },
        { "not an archive", [] (auto& p) { writeNotAnArchive (p); }, false, nullptr, nullptr, 0,
          "not a TorchScript file: save it with torch.jit.save" },
        { "torch.save-like archive", [] (auto& p) { writeArchiveWithoutCode (p); }, false, nullptr, nullptr, 0,
          "not a TorchScript file: save it with torch.jit.save" },
        { "empty file", [] (auto& p) { writeEmptyFile (p); }, false, nullptr, nullptr, 0, "not a TorchScript file" },
        { "truncated archive", [] (auto& p) { writeTruncatedModel (p); }, false, nullptr, nullptr, 0, "not a TorchScript file" },
        { "missing file", [] (auto& p) { juce::File (p).deleteFile(); }, false, nullptr, nullptr, 0, "no such file" },
        { "FIFO", [] (auto& p) { juce::File (p).deleteFile(); ASSERT_EQ (mkfifo (p.c_str(), 0600), 0); }, false, nullptr,
          nullptr, 0, "not a regular file" },
        { "no contract methods", [] (auto& p) { writeFaultyModel (p, Faulty::noMethods); }, false, nullptr, nullptr, 0,
          "forward_bt is missing: export it with @torch.jit.export" },
        { "forward not exported", [] (auto& p) { writeFaultyModel (p, Faulty::forwardNotExported); }, false, nullptr,
          nullptr, 0, "forward_bt is missing: export it with @torch.jit.export" },
        { "one argument", [] (auto& p) { writeFaultyModel (p, Faulty::oneArgument); }, false, nullptr, nullptr, 0,
          "forward_bt must take two arguments" },
        { "int argument", [] (auto& p) { writeFaultyModel (p, Faulty::intArgument); }, false, nullptr, nullptr, 0,
          "forward_bt must take tensors, its argument x is int" },
        { "returns int", [] (auto& p) { writeFaultyModel (p, Faulty::returnsInt); }, false, nullptr, nullptr, 0,
          "forward_bt must return a float32 tensor [2, N] or None, it returns int" },
        { "returns tuple", [] (auto& p) { writeFaultyModel (p, Faulty::returnsTuple); }, false, nullptr, nullptr, 0,
          "it returns Tuple[Tensor, Tensor]" },
        { "returns list", [] (auto& p) { writeFaultyModel (p, Faulty::returnsList); }, false, nullptr, nullptr, 0,
          "it returns List[Tensor]" },
    };

    // 17 is the delay of no row in the table, so it cannot be mistaken for the answer of a newly
    // loaded model.
    const auto previousPath = tempPath ("previous.pt");
    writeReportedDelayModel (previousPath, 17);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // A fresh wrapper for each row keeps a model accepted in one row from answering in the
        // next.
        TorchModel model;
        std::vector<std::string> alerts;
        // Set before the first load, so the list holds the alerts of both loads: none may come
        // from an accepted file and exactly one from a refused one.
        model.showLoadFailedAlert = [&alerts] (const std::string& text) { alerts.push_back (text); };

        std::string errorText;
        ASSERT_TRUE (model.load (previousPath, errorText));
        ASSERT_EQ (model.calcMinDelaySamples(), 17);

        // The pointer difference is the row's index, so the third row writes model-2.pt. It works
        // only because row is a reference into the vector; a copy would have an unrelated address.
        const auto path = tempPath (std::string ("model-") + std::to_string (&row - rows.data()) + ".pt");
        // The FIFO row deletes its path first because mkfifo fails on an existing one. Opening a
        // FIFO for reading blocks until a writer comes, so a load that did not check the file type
        // first could hang here. An ASSERT inside a row's lambda leaves only the lambda, not the
        // test.
        row.write (path);
        // Cleared so that the checks below see only what the second load writes.
        errorText.clear();
        const auto loaded = model.load (path, errorText);
        EXPECT_EQ (loaded, row.loads);

        if (row.loads)
        {
            EXPECT_EQ (errorText, "");
            EXPECT_TRUE (alerts.empty());
            const auto resetText = model.reset();
            const auto rateText = model.setDawSampleRateAndBufferSize (512, 48000);
            // Needed next to the prefix check: for a row with the prefix "", startsWith accepts
            // any text, so an unexpected error would pass there. Here a non-empty text against an
            // empty prefix fails.
            EXPECT_EQ (resetText.empty(), std::string (row.resetPrefix).empty()) << resetText;
            EXPECT_TRUE (startsWith (resetText, row.resetPrefix)) << resetText;
            EXPECT_EQ (rateText.empty(), std::string (row.ratePrefix).empty()) << rateText;
            EXPECT_TRUE (startsWith (rateText, row.ratePrefix)) << rateText;
            EXPECT_EQ (rateText.find ("INTERNAL ASSERT"), std::string::npos) << rateText;
            // The wrapper does not bound the delay: -5 and 96000 come through unchanged, and
            // 2^32+5 keeps only its low 32 bits, 5. Bounding happens later, as
            // ReportedDelayIsBoundedForDryPathAndLatency checks.
            EXPECT_EQ (model.calcMinDelaySamples(), row.delay);
        }
        else
        {
            EXPECT_TRUE (startsWith (errorText, "error loading the model\n" + path + "\n")) << errorText;
            expectOneLineReason (errorText, row.reason);
            // An ASSERT, because the next line reads alerts[0], which does not exist if no alert
            // came.
            ASSERT_EQ (alerts.size(), 1u);
            EXPECT_EQ (alerts[0], errorText);
            EXPECT_EQ (model.calcMinDelaySamples(), 17) << "the previous model must keep answering";
        }
    }
}

TEST (TorchModel, ErrorsFromInsideModelCodeAreCaughtByEveryCall)
{
    // Raised inside the model's own code, these are not the library's c10::Error.
    const auto path = tempPath ("asserting-methods.pt");
    // The signatures are valid, so the load succeeds and each assert fires only when its method is
    // called.
    writeModel (path,
                "def forward_bt(self, x, p):\n    return x\n"
                "def reset(self):\n    assert False, \"reset refuses\"\n"
                "def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, buffer_size: int) -> int:\n"
                "    assert sample_rate == 1, \"rate refused\"\n    return 0\n"
                "def calc_min_delay_samples(self) -> int:\n    assert False, \"no delay\"\n    return 3\n");
    TorchModel model;
    std::string errorText;
    ASSERT_TRUE (model.load (path, errorText));

    const auto resetText = model.reset();
    EXPECT_TRUE (startsWith (resetText, "error resetting the model\n"));
    EXPECT_NE (resetText.find ("reset refuses"), std::string::npos);
    // Neither argument is 1, so the model's own assert on the rate fails.
    const auto rateText = model.setDawSampleRateAndBufferSize (512, 48000);
    EXPECT_TRUE (startsWith (rateText, "error setting sr and buffer size of the model\n"));
    EXPECT_NE (rateText.find ("rate refused"), std::string::npos);
    // The model would return 3 if its code got past the assert, so 0 can only be the wrapper's
    // fallback.
    EXPECT_EQ (model.calcMinDelaySamples(), 0);
}

//==============================================================================
namespace
{
// Shows what was logged since its construction: it notes the file's size then and later cuts that
// much off the front. Create it after the load and right before the call under test, or earlier
// entries are included.
struct LogWatcher
{
    juce::File file { APP_DATA_FOLDER.getFullPathName() + "/halvora.log" };
    // Initialised from file, which must therefore stay declared above it. A log that does not
    // exist yet has size 0, so everything written later counts as appended.
    juce::int64 start = file.getSize();
    juce::String appended() const { return file.loadFileAsString().substring ((int) start); }
};

// Loads on the calling thread, without the loading job and its wait for a fade. On failure the
// ASSERT returns from this helper only: the playable flag is not set, but the calling test goes
// on.
void loadInto (HalvoraAudioProcessor& p, const std::string& path)
{
    std::string errorText;
    ASSERT_TRUE (p.getTorchModel()->load (path, errorText)) << errorText;
    p.setModelPlayable (true); // as the loading job marks a model it has loaded
}
} // namespace

// A model that returns None is called for the whole warm-up time, a usable tensor model 8 times in
// these rows, and a model that throws or returns too few rows just once. A zero, negative or NaN
// setting gives no forward call, yet the resets and the rate set-up still run.
TEST (WarmUp, CallCountsTable)
{
    struct Row
    {
        double rate;
        int block;
        Faulty kind;
        bool tensorModel;
        // For None models, the whole blocks that fit in half a second: 44100 * 0.5 / 512 = 43.07
        // gives 43, 22050 / 4096 = 5.38 gives 5, and 48000 / 64 gives 750.
        int forwardCalls;
    };
    // Comparisons with NaN are false, so a plain "rate <= 0" test would let it through; this row
    // pins down that it gives no calls.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Row> rows {
        { 44100.0, 512, Faulty::threeRows, true, 8 },
        { 44100.0, 512, Faulty::returnsNone, false, 43 },
        { 44100.0, 4096, Faulty::returnsNone, false, 5 },
        { 96000.0, 64, Faulty::threeRows, true, 8 },
        { 96000.0, 64, Faulty::returnsNone, false, 750 },
        { 48000.0, 0, Faulty::threeRows, true, 0 },
        { 0.0, 512, Faulty::returnsNone, false, 0 },
        { nan, 512, Faulty::returnsNone, false, 0 },
        { 48000.0, -4, Faulty::returnsNone, false, 0 },
        { 44100.0, 512, Faulty::oneRow, false, 1 },
        { 44100.0, 512, Faulty::assertFails, false, 1 },
    };

    HalvoraAudioProcessor p;
    // The fixture counts forward_bt under id, reset under id + 1 and the rate set-up under id + 2,
    // so ids of different models need gaps of at least three.
    constexpr int id = 100;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.rate << " Hz, block " << row.block << ", kind " << (int) row.kind);
        const auto path = tempPath ("warmup.pt");
        writeFaultyModel (path, row.kind, id);
        loadInto (p, path);
        // After the load and before the warm-up, so that only calls made by the warm-up are
        // counted.
        ModelProbe::get().resetCounts();
        const LogWatcher log;

        p.warmUpModel (row.rate, row.block, 0.5);

        EXPECT_EQ (ModelProbe::get().calls (id), row.forwardCalls);
        EXPECT_EQ (ModelProbe::get().calls (id + 1), 2) << "reset before and after";
        EXPECT_EQ (ModelProbe::get().calls (id + 2), 1) << "rate set-up once";
        // This holds for the asserting model too, so a failed forward call adds nothing to the
        // log. A failed rate set-up does, as the next test shows.
        EXPECT_EQ (log.appended(), juce::String ("\r\n")) << "one empty log entry";
    }
}

TEST (WarmUp, FailedRateSetUpIsLoggedAndStatefulModelStillResets)
{
    HalvoraAudioProcessor p;
    const auto path = tempPath ("rate-none.pt");
    writeFaultyModel (path, Faulty::rateReturnsNone);
    loadInto (p, path);
    const LogWatcher log;
    p.warmUpModel (48000.0, 256, 0.5);
    EXPECT_TRUE (log.appended().startsWith ("error setting sr and buffer size of the model\n"));

    // Tensors the model keeps from warm-up calls are inference tensors; the
    // in-place zeroing of "reset" needs inference mode too.
    writeStatefulModel (path);
    loadInto (p, path);
    p.warmUpModel (48000.0, 256, 0.5);
    EXPECT_EQ (p.getTorchModel()->reset(), "");
}

//==============================================================================
namespace
{
// Runs inference steps one at a time: the test fills the input queues, calls processNextBlock
// itself and reads the output queues. prepareToPlay is not called, so the queues hold only what
// the test puts there.
struct StepFixture
{
    explicit StepFixture (int blockSizeToUse, double rate = 48000.0) : blockSize (blockSizeToUse)
    {
        job = std::make_unique<BackgroundProcess> (&p, &Access::inputQueues (p), &Access::outputQueues (p),
                                                   &Access::parameterQueues (p), &Access::queueLock (p), rate, blockSize);
        // A new processor starts faded out, and a faded-out step drains its input without calling
        // the model.
        p.setFadedOut (false);
    }

    // The job already exists by now, so its constructor saw no model; a step uses the model the
    // processor holds when the step runs.
    void load (const std::string& path)
    {
        loadInto (p, path);
    }

    // Input channel c carries (c * 1000 + sample index) / 256, exact in float
    // and within the range wet samples are bounded to; controls carry 0.25.
    void pushBlock (int samples, int shortChannel = -1)
    {
        // Each of the four control queues gets one value per audio sample, so a block takes as
        // many controls as samples.
        for (int k = 0; k < 4; ++k)
            for (int s = 0; s < samples; ++s)
                Access::parameterQueues (p)[(size_t) k]->push (0.25f);
        // The default -1 matches no channel, so both get a full block. With shortChannel 1 and 64
        // samples, channel 1 gets 63, one too few for a step.
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < samples - (c == shortChannel ? 1 : 0); ++s)
                Access::inputQueues (p)[(size_t) c]->push ((float) (c * 1000 + s) / 256.0f);
    }

    // Empties the queue while reading it, so a second call returns nothing until another step has
    // run.
    std::vector<float> drain (int channel)
    {
        std::vector<float> out;
        float v = 0;
        while (Access::outputQueues (p)[(size_t) channel]->pop (v))
            out.push_back (v);
        return out;
    }

    uint64_t inputSize (int c) { return Access::inputQueues (p)[(size_t) c]->size(); }

    // Declared before job, so it is built first and destroyed last: the job keeps pointers to the
    // processor and its queues.
    HalvoraAudioProcessor p;
    int blockSize;
    std::unique_ptr<BackgroundProcess> job;
};

// Must use the same formula as pushBlock, since results are compared for exact equality. Channel
// 1, sample 31 gives 1031 / 256 = 4.02734375, which a float holds exactly.
std::vector<float> ramp (int channel, int n)
{
    std::vector<float> v;
    for (int s = 0; s < n; ++s)
        v.push_back ((float) (channel * 1000 + s) / 256.0f);
    return v;
}

// Works on its own copy and fills up with zeros: 16 ramp values padded to 32 end in 16 samples of
// silence.
std::vector<float> padded (std::vector<float> v, int n)
{
    v.resize ((size_t) n, 0.0f);
    return v;
}
} // namespace

TEST (InferenceStep, ConstructorWithoutModelGivesZeroDelayAndLatency)
{
    StepFixture f (64);
    EXPECT_EQ (Access::dryDelaySamples (f.p).load(), 0);
    EXPECT_EQ (f.p.getLatencySamples(), 0);
    // Steps are skipped while the model is busy, so a constructor that left the flag raised would
    // stop inference.
    EXPECT_FALSE (f.p.isModelBusy());
}

TEST (InferenceStep, ReportedDelayIsBoundedForDryPathAndLatency)
{
    // Reported delay and the value expected after bounding to 0..95999. The last case shrinks to
    // an int first, so it arrives as 5 and needs no bounding.
    const std::vector<std::pair<int64_t, int>> cases { { 480, 480 }, { -5, 0 }, { 96000, 95999 }, { (int64_t (1) << 32) + 5, 5 } };
    HalvoraAudioProcessor p;
    for (const auto& [reported, expected] : cases)
    {
        SCOPED_TRACE (reported);
        const auto path = tempPath ("delay.pt");
        writeReportedDelayModel (path, reported);
        loadInto (p, path);
        // Built after the load because its constructor takes the delay from the model and
        // publishes it. The block of 64 is not part of the latency here; it is added once
        // prepareToPlay has run.
        BackgroundProcess job (&p, &Access::inputQueues (p), &Access::outputQueues (p), &Access::parameterQueues (p),
                               &Access::queueLock (p), 48000.0, 64);
        EXPECT_EQ (Access::dryDelaySamples (p).load(), expected);
        EXPECT_EQ (p.getLatencySamples(), expected);
    }
}

TEST (InferenceStep, NotReadyUntilBothInputsHoldABlock)
{
    StepFixture f (64);
    writeIdentityModel (tempPath ("id.pt"));
    f.load (tempPath ("id.pt"));
    f.pushBlock (64, 1);
    f.job->processNextBlock();
    // Both channels must be checked before either is popped; taking channel 0 alone would shift it
    // against channel 1 by a block.
    EXPECT_EQ (f.inputSize (0), 64u) << "nothing popped";
    EXPECT_TRUE (f.drain (0).empty());
}

TEST (InferenceStep, ResultKindsTable)
{
    // constexpr, so the lambdas in the table can read it without a capture.
    constexpr int n = 32;
    struct Row
    {
        const char* name;
        std::function<void (const std::string&)> write;
        std::vector<float> out0, out1;
    };
    // Every block taken yields one block of output, silence when the result is unusable.
    const auto none = std::vector<float> ((size_t) n, 0.0f);
    // Only the first two rows of a float32 result are used: three rows pass and one row gives
    // silence. Other types, float64 included, are not converted. The stride-0 rows share memory,
    // so both outputs carry channel 0, and huge values are held at 16.
    const std::vector<Row> rows {
        { "identity", [] (auto& p) { writeIdentityModel (p); }, ramp (0, n), ramp (1, n) },
        { "three rows", [] (auto& p) { writeFaultyModel (p, Faulty::threeRows); }, ramp (0, n), ramp (1, n) },
        { "non-contiguous", [] (auto& p) { writeFaultyModel (p, Faulty::nonContiguous); }, ramp (0, n), ramp (1, n) },
        { "stride-0 rows", [] (auto& p) { writeFaultyModel (p, Faulty::strideZeroRows); }, ramp (0, n), ramp (0, n) },
        { "None", [] (auto& p) { writeFaultyModel (p, Faulty::returnsNone); }, none, none },
        { "scalar", [] (auto& p) { writeFaultyModel (p, Faulty::scalar); }, none, none },
        { "float16", [] (auto& p) { writeFaultyModel (p, Faulty::float16); }, none, none },
        { "int32", [] (auto& p) { writeFaultyModel (p, Faulty::int32); }, none, none },
        { "bool", [] (auto& p) { writeFaultyModel (p, Faulty::boolean); }, none, none },
        { "complex", [] (auto& p) { writeFaultyModel (p, Faulty::complex64); }, none, none },
        { "quantized", [] (auto& p) { writeFaultyModel (p, Faulty::quantized); }, none, none },
        { "meta", [] (auto& p) { writeFaultyModel (p, Faulty::metaTensor); }, none, none },
        { "sparse", [] (auto& p) { writeFaultyModel (p, Faulty::sparse); }, none, none },
        { "[2, N, 0]", [] (auto& p) { writeFaultyModel (p, Faulty::emptyRows); }, none, none },
        { "huge values", [] (auto& p) { writeFaultyModel (p, Faulty::hugeValues); }, std::vector<float> (n, 16.0f),
          std::vector<float> (n, 16.0f) },
        { "one row", [] (auto& p) { writeFaultyModel (p, Faulty::oneRow); }, none, none },
        { "float64", [] (auto& p) { writeFaultyModel (p, Faulty::float64); }, none, none },
        { "1-D", [] (auto& p) { writeFaultyModel (p, Faulty::oneDimensional); }, none, none },
        { "assert", [] (auto& p) { writeFaultyModel (p, Faulty::assertFails); }, none, none },
        { "shape error", [] (auto& p) { writeFaultyModel (p, Faulty::shapeError); }, none, none },
        // One block out per block in: longer rows are cut, shorter ones padded with silence.
        { "rows twice as long", [] (auto& p) { writeModel (p, "def forward_bt(self, x, p):\n    return torch.cat([x, x], 1)\n" + contractMethods()); },
          ramp (0, n), ramp (1, n) },
        { "rows half as long", [] (auto& p) { writeModel (p, "def forward_bt(self, x, p):\n    return x[:, :" + std::to_string (n / 2) + "]\n" + contractMethods()); },
          padded (ramp (0, n / 2), n), padded (ramp (1, n / 2), n) },
    };

    // One fixture serves all rows, so samples left over by one result would show up in the next
    // row's comparison.
    StepFixture f (n);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto path = tempPath ("step.pt");
        row.write (path);
        f.load (path);
        f.pushBlock (n);
        f.job->processNextBlock();
        EXPECT_EQ (f.inputSize (0), 0u) << "the block is taken whatever the result";
        EXPECT_EQ (f.inputSize (1), 0u);
        EXPECT_EQ (f.drain (0), row.out0);
        EXPECT_EQ (f.drain (1), row.out1);
        // The step after a failure works again.
        writeIdentityModel (path);
        f.load (path);
        f.pushBlock (n);
        f.job->processNextBlock();
        EXPECT_EQ (f.drain (1), ramp (1, n));
        // Only channel 1 was compared above; channel 0 must be emptied too, or the next row would
        // read this block before its own.
        f.drain (0);
    }
}

// One block out for each block in holds here too, so the output queues fill just as they would
// with the model running.
TEST (InferenceStep, FadedOutDrainsWithoutCallingTheModel)
{
    StepFixture f (16);
    constexpr int id = 200;
    writeIdentityModel (tempPath ("probe.pt"), id);
    f.load (tempPath ("probe.pt"));
    f.p.setFadedOut (true);
    ModelProbe::get().resetCounts();
    f.pushBlock (16);
    f.job->processNextBlock();
    EXPECT_EQ (f.inputSize (0), 0u);
    EXPECT_EQ (ModelProbe::get().calls (id), 0);
    EXPECT_EQ (f.drain (0), std::vector<float> (16, 0.0f)) << "the block still yields its share, as silence";
}

// With a block size of 0 the inputs always hold a full block, so every step runs although nothing
// was pushed. The time limit catches steps that wait for samples that cannot come.
TEST (InferenceStep, BlockSizeZeroCallsModelOnEmptyTensorsWithoutSleeping)
{
    StepFixture f (0);
    constexpr int id = 300;
    writeIdentityModel (tempPath ("probe0.pt"), id);
    f.load (tempPath ("probe0.pt"));
    ModelProbe::get().resetCounts();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        f.job->processNextBlock();
    EXPECT_EQ (ModelProbe::get().calls (id), 10);
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (2));
}

TEST (InferenceStep, ResetDuringModelCallDropsTheOldBlock)
{
    // A block taken before a queue reset must not land in the emptied queues.
    StepFixture f (16);
    constexpr int id = 400;
    writeIdentityModel (tempPath ("gated.pt"), id);
    f.load (tempPath ("gated.pt"));
    f.pushBlock (16);

    auto& probe = ModelProbe::get();
    probe.closeGate (id);
    // On a thread of its own, because the closed gate holds the step inside the model call. If the
    // next ASSERT leaves the test early, the future's destructor waits for the step before f is
    // destroyed.
    auto step = std::async (std::launch::async, [&f] { f.job->processNextBlock(); });
    ASSERT_TRUE (probe.waitUntilGated (10000));
    // Runs while the step is still held, after it took its block and before it delivers. It must
    // return without waiting for the step: the gate opens only afterwards, so waiting would
    // deadlock.
    f.p.resetQueues();
    probe.openGate();
    // Must follow openGate, or it would wait forever; once it returns, anything the step was going
    // to push is in the queues.
    step.get();

    EXPECT_TRUE (Access::allQueuesEmpty (f.p));
}

// Unlike a faded-out step, which drains, a busy or resetting one leaves its input alone. The same
// 16 samples survive both skips and come out as the ramp once both flags are clear.
TEST (InferenceStep, SkipsWhileModelBusyOrResetting)
{
    StepFixture f (16);
    writeIdentityModel (tempPath ("busy.pt"));
    f.load (tempPath ("busy.pt"));
    f.pushBlock (16);
    f.p.setModelBusy (true);
    f.job->processNextBlock();
    EXPECT_EQ (f.inputSize (0), 16u);
    f.p.setModelBusy (false);
    f.p.setResetting (true);
    f.job->processNextBlock();
    EXPECT_EQ (f.inputSize (0), 16u);
    f.p.setResetting (false);
    f.job->processNextBlock();
    EXPECT_EQ (f.drain (0), ramp (0, 16));
}

// The flag counts its holders, 1, 2, 1, 0 here, since a load and a warm-up can overlap. With a
// plain bool, the first to finish would clear it while the other still used the model.
TEST (ModelBusy, TwoHoldersClearOnlyWhenBothAreDone)
{
    HalvoraAudioProcessor p;
    p.setModelBusy (true);
    p.setModelBusy (true);
    p.setModelBusy (false);
    EXPECT_TRUE (p.isModelBusy());
    p.setModelBusy (false);
    EXPECT_FALSE (p.isModelBusy());
    p.setModelBusy (false); // unmatched: stays clear and does not hide the next raise
    p.setModelBusy (true);
    // Had the extra clear taken the count to -1, this raise would only bring it back to 0 and the
    // flag would read clear.
    EXPECT_TRUE (p.isModelBusy());
}
