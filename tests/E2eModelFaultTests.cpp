// Broken, hostile and stuck model files through the built bundle, the way a
// host loads it: a refused file says why in one line and the previous model
// plays on; a stuck model never hangs the host's thread; nothing crashes,
// with or without a display.
//   <program> <halvora.vst3>           runs with no display (DISPLAY unset)
//   <program> <halvora.vst3> alert     under an X server: the failed-load alert

#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixtures/BundleTestSupport.h"
#include "fixtures/TestModels.h"
#include "fixtures/XDisplayProbe.h"

using halvora::tools::HostedPlugin;

namespace
{
using Clock = std::chrono::steady_clock;
using halvora::test::Faulty;

constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int loadTimeoutMs = 30000;
constexpr float goodGain = 0.5f;
// Together with one prepared block this gives the good model a latency of 32 + 512 = 544 samples,
// the figure the tests look for to tell that this model is the one in place.
constexpr int goodDelay = 32;
// The plug-in waits about 2 s for a model call; more on a loaded machine.
constexpr auto hostWaitBound = std::chrono::seconds (7);

// The program's extra argument splits the tests into two runs. Each test asks this first and skips
// itself in the run that is not its own, and the start-up hook at the end uses it to decide
// whether DISPLAY stays set.
bool alertRun() { return halvora::test::extraArgument() == "alert"; }

// Returns null after recording a failure, because GoogleTest's ASSERT macros cannot leave a
// function that returns a value. Each caller therefore asserts on the pointer before using it.
std::unique_ptr<HostedPlugin> loadBundle()
{
    juce::String error;
    auto plugin = HostedPlugin::load (halvora::test::bundlePath(), rate, block, error);
    EXPECT_NE (plugin, nullptr) << error;
    if (plugin != nullptr)
    {
        // The output is the model's alone: a previous model is recognised by its gain and delay.
        plugin->setParameter ("dry_gain", "0", error);
        plugin->prepare();
    }
    return plugin;
}

// The absolute path, for the writers that create a file. The plug-in itself is given the bare
// name, relative to the models folder.
std::string modelPath (const juce::String& name)
{
    return HostedPlugin::modelsFolder().getChildFile (name).getFullPathName().toStdString();
}

// Runs the action on the calling thread and reports how long it took. It cannot interrupt an
// action that hangs: the bound is compared only once the action has returned.
template <typename Action>
Clock::duration timed (Action&& action)
{
    const auto start = Clock::now();
    action();
    return Clock::now() - start;
}

juce::File logFile() { return HostedPlugin::dataFolder().getChildFile ("halvora.log"); }

// Restores a state naming name and waits for the log entry it leads to.
juce::String selectAndReadLog (HostedPlugin& plugin, const juce::String& name, bool refusedBeforeLoad = false)
{
    // The log's size before the selection marks where the new text starts, so entries from earlier
    // rows are not mistaken for this one.
    const auto before = logFile().getSize();
    juce::String error;
    if (refusedBeforeLoad)
    {
        // No load starts, so there is no loading flag to wait for: the report is all there is.
        auto state = plugin.getState();
        // The saved state is edited rather than built: only the child whose id is model_path gets
        // the new name, and everything else goes back as the plug-in wrote it.
        auto xml = HostedPlugin::pluginStateXml (state);
        if (xml == nullptr)
            return "no plug-in state";
        for (auto* child : xml->getChildIterator())
            if (child->getStringAttribute ("id") == "model_path")
                child->setAttribute ("value", name);
        HostedPlugin::replacePluginStateXml (state, *xml);
        plugin.setState (state);
        // Waits for the log to grow, for at most 3 s. If nothing is written the function goes on
        // and returns empty text, which fails the caller's check of the heading.
        halvora::test::pumpUntil ([&] { return logFile().getSize() > before; }, 3000);
    }
    else if (plugin.selectModel (name, loadTimeoutMs, 500, error))
    {
        // A file that loads after all gives empty text, so a test that expects a refusal fails on
        // the missing heading.
        return {};
    }
    return logFile().loadFileAsString().substring ((int) before).trim();
}

// The good model (gain and delay) plays.
void expectGoodModelPlays (HostedPlugin& plugin)
{
    // 96 blocks of 512 are 49152 samples, a little over one second of sound. As loadBundle set the
    // dry gain to 0, what is compared comes from the model alone.
    const auto input = halvora::test::testSignal (rate, 96 * block);
    juce::AudioBuffer<float> output;
    plugin.render (input, output);
    const auto report = halvora::test::compareWithDelayedCopy (input, output, block, goodDelay, goodGain, (int) rate / 3);
    EXPECT_TRUE (report.matches (0.2)) << report.describe();
}

// One unusable file: how to create it, and a part of the report that must appear in the log.
struct Row
{
    const char* name;
    std::function<void (const std::string& path)> write;
    const char* reason; // in the one-line report
    // True for links that lead out of the models folder: the path itself is refused, so
    // selectAndReadLog must watch the log instead of waiting for a load.
    bool refusedBeforeLoad = false;
};

// Whatever stands at the link's path is deleted first, so a repeated run over the same data folder
// starts from a fresh link.
void makeLink (const juce::File& target, const std::string& link)
{
    juce::File (link).deleteFile();
    ASSERT_TRUE (target.createSymbolicLink (juce::File (link), true));
}
} // namespace

// The good model is loaded once and then has to survive every row. Its latency and its sound are
// checked again after each refusal, so a file that displaces it is caught at the row that did it.
TEST (BundleModelFaults, UnusableFilesAreRefusedWithOneLineAndThePreviousModelPlays)
{
    if (alertRun())
        GTEST_SKIP() << "the alert run covers the window only";

    halvora::test::writeDemoModel ("good.pt", goodGain, goodDelay);
    // The target of outside-link.pt is written by the identity model's writer and not by one of
    // the fault writers, since the reason expected is where the file lies, not what it holds.
    const auto outside = HostedPlugin::dataFolder().getChildFile ("outside.pt");
    halvora::test::writeIdentityModel (outside.getFullPathName().toStdString());

    // The kind is captured by value, because the returned function is stored in a row and runs
    // long after this call has ended.
    auto faulty = [] (Faulty kind) { return [kind] (const std::string& p) { halvora::test::writeFaultyModel (p, kind); }; };
    // Two rows could block or never end if they were simply read: opening a FIFO waits for a
    // writer, and /dev/zero has no end. The FIFO row deletes the old entry first because mkfifo
    // fails on an existing path.
    const std::vector<Row> rows {
        { "text.pt", halvora::test::writeNotAnArchive, "not a TorchScript file: save it with torch.jit.save" },
        { "saved.pt", halvora::test::writeArchiveWithoutCode, "not a TorchScript file: save it with torch.jit.save" },
        { "truncated.pt", halvora::test::writeTruncatedModel, "not a TorchScript file" },
        { "fifo.pt", [] (auto& p) { juce::File (p).deleteFile(); ASSERT_EQ (mkfifo (p.c_str(), 0600), 0); }, "not a regular file" },
        { "outside-link.pt", [&] (auto& p) { makeLink (outside, p); }, "outside the models folder", true },
        { "zero-link.pt", [] (auto& p) { makeLink (juce::File ("/dev/zero"), p); }, "outside the models folder", true },
        { "not-exported.pt", faulty (Faulty::forwardNotExported), "forward_bt is missing: export it with @torch.jit.export" },
        { "one-argument.pt", faulty (Faulty::oneArgument), "forward_bt must take two arguments" },
        { "int-argument.pt", faulty (Faulty::intArgument), "forward_bt must take tensors" },
        { "tuple.pt", faulty (Faulty::returnsTuple), "forward_bt must return a float32 tensor [2, N] or None" },
        { "list.pt", faulty (Faulty::returnsList), "forward_bt must return a float32 tensor [2, N] or None" },
        { "float64.pt", faulty (Faulty::float64), "not float32" },
        { "float16.pt", faulty (Faulty::float16), "not float32" },
        { "int32.pt", faulty (Faulty::int32), "not float32" },
        { "bool.pt", faulty (Faulty::boolean), "not float32" },
        { "complex.pt", faulty (Faulty::complex64), "not float32" },
        { "quantized.pt", faulty (Faulty::quantized), "not float32" },
        { "meta.pt", faulty (Faulty::metaTensor), "not a dense CPU tensor" },
        { "sparse.pt", faulty (Faulty::sparse), "not a dense CPU tensor" },
        { "one-d.pt", faulty (Faulty::oneDimensional), "no rows of samples" },
        { "scalar.pt", faulty (Faulty::scalar), "no rows of samples" },
        { "one-row.pt", faulty (Faulty::oneRow), "fewer rows than output channels" },
        { "empty-rows.pt", faulty (Faulty::emptyRows), "hold no samples" },
        { "raises.pt", faulty (Faulty::assertFails), "the model refuses this input" },
    };

    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);
    juce::String error;
    ASSERT_TRUE (plugin->selectModel ("good.pt", loadTimeoutMs, 2000, error)) << error;
    EXPECT_EQ (plugin->getInstance().getLatencySamples(), goodDelay + block);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        row.write (modelPath (row.name));
        juce::String logged;
        // The limit is tighter than the 30 s selectModel may wait for a load, so a file that is
        // refused only after a long delay fails here even with the right report.
        EXPECT_LT (timed ([&] { logged = selectAndReadLog (*plugin, row.name, row.refusedBeforeLoad); }), std::chrono::seconds (15));

        // "error loading the model", the file, the reason: no backtrace.
        EXPECT_TRUE (logged.startsWith ("error loading the model\n")) << logged;
        EXPECT_TRUE (logged.contains (row.reason)) << logged;
        // Three lines are the heading, the file and the reason. The text was trimmed, so a final
        // line break does not count as a fourth.
        EXPECT_LE (juce::StringArray::fromLines (logged).size(), 3) << logged;
        // This phrase introduces the C++ source location and backtrace in libtorch's own error
        // texts.
        EXPECT_FALSE (logged.contains ("Exception raised from")) << logged;

        // Still 32 + 512 = 544: a refused file must not change the latency the host has been told.
        EXPECT_EQ (plugin->getInstance().getLatencySamples(), goodDelay + block);
        expectGoodModelPlays (*plugin);
    }
    EXPECT_LT (timed ([&] { plugin.reset(); }), hostWaitBound);
}

// With the dry gain at 0 the peak is the model's doing. It has to lie between 1 and 64, which
// shows both that the values arrive and that they are limited on the way.
TEST (BundleModelFaults, HugeOutputIsBoundedInTheMix)
{
    if (alertRun())
        GTEST_SKIP();
    halvora::test::writeFaultyModel (modelPath ("huge.pt"), Faulty::hugeValues);
    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);
    juce::String error;
    ASSERT_TRUE (plugin->selectModel ("huge.pt", loadTimeoutMs, 500, error)) << error;

    const auto input = halvora::test::testSignal (rate, 96 * block);
    juce::AudioBuffer<float> output;
    plugin->render (input, output);
    const auto peak = output.getMagnitude (0, output.getNumSamples());
    EXPECT_GT (peak, 1.0f) << "the model's output reaches the mix";
    EXPECT_LT (peak, 64.0f) << "but bounded far below what the model sent";
}

TEST (BundleModelFaults, StuckModelNeverHangsTheHost)
{
    if (alertRun())
        GTEST_SKIP();
    halvora::test::writeDemoModel ("good.pt", goodGain, goodDelay);
    halvora::test::writeFaultyModel (modelPath ("stuck.pt"), Faulty::loopsOnAudio);

    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);
    juce::String error;
    // It answers the warm-up's silence, so it loads.
    ASSERT_TRUE (plugin->selectModel ("stuck.pt", loadTimeoutMs, 500, error)) << error;

    const auto input = halvora::test::testSignal (rate, 48 * block);
    juce::AudioBuffer<float> output;
    // 48 blocks are about 0.51 s of sound. An average wait of 62.5 ms a block would already use up
    // the 3 s, so waiting for the stuck model in every block shows up here.
    EXPECT_LT (timed ([&] { plugin->render (input, output); }), std::chrono::seconds (3)) << "blocks never wait long";

    // Activation, the restore of another model, and its playing.
    EXPECT_LT (timed ([&] { plugin->release(); plugin->prepare(); }), hostWaitBound);
    // A failing ASSERT inside the lambda leaves only the lambda. The test then goes on to the
    // latency check, which fails as well if the good model is not in place.
    EXPECT_LT (timed ([&] { ASSERT_TRUE (plugin->selectModel ("good.pt", loadTimeoutMs, 2000, error)) << error; }),
               std::chrono::seconds (15));
    EXPECT_EQ (plugin->getInstance().getLatencySamples(), goodDelay + block);
    expectGoodModelPlays (*plugin);

    // Stuck again, then closed by the host.
    ASSERT_TRUE (plugin->selectModel ("stuck.pt", loadTimeoutMs, 500, error)) << error;
    // Rendering sends the model audio again, so the instance is destroyed after the model has been
    // given the input it gets stuck on.
    plugin->render (input, output);
    EXPECT_LT (timed ([&] { plugin.reset(); }), hostWaitBound);
}

TEST (BundleModelFaults, FailedLoadAlertAppearsWhereADisplayExists)
{
    if (! alertRun())
        GTEST_SKIP() << "needs the alert run's X server";
    halvora::test::internWindowManagerAtoms();
    halvora::test::writeDemoModel ("good.pt", goodGain, goodDelay);
    halvora::test::writeNotAnArchive (modelPath ("alert.pt"));

    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);
    juce::String error;
    ASSERT_TRUE (plugin->selectModel ("good.pt", loadTimeoutMs, 500, error)) << error;
    const auto logged = selectAndReadLog (*plugin, "alert.pt");
    EXPECT_TRUE (logged.startsWith ("error loading the model\n")) << logged;
    // The log entry does not prove that a window is on the screen, so the window is looked for
    // separately, for up to 10 s, while messages are handled.
    EXPECT_TRUE (halvora::test::pumpUntil ([] { return halvora::test::hasTopLevelWindowNamed ("Error: Model Loading Failed"); },
                                           10000));
    EXPECT_LT (timed ([&] { plugin.reset(); }), hostWaitBound);
}

namespace
{
// Being an object at namespace scope, it is constructed during static initialisation, without a
// call from any test.
const halvora::test::BundleProgramHooks hooks ({ [] {
                                                    // The first run stands for headless hosts, render farms and CI.
                                                    if (! alertRun())
                                                        unsetenv ("DISPLAY");
                                                    return true;
                                                },
                                                 [] (int result) -> int {
                                                     // Threads left inside models that never return still run: skip the
                                                     // static destructors they would race with.
                                                     std::fflush (nullptr);
                                                     // _Exit does not write out buffered output, which is
                                                     // why everything is flushed just before. The test
                                                     // result is passed on as the exit code.
                                                     std::_Exit (result);
                                                 } });
} // namespace
