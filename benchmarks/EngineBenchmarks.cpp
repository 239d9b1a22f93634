// Engine benchmarks: the plug-in's cost measured against the block budget or
// against a plain loop over the same model in the same run. Every figure is a
// named counter; benchmarks/README.md says how to read them.
//   bench_engine [benchmark options]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <torch/csrc/jit/runtime/graph_executor.h>

#include "PluginProcessor.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/TestModels.h"

namespace halvora::test
{
namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double sampleRate = 48000.0;
constexpr int repetitions = 3;
// Enough audio per repetition for the process CPU to settle.
constexpr double pacedSeconds = 6.0;
constexpr double offlineSeconds = 10.0;
// Played before anything is measured: the fade-in and the dry delay have passed.
constexpr double warmUpSeconds = 0.5;

double processCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

int blocksIn (double seconds, int blockSize) { return (int) std::ceil (seconds * sampleRate / blockSize); }

Clock::duration blockPeriod (int blockSize)
{
    return std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSize / sampleRate));
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const auto mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// The models, in a folder of their own that is removed at exit (not the
// user's models folder): the realistic one, three dilated layers of 16
// channels; and an identity whose calls take as long as the probe's hold.
constexpr int costlyProbeId = 900;

class ModelFiles
{
public:
    ModelFiles()
    {
        std::filesystem::create_directories (folder());
        halvora::test::writeDilatedConvolutionModel (realistic(), 16, 3);
        halvora::test::writeIdentityModel (costly(), costlyProbeId);
    }
    ~ModelFiles()
    {
        std::error_code ignored;
        std::filesystem::remove_all (folder(), ignored);
    }

    static std::string realistic() { return (folder() / "dilated-conv-16x3.pt").string(); }
    static std::string costly() { return (folder() / "identity-with-hold.pt").string(); }

private:
    static std::filesystem::path folder()
    {
        return std::filesystem::temp_directory_path() / ("halvora-bench-" + std::to_string (getpid()));
    }
};

// A stereo test signal, cycled; the plug-in and the plain loop get the same samples.
constexpr int signalLength = 1 << 16; // a whole number of blocks of every power-of-two size

const float* signalBlock (int channel, int64_t block, int blockSize)
{
    static const auto table = [] {
        std::vector<std::vector<float>> rows (2, std::vector<float> (signalLength));
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < signalLength; ++s)
            {
                const auto t = (double) s / sampleRate;
                rows[(size_t) c][(size_t) s] = (float) (0.3 * std::sin (2.0 * M_PI * 220.0 * t + c)
                                                        + 0.05 * std::sin (2.0 * M_PI * 3100.0 * t));
            }
        return rows;
    }();
    return table[(size_t) channel].data() + (block * blockSize) % signalLength;
}

// Hosts create, prepare and destroy plug-ins on their message thread, which
// main() runs; the benchmarks run on a thread of their own.
void onMessageThread (const std::function<void()>& function)
{
    auto* messages = juce::MessageManager::getInstance();
    if (messages->isThisTheMessageThread())
    {
        function();
        return;
    }
    messages->callFunctionOnMessageThread (
        [] (void* f) -> void* {
            (*static_cast<const std::function<void()>*> (f))();
            return nullptr;
        },
        const_cast<std::function<void()>*> (&function));
}

// One instance as a host holds it: laid out, prepared and given the model
// (none for an empty path) on the message thread; played from whichever
// thread calls play.
class Instance
{
public:
    Instance (int channels, int blockSize, bool offline, const std::string& modelPath)
        : buffer (channels, blockSize)
    {
        onMessageThread ([&] {
            processor = std::make_unique<HalvoraAudioProcessor>();
            processor->getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};
            const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (set);
            layout.outputBuses.add (set);
            processor->setBusesLayout (layout);
            processor->setNonRealtime (offline);
            processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
            processor->prepareToPlay (sampleRate, blockSize);
            if (! modelPath.empty())
                processor->startUpdateEngineJob (modelPath);
        });
        if (! modelPath.empty() && (! HalvoraProcessorTestAccess::waitForLoads (*processor) || ! processor->isModelPlayable()))
            error = "the model did not load";
    }

    ~Instance()
    {
        onMessageThread ([this] { processor.reset(); });
    }

    // Block number block of the test signal through processBlock; true when
    // the block came out silent, i.e. the model's output was missing.
    bool play (int64_t block)
    {
        fill (block);
        processor->processBlock (buffer, midi);
        return buffer.getMagnitude (0, buffer.getNumSamples()) == 0.0f;
    }

    void fill (int64_t block)
    {
        const auto n = buffer.getNumSamples();
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            std::copy_n (signalBlock (c, block, n), n, buffer.getWritePointer (c));
    }

    bool outputHolds (uint64_t samples)
    {
        auto& queues = HalvoraProcessorTestAccess::outputQueues (*processor);
        return queues[0]->size() >= samples && queues[1]->size() >= samples;
    }

    HalvoraAudioProcessor& get() { return *processor; }
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::string error;

private:
    std::unique_ptr<HalvoraAudioProcessor> processor;
};

// What a plug-in adds nothing to: "forward_bt" called on the same blocks, the
// input copied in and the output copied out, as the inference job does.
class PlainLoop
{
public:
    explicit PlainLoop (int blockSize)
        : module (torch::jit::load (ModelFiles::realistic())),
          output (2, std::vector<float> ((size_t) blockSize)),
          blockSize (blockSize)
    {
        module.eval();
        inputs = { torch::zeros ({ 2, blockSize }), torch::full ({ 4, blockSize }, 0.5f) };
        c10::InferenceMode guard (true);
        module.get_method ("reset") (std::vector<c10::IValue> {}, torch::jit::Kwargs());
    }

    void play (int64_t block)
    {
        auto audio = inputs[0].toTensor();
        for (int c = 0; c < 2; ++c)
            std::copy_n (signalBlock (c, block, blockSize), blockSize, audio[c].data_ptr<float>());

        c10::InferenceMode guard (true);
        const auto result = module.get_method ("forward_bt") (inputs, torch::jit::Kwargs()).toTensor();
        for (int c = 0; c < 2; ++c)
            std::copy_n (result[c].data_ptr<float>(), blockSize, output[(size_t) c].data());
        benchmark::DoNotOptimize (output[0].data());
    }

private:
    torch::jit::Module module;
    std::vector<c10::IValue> inputs;
    std::vector<std::vector<float>> output;
    const int blockSize;
};

struct Measured
{
    double cpuSeconds = 0;
    int64_t missedBlocks = 0;
};

// Plays streams at once, one thread each, as a host with one audio thread per
// track would: every stream warms up, then all start together and play
// `blocks` blocks each, paced at the block rate or back to back. A step
// answers whether its block was missed. Only the common part is measured.
Measured playStreams (std::vector<std::function<bool (int64_t block, Clock::time_point due)>>& steps,
                      int warmUpBlocks, int blocks, int blockSize, bool paced)
{
    const auto period = blockPeriod (blockSize);
    std::atomic<int> ready { 0 };
    std::atomic<bool> go { false };
    std::atomic<int64_t> missed { 0 };
    std::atomic<Clock::rep> startTicks { 0 };

    std::vector<std::thread> threads;
    for (auto& step : steps)
        threads.emplace_back ([&, step]() mutable {
            auto due = Clock::now();
            for (int64_t b = 0; b < warmUpBlocks; ++b, due += period)
            {
                if (paced)
                    std::this_thread::sleep_until (due);
                step (b, due);
            }
            ready.fetch_add (1);
            while (! go.load())
                std::this_thread::sleep_for (1ms);

            due = Clock::time_point (Clock::duration (startTicks.load()));
            int64_t missedHere = 0;
            for (int64_t b = 0; b < blocks; ++b, due += period)
            {
                if (paced)
                    std::this_thread::sleep_until (due);
                missedHere += step (warmUpBlocks + b, due) ? 1 : 0;
            }
            missed.fetch_add (missedHere);
        });

    while (ready.load() < (int) steps.size())
        std::this_thread::sleep_for (1ms);
    startTicks.store (Clock::now().time_since_epoch().count());
    const auto cpuStart = processCpuSeconds();
    go.store (true);
    for (auto& thread : threads)
        thread.join();
    return { processCpuSeconds() - cpuStart, missed.load() };
}

Measured playThroughPlugin (int instances, int blockSize, bool paced, int blocks)
{
    std::vector<std::unique_ptr<Instance>> held;
    std::vector<std::function<bool (int64_t, Clock::time_point)>> steps;
    for (int i = 0; i < instances; ++i)
    {
        held.push_back (std::make_unique<Instance> (2, blockSize, ! paced, ModelFiles::realistic()));
        if (! held.back()->error.empty())
            return { -1.0, 0 };
        steps.push_back ([instance = held.back().get()] (int64_t b, Clock::time_point) { return instance->play (b); });
    }
    return playStreams (steps, blocksIn (warmUpSeconds, blockSize), blocks, blockSize, paced);
}

Measured playThroughPlainLoops (int loops, int blockSize, bool paced, int blocks)
{
    std::vector<std::unique_ptr<PlainLoop>> held;
    std::vector<std::function<bool (int64_t, Clock::time_point)>> steps;
    const auto period = blockPeriod (blockSize);
    for (int i = 0; i < loops; ++i)
    {
        held.push_back (std::make_unique<PlainLoop> (blockSize));
        // With the block of buffering the plug-in has, a block's output is
        // due one block after its input arrived.
        steps.push_back ([loop = held.back().get(), paced, period] (int64_t b, Clock::time_point due) {
            loop->play (b);
            return paced && Clock::now() > due + period;
        });
    }
    return playStreams (steps, blocksIn (warmUpSeconds, blockSize), blocks, blockSize, paced);
}
} // namespace

// The audio thread's own work in processBlock, against the block's duration.
// Driven synchronously: a block is handed over only once the inference job has
// queued its output (the output queues start one block ahead), so processBlock
// never waits for the model and the time measured is its own work alone.
static void BM_AudioThreadWork (benchmark::State& state)
{
    const int channels = (int) state.range (0);
    const int blockSize = (int) state.range (1);
    Instance instance (channels, blockSize, false, ModelFiles::realistic());
    if (! instance.error.empty())
    {
        state.SkipWithError (instance.error.c_str());
        return;
    }

    auto outputArrived = [&instance, blockSize] {
        const auto end = Clock::now() + 2s;
        while (! instance.outputHolds ((uint64_t) blockSize))
        {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for (20us);
        }
        return true;
    };

    int64_t block = 0;
    for (const auto warmUpEnd = blocksIn (warmUpSeconds, blockSize); block < warmUpEnd; ++block)
        if (outputArrived())
            instance.play (block);

    std::vector<double> seconds;
    seconds.reserve ((size_t) state.max_iterations);
    int64_t silentBlocks = 0;
    for (auto _ : state)
    {
        if (! outputArrived())
        {
            state.SkipWithError ("the inference job gave no output within 2 s");
            break;
        }
        instance.fill (block++);
        const auto start = Clock::now();
        instance.get().processBlock (instance.buffer, instance.midi);
        const auto elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        state.SetIterationTime (elapsed);
        seconds.push_back (elapsed);
        silentBlocks += instance.buffer.getMagnitude (0, blockSize) == 0.0f ? 1 : 0;
    }
    if (seconds.empty())
        return;

    const auto budget = blockSize / sampleRate;
    std::sort (seconds.begin(), seconds.end());
    double total = 0;
    for (auto s : seconds)
        total += s;
    state.counters["budget_pct_mean"] = 100.0 * total / (double) seconds.size() / budget;
    state.counters["budget_pct_median"] = 100.0 * median (seconds) / budget;
    state.counters["budget_pct_p99"] = 100.0 * seconds[(size_t) ((double) (seconds.size() - 1) * 0.99)] / budget;
    // Blocks that played silence did not take the normal path; there should be none.
    state.counters["silent_blocks"] = (double) silentBlocks;
}
BENCHMARK (BM_AudioThreadWork)
    ->ArgNames ({ "channels", "block" })
    ->Args ({ 2, 512 })
    ->Args ({ 1, 512 })
    ->Args ({ 2, 64 })
    ->Args ({ 1, 64 })
    ->Iterations (3000)
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond);

// Whole-process CPU time (all threads, not wall time) of the plug-in path,
// against plain loops calling "forward_bt" on the same blocks, with the same
// libtorch thread settings (main sets them). Each repetition plays the
// plug-in's instances and then, with no instance left, the same number of
// loops (alternating which goes first); ratios are medians over repetitions.
static void BM_ProcessCpuAgainstPlainLoop (benchmark::State& state)
{
    constexpr int blockSize = 512;
    const int instances = (int) state.range (0);
    const bool paced = state.range (1) != 0;
    const auto seconds = paced ? pacedSeconds : offlineSeconds;
    const int blocks = blocksIn (seconds, blockSize);
    const auto audioSeconds = (double) blocks * blockSize / sampleRate;

    std::vector<double> pluginCpu, loopCpu, ratios;
    int64_t missed = 0, loopLate = 0;
    for (auto _ : state)
        for (int r = 0; r < repetitions; ++r)
        {
            Measured plugin, loop;
            if (r % 2 == 0)
            {
                plugin = playThroughPlugin (instances, blockSize, paced, blocks);
                loop = playThroughPlainLoops (instances, blockSize, paced, blocks);
            }
            else
            {
                loop = playThroughPlainLoops (instances, blockSize, paced, blocks);
                plugin = playThroughPlugin (instances, blockSize, paced, blocks);
            }
            if (plugin.cpuSeconds < 0.0)
            {
                state.SkipWithError ("the model did not load");
                return;
            }
            pluginCpu.push_back (plugin.cpuSeconds);
            loopCpu.push_back (loop.cpuSeconds);
            ratios.push_back (plugin.cpuSeconds / std::max (loop.cpuSeconds, 1e-9));
            missed += plugin.missedBlocks;
            loopLate += loop.missedBlocks;
        }

    // Percent of one core per second of audio, all streams together.
    state.counters["plugin_core_pct"] = 100.0 * median (pluginCpu) / audioSeconds;
    state.counters["loop_core_pct"] = 100.0 * median (loopCpu) / audioSeconds;
    state.counters["cpu_ratio"] = median (ratios);
    // Blocks the plug-in played silent for want of the model's output, and
    // blocks a plain loop finished after they were due: totals over all
    // repetitions and streams (the second shows what machine load alone does).
    state.counters["missed_blocks"] = (double) missed;
    state.counters["loop_late_blocks"] = (double) loopLate;
    state.counters["blocks_played"] = (double) blocks * instances * repetitions;
}
BENCHMARK (BM_ProcessCpuAgainstPlainLoop)
    ->ArgNames ({ "instances", "paced" })
    ->Args ({ 1, 0 })
    ->Args ({ 1, 1 })
    ->Args ({ 16, 1 })
    ->Iterations (1)
    ->Unit (benchmark::kSecond);

// Blocks missed while the model takes a given share of the block's duration
// (a busy hold inside each call), paced like a playing host, and in the same
// run without the hold. Counts over the whole run, not shares.
static void BM_MissedBlocks (benchmark::State& state)
{
    constexpr int blockSize = 512;
    const auto holdMicros = (int) ((double) state.range (0) / 100.0 * blockSize / sampleRate * 1e6);
    const int blocks = blocksIn (4.0, blockSize);
    auto& probe = halvora::test::ModelProbe::get();

    auto missedWithHold = [&] (int micros) -> int64_t {
        // Loading and warming up run without the hold.
        probe.holdMicroseconds.store (0);
        Instance instance (2, blockSize, false, ModelFiles::costly());
        if (! instance.error.empty())
            return -1;
        probe.holdMicroseconds.store (micros);
        std::vector<std::function<bool (int64_t, Clock::time_point)>> steps {
            [&instance] (int64_t b, Clock::time_point) { return instance.play (b); }
        };
        const auto missed = playStreams (steps, blocksIn (warmUpSeconds, blockSize), blocks, blockSize, true).missedBlocks;
        probe.holdMicroseconds.store (0);
        return missed;
    };

    int64_t missed = 0, missedWithoutHold = 0;
    for (auto _ : state)
    {
        missedWithoutHold = missedWithHold (0);
        missed = missedWithHold (holdMicros);
    }
    if (missed < 0 || missedWithoutHold < 0)
    {
        state.SkipWithError ("the model did not load");
        return;
    }
    state.counters["missed_blocks"] = (double) missed;
    state.counters["missed_blocks_without_hold"] = (double) missedWithoutHold;
    state.counters["blocks_played"] = (double) blocks;
}
BENCHMARK (BM_MissedBlocks)
    ->ArgName ("model_pct_of_block")
    ->Arg (50)
    ->Arg (80)
    ->Arg (95)
    ->Iterations (1)
    ->Unit (benchmark::kSecond);

// Process CPU of prepared instances that get no audio, per instance in percent
// of one core, after taking away what the process costs with no instance.
static void BM_IdleCpuPerInstance (benchmark::State& state)
{
    const int instances = (int) state.range (0);
    const bool withModel = state.range (1) != 0;

    // Median of a few one-second windows: a stray wake-up moves one window only.
    auto coreShare = [] {
        std::vector<double> shares;
        for (int w = 0; w < repetitions; ++w)
        {
            const auto cpu = processCpuSeconds();
            const auto wall = Clock::now();
            std::this_thread::sleep_for (1s);
            shares.push_back ((processCpuSeconds() - cpu) / std::chrono::duration<double> (Clock::now() - wall).count());
        }
        return median (shares);
    };

    double baseline = 0, loaded = 0;
    for (auto _ : state)
    {
        baseline = coreShare();
        std::vector<std::unique_ptr<Instance>> held;
        for (int i = 0; i < instances; ++i)
        {
            held.push_back (std::make_unique<Instance> (2, 512, false, withModel ? ModelFiles::realistic() : std::string()));
            if (! held.back()->error.empty())
            {
                state.SkipWithError (held.back()->error.c_str());
                return;
            }
        }
        std::this_thread::sleep_for (500ms);
        loaded = coreShare();
    }
    state.counters["core_pct_per_instance"] = 100.0 * (loaded - baseline) / instances;
    state.counters["no_instance_core_pct"] = 100.0 * baseline;
}
BENCHMARK (BM_IdleCpuPerInstance)
    ->ArgNames ({ "instances", "model" })
    ->Args ({ 1, 0 })
    ->Args ({ 1, 1 })
    ->Args ({ 16, 0 })
    ->Args ({ 16, 1 })
    ->Iterations (1)
    ->Unit (benchmark::kSecond);
} // namespace halvora::test

int main (int argc, char** argv)
{
    // The same libtorch settings for the plug-in path and the plain loops:
    // one intra-op thread (every thread takes this when it first computes),
    // one inter-op thread, and the executor mode the model wrapper sets.
    at::set_num_threads (1);
    at::set_num_interop_threads (1);
    torch::jit::getProfilingMode() = false;

    juce::ScopedJuceInitialiser_GUI juceInit;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    {
        const halvora::test::ModelFiles models;
        std::thread runner ([] {
            benchmark::RunSpecifiedBenchmarks();
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
        juce::MessageManager::getInstance()->runDispatchLoop();
        runner.join();
    }

    benchmark::Shutdown();
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
