// Two-thread push/pop throughput of LockFreeQueue against boost's single-producer
// single-consumer ring, measured in the same run and reported as a ratio.
//   bench_queue [benchmark options]

#include <map>
#include <thread>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>

#include "LockFreeQueue.h"

namespace
{
constexpr int64_t itemsPerIteration = 1 << 20;

// One producer thread pushes the items while this thread pops them; a full or
// empty queue is retried, as the audio and inference threads would keep polling.
template <typename Queue>
void transfer (benchmark::State& state, Queue& queue)
{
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

void LockFreeQueueTransfer (benchmark::State& state)
{
    LockFreeQueue queue ((uint64_t) state.range (0));
    transfer (state, queue);
}

void SpscQueueTransfer (benchmark::State& state)
{
    boost::lockfree::spsc_queue<float> queue ((size_t) state.range (0));
    transfer (state, queue);
}

// Capacities: a small ring that runs full and empty often, and the program's 131072.
BENCHMARK (LockFreeQueueTransfer)->Arg (1024)->Arg (131072)->UseRealTime()->Repetitions (5)->MinTime (0.2);
BENCHMARK (SpscQueueTransfer)->Arg (1024)->Arg (131072)->UseRealTime()->Repetitions (5)->MinTime (0.2);

// Prints as usual and keeps the mean items per second of every benchmark and capacity.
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
            if (it == run.counters.end())
                continue;
            auto& [sum, count] = rates[{ run.run_name.function_name, run.run_name.args }];
            sum += it->second.value;
            ++count;
        }
    }

    double meanRate (const std::string& function, const std::string& args) const
    {
        const auto it = rates.find ({ function, args });
        return it == rates.end() || it->second.second == 0 ? 0.0 : it->second.first / it->second.second;
    }

private:
    std::map<std::pair<std::string, std::string>, std::pair<double, int>> rates;
};
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    for (const char* capacity : { "1024", "131072" })
    {
        const auto ours = reporter.meanRate ("LockFreeQueueTransfer", capacity);
        const auto baseline = reporter.meanRate ("SpscQueueTransfer", capacity);
        if (ours > 0.0 && baseline > 0.0)
            std::printf ("capacity %s: LockFreeQueue %.1f M items/s, spsc_queue %.1f M items/s, ratio %.3f\n",
                         capacity, ours / 1.0e6, baseline / 1.0e6, ours / baseline);
    }
    return 0;
}
