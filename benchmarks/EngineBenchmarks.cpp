// Engine benchmarks; each reports a ratio against a baseline measured in the same run.
#include <chrono>
#include <ctime>
#include <thread>

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include "PluginProcessor.h"
#include "fixtures/TestModels.h"

using namespace halvora::test;

namespace
{
juce::MidiBuffer noMidi;
constexpr double rate = 48000.0;

double processCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

// A processor playing the model at path, faded in.
std::unique_ptr<HalvoraAudioProcessor> makePlayingProcessor (const std::string& path, int blockSize)
{
    auto p = std::make_unique<HalvoraAudioProcessor>();
    p->getTorchModel()->showLoadFailedAlert = [] (const std::string&) {};
    p->setRateAndBufferSizeDetails (rate, blockSize);
    p->prepareToPlay (rate, blockSize);
    p->startUpdateEngineJob (path);
    // The load ends by requesting the fade-in; wait for the loading flag to fall.
    for (int i = 0; i < 5000; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        if (! p->isModelBusy() && p->getParameterManager().state.getChildWithProperty ("id", "is_model_loading")
                                       .getProperty ("value").toString() == "0"
            && i > 20)
            break;
    }
    return p;
}

void fillSignal (juce::AudioBuffer<float>& buffer, int offset)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int s = 0; s < buffer.getNumSamples(); ++s)
            buffer.setSample (c, s, 0.3f * std::sin (0.05f * (float) (offset + s) + (float) c));
}

bool isSilent (const juce::AudioBuffer<float>& buffer)
{
    return buffer.getMagnitude (0, buffer.getNumSamples()) == 0.0f;
}
} // namespace

// The audio thread's cost per sample of processBlock with an identity model,
// against a plain copy of the same buffers, with blocks handed over at the
// pace of a playing host; and the time per block against the block's
// duration (budget_share), which holds no wait for the model in the steady state.
static void BM_ProcessBlockAgainstCopy (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    const auto path = modelsFolderPath ("bench-identity.pt");
    writeIdentityModel (path);
    auto p = makePlayingProcessor (path, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize), source (2, blockSize), copy (2, blockSize);
    fillSignal (source, 0);
    double processSeconds = 0, copySeconds = 0, worstBlock = 0;
    int64_t samples = 0;
    const auto period = std::chrono::microseconds ((int) (blockSize / rate * 1e6));
    auto due = std::chrono::steady_clock::now();

    for (auto _ : state)
    {
        buffer.makeCopyOf (source, true);
        due += period;
        std::this_thread::sleep_until (due);
        auto t0 = std::chrono::steady_clock::now();
        p->processBlock (buffer, noMidi);
        auto t1 = std::chrono::steady_clock::now();
        for (int c = 0; c < 2; ++c)
            std::copy_n (source.getReadPointer (c), blockSize, copy.getWritePointer (c));
        benchmark::DoNotOptimize (copy.getReadPointer (0));
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        processSeconds += std::chrono::duration<double> (t1 - t0).count();
        copySeconds += std::chrono::duration<double> (t2 - t1).count();
        worstBlock = std::max (worstBlock, std::chrono::duration<double> (t1 - t0).count());
        samples += blockSize;
    }

    const auto blockSeconds = blockSize / rate;
    state.counters["budget_share"] = processSeconds / (double) state.iterations() / blockSeconds;
    state.counters["worst_budget_share"] = worstBlock / blockSeconds;
    state.counters["process_ns_per_sample"] = processSeconds * 1e9 / (double) samples;
    state.counters["copy_ns_per_sample"] = copySeconds * 1e9 / (double) samples;
    state.counters["ratio"] = processSeconds / std::max (copySeconds, 1e-12);
}
BENCHMARK (BM_ProcessBlockAgainstCopy)->Arg (128)->Arg (512)->Iterations (400)->Unit (benchmark::kMicrosecond);

// CPU time of N seconds of audio through the plug-in with a small convolution
// model, against calling "forward_bt" directly on the same blocks.
static void BM_EndToEndAgainstDirectModel (benchmark::State& state)
{
    constexpr int blockSize = 512;
    const int seconds = (int) state.range (0);
    const int blocks = (int) (seconds * rate / blockSize);
    const auto path = modelsFolderPath ("bench-conv.pt");
    writeConvolutionModel (path, 16);

    double pluginCpu = 0, directCpu = 0;
    for (auto _ : state)
    {
        auto p = makePlayingProcessor (path, blockSize);
        juce::AudioBuffer<float> buffer (2, blockSize);
        const auto start = processCpuSeconds();
        for (int b = 0; b < blocks; ++b)
        {
            fillSignal (buffer, b * blockSize);
            p->processBlock (buffer, noMidi);
        }
        pluginCpu += processCpuSeconds() - start;
        p.reset();

        auto module = torch::jit::load (path);
        module.eval();
        c10::InferenceMode guard (true);
        std::vector<c10::IValue> inputs { torch::zeros ({ 2, blockSize }), torch::full ({ 4, blockSize }, 0.5f) };
        const auto directStart = processCpuSeconds();
        for (int b = 0; b < blocks; ++b)
        {
            fillSignal (buffer, b * blockSize);
            auto audio = inputs[0].toTensor();
            for (int c = 0; c < 2; ++c)
                std::copy_n (buffer.getReadPointer (c), blockSize, audio[c].data_ptr<float>());
            benchmark::DoNotOptimize (module.get_method ("forward_bt") (inputs, torch::jit::Kwargs()));
        }
        directCpu += processCpuSeconds() - directStart;
    }

    state.counters["plugin_cpu_s"] = pluginCpu / (double) state.iterations();
    state.counters["direct_cpu_s"] = directCpu / (double) state.iterations();
    state.counters["ratio"] = pluginCpu / std::max (directCpu, 1e-12);
}
BENCHMARK (BM_EndToEndAgainstDirectModel)->Arg (2)->Iterations (1)->Unit (benchmark::kMillisecond);

// Share of silent (missed) blocks when the model takes a share of the block
// budget, paced like a host, against a model that costs nothing.
static void BM_MissedBlocks (benchmark::State& state)
{
    constexpr int blockSize = 256;
    constexpr int blocks = 150;
    const double budgetShare = (double) state.range (0) / 100.0;
    const auto blockMicros = (double) blockSize / rate * 1e6;
    const auto path = modelsFolderPath ("bench-costly.pt");
    writeIdentityModel (path, 900);

    auto missedShare = [&] (int holdMicros)
    {
        ModelProbe::get().holdMicroseconds.store (0);
        auto p = makePlayingProcessor (path, blockSize);
        ModelProbe::get().holdMicroseconds.store (holdMicros);
        juce::AudioBuffer<float> buffer (2, blockSize);
        int missed = 0;
        auto next = std::chrono::steady_clock::now();
        const auto latency = p->getLatencySamples();
        for (int b = 0; b < blocks; ++b)
        {
            fillSignal (buffer, b * blockSize);
            p->processBlock (buffer, noMidi);
            // Before the latency has passed, silence is the right output.
            missed += (b + 1) * blockSize > latency && isSilent (buffer) ? 1 : 0;
            next += std::chrono::microseconds ((int) blockMicros);
            std::this_thread::sleep_until (next);
        }
        ModelProbe::get().holdMicroseconds.store (0);
        return (double) missed / blocks;
    };

    double share = 0, baseline = 0;
    for (auto _ : state)
    {
        baseline = missedShare (0);
        share = missedShare ((int) (budgetShare * blockMicros));
    }
    state.counters["missed_share"] = share;
    state.counters["baseline_missed_share"] = baseline;
    // Missed blocks per block missed without model cost (at least one block's worth).
    state.counters["ratio"] = share / std::max (baseline, 1.0 / blocks);
}
BENCHMARK (BM_MissedBlocks)->Arg (25)->Arg (50)->Arg (80)->Iterations (1)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
