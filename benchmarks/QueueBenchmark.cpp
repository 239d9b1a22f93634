// Two-thread throughput of LockFreeQueue against boost's single-producer
// single-consumer ring, measured in the same run and reported as ratios:
//   transfer   one value per push and pop, a small ring and the program's 131072
//   blocks     block-wise push and pop of 64 or 512 values
//   plugin     the plug-in's queue traffic per host block of 64 or 512 samples:
//              the audio thread pushes the controls, the dry and the input
//              samples and pops the model output and the dry samples; the
//              inference thread pops the inputs and controls and pushes the output
//   bench_queue [benchmark options]

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>

#include "LockFreeQueue.h"

namespace
{
constexpr int64_t itemsPerIteration = 1 << 20;
constexpr size_t programCapacity = 131072;

using Boost = boost::lockfree::spsc_queue<float>;
constexpr const char* oursName = "LockFreeQueue";
constexpr const char* boostName = "spsc_queue";

// Whether the next n values can be popped, asked by the popping thread.
bool holds (const LockFreeQueue& queue, size_t n) { return queue.holds (n); }
bool holds (const Boost& queue, size_t n) { return queue.read_available() >= n; }

// One producer thread pushes the items while this thread pops them; a full or
// empty queue is retried, as the audio and inference threads would keep polling.
template <typename Queue>
void transfer (benchmark::State& state)
{
    Queue queue ((size_t) state.range (0));
    for (auto _ : state)
    {
        std::thread producer ([&queue] {
            for (int64_t i = 0; i < itemsPerIteration;)
                if (queue.push ((float) i))
                    ++i;
        });

        float value = 0.0f;
        for (int64_t received = 0; received < itemsPerIteration;)
            if (queue.pop (value))
            {
                benchmark::DoNotOptimize (value);
                ++received;
            }

        producer.join();
    }
    state.SetItemsProcessed (state.iterations() * itemsPerIteration);
}

// The same with blocks of range(0) values, the rest of a block retried.
template <typename Queue>
void blocks (benchmark::State& state)
{
    const auto block = (size_t) state.range (0);
    Queue queue (programCapacity);
    std::vector<float> source (block, 1.0f), sink (block);

    for (auto _ : state)
    {
        std::thread producer ([&] {
            for (int64_t sent = 0; sent < itemsPerIteration;)
                sent += (int64_t) queue.push (source.data(), std::min<size_t> (block, (size_t) (itemsPerIteration - sent)));
        });

        for (int64_t received = 0; received < itemsPerIteration;)
        {
            received += (int64_t) queue.pop (sink.data(), block);
            benchmark::DoNotOptimize (sink.data());
        }

        producer.join();
    }
    state.SetItemsProcessed (state.iterations() * itemsPerIteration);
}

// The plug-in's ten queues for host blocks of range(0) samples, stereo. The output
// queues start one block ahead, as the processor primes them, so both threads work
// at once. Items are samples per channel.
template <typename Queue>
void plugin (benchmark::State& state)
{
    constexpr int blocksPerIteration = 4096;
    const auto n = (size_t) state.range (0);

    auto make = [] (size_t count) {
        std::vector<std::unique_ptr<Queue>> queues;
        for (size_t i = 0; i < count; ++i)
            queues.push_back (std::make_unique<Queue> (programCapacity));
        return queues;
    };
    auto input = make (2), output = make (2), controls = make (4), dry = make (2);
    std::vector<float> audio (n, 0.25f), scratch (n);

    // Whatever a block leaves in the queues is popped before the next iteration.
    auto drain = [&scratch] (Queue& q) { while (q.pop (scratch.data(), scratch.size()) > 0) {} };

    for (auto _ : state)
    {
        for (auto& q : output)
            q->push (audio.data(), n);

        std::thread inference ([&] {
            std::vector<float> rows (n);
            for (int b = 0; b < blocksPerIteration; ++b)
            {
                while (! (holds (*input[0], n) && holds (*input[1], n) && holds (*controls[0], n) && holds (*controls[1], n)))
                {
                }
                for (auto* group : { &input, &controls })
                    for (auto& q : *group)
                        q->pop (rows.data(), n);
                for (auto& q : output)
                    q->push (rows.data(), n);
            }
        });

        for (int b = 0; b < blocksPerIteration; ++b)
        {
            for (auto& q : controls)
                q->push (audio.data(), n);
            for (auto& q : dry)
                q->push (audio.data(), n);
            for (auto& q : input)
                q->push (audio.data(), n);
            while (! (holds (*output[0], n) && holds (*output[1], n)))
            {
            }
            for (auto* group : { &output, &dry })
                for (auto& q : *group)
                {
                    q->pop (scratch.data(), n);
                    benchmark::DoNotOptimize (scratch.data());
                }
        }

        inference.join();
        for (auto* group : { &input, &output, &controls, &dry })
            for (auto& q : *group)
                drain (*q);
    }
    state.SetItemsProcessed (state.iterations() * blocksPerIteration * (int64_t) n);
}

struct Case
{
    const char* name;
    void (*ours) (benchmark::State&);
    void (*boost) (benchmark::State&);
    std::vector<int64_t> args;
};

const Case cases[] = {
    { "transfer", transfer<LockFreeQueue>, transfer<Boost>, { 1024, (int64_t) programCapacity } },
    { "blocks", blocks<LockFreeQueue>, blocks<Boost>, { 64, 512 } },
    { "plugin", plugin<LockFreeQueue>, plugin<Boost>, { 64, 512 } },
};

// Prints as usual and keeps the items per second of every repetition.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const auto it = run.counters.find ("items_per_second");
            if (it != run.counters.end())
                rates[{ run.run_name.function_name, run.run_name.args }].push_back (it->second.value);
        }
    }

    const std::vector<double>& ratesOf (const std::string& function, const std::string& args) const
    {
        static const std::vector<double> none;
        const auto it = rates.find ({ function, args });
        return it == rates.end() ? none : it->second;
    }

private:
    std::map<std::pair<std::string, std::string>, std::vector<double>> rates;
};

double mean (const std::vector<double>& values)
{
    double sum = 0.0;
    for (auto v : values)
        sum += v;
    return values.empty() ? 0.0 : sum / (double) values.size();
}
} // namespace

int main (int argc, char** argv)
{
    for (const auto& c : cases)
    {
        const std::pair<const char*, void (*) (benchmark::State&)> sides[] = { { oursName, c.ours }, { boostName, c.boost } };
        for (const auto& [queueName, function] : sides)
        {
            auto* b = benchmark::RegisterBenchmark ((std::string (c.name) + "/" + queueName).c_str(), function);
            for (auto arg : c.args)
                b->Arg (arg);
            b->UseRealTime()->Repetitions (5)->MinTime (0.2);
        }
    }

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    // Ratio of the mean rates, and its spread over repetitions paired in run order.
    std::printf ("\nLockFreeQueue throughput / spsc_queue throughput (items per second, same run)\n");
    for (const auto& c : cases)
        for (auto arg : c.args)
        {
            const auto args = std::to_string (arg);
            const auto& ours = reporter.ratesOf (std::string (c.name) + "/" + oursName, args);
            const auto& baseline = reporter.ratesOf (std::string (c.name) + "/" + boostName, args);
            if (ours.empty() || baseline.empty() || mean (baseline) <= 0.0)
                continue;

            double low = 1.0e300, high = 0.0;
            for (size_t i = 0; i < std::min (ours.size(), baseline.size()); ++i)
            {
                low = std::min (low, ours[i] / baseline[i]);
                high = std::max (high, ours[i] / baseline[i]);
            }
            std::printf ("%-9s %7s: %8.1f M/s against %8.1f M/s, ratio %.3f (repetitions %.3f to %.3f)\n", c.name,
                         args.c_str(), mean (ours) / 1.0e6, mean (baseline) / 1.0e6, mean (ours) / mean (baseline), low,
                         high);
        }
    return 0;
}
