// Reading the multilingual prefill's two key/value caches (float16, 30 layers x 2 guidance rows
// x 16 heads x 1024 positions x 64) into floats, against a tenth of them (3 layers). The reader
// converts row by row in blocks, so the full caches should take about ten times as long as the
// tenth: compare the two times (items/s should match).
//
// One call each, as a request makes it: every request gets fresh result memory, and the full
// results (2 x 252 MB) are too large for the allocator to keep between calls, so a repeated
// small call would reuse pages the large one never can and the ratio would measure page faults.
#include "Norvox/TTS/Chatterbox/ChatterboxMLSupport.hpp"
#include "platform/accelerate/Float16.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

// A cache as the prefill writes it: every element set, so reads touch real pages.
std::unique_ptr<MLMultiArray> filledCache(std::int64_t layers) {
    auto cache = std::make_unique<MLMultiArray>(MLMultiArray::Shape{layers, 2, 16, 1024, 64}, DataType::float16);
    auto* bits = static_cast<std::uint16_t*>(cache->dataPointer());
    std::fill(bits, bits + cache->count(), platform::accelerate::floatToHalf(0.125f));
    return cache;
}

void floatBufferOfCaches(benchmark::State& run) {
    const auto keys = filledCache(run.range(0));
    const auto values = filledCache(run.range(0));
    for (auto _ : run) {
        benchmark::DoNotOptimize(norvox::ChatterboxMLSupport::floatBuffer(*keys));
        benchmark::DoNotOptimize(norvox::ChatterboxMLSupport::floatBuffer(*values));
    }
    run.SetItemsProcessed(run.iterations() * 2 * keys->count());
}
BENCHMARK(floatBufferOfCaches)->ArgName("layers")->Arg(3)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
