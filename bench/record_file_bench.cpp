// The JSON record reader on records with many keys: the time per key must
// not grow with their number (n log n at most), as a record of 340,000
// keys still fits under the size bound.
#include <benchmark/benchmark.h>

#include <string>

#include "toolkit/conditions.h"
#include "toolkit/record_file.h"

namespace {

// A JSON record of `keys` distinct extra keys before its samples.
std::string ManyKeys(long keys) {
    std::string text = "{";
    for (long k = 0; k < keys; ++k) text += "\"k" + std::to_string(k) + "\":0,";
    text += "\"samples\":[1,2,3]}";
    return text;
}

void BM_JsonRecordWithManyKeys(benchmark::State& state) {
    const std::string text = ManyKeys(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(coilfit::toolkit::ParseJsonRecord(text, "many.json"));
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<long>(state.iterations()) * static_cast<long>(text.size()));
}
BENCHMARK(BM_JsonRecordWithManyKeys)->RangeMultiplier(4)->Range(5000, 320000)->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
