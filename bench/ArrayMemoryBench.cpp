// Costs of the inference-path array memory: aligned allocation against pooled reuse, and the
// block and element-by-element paths of copyData.
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "Norvox/Foundation/MLArray/MLArrayCache.hpp"
#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"

#include <benchmark/benchmark.h>

using norvox::ANEMemoryUtils;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

namespace {

// The recogniser's 15 s window of 16 kHz audio, and a small decoder state.
const MLMultiArray::Shape window{1, 240000};
const MLMultiArray::Shape state{2, 1, 640};

void alignedAllocation(benchmark::State& run) {
    const MLMultiArray::Shape shape = run.range(0) ? window : state;
    for (auto _ : run)
        benchmark::DoNotOptimize(ANEMemoryUtils::createAlignedArray(shape, DataType::float32, true));
}
BENCHMARK(alignedAllocation)->Arg(0)->Arg(1);

void cachedReuse(benchmark::State& run) {
    norvox::MLArrayCache cache;
    cache.prewarm({{window, DataType::float32}});
    for (auto _ : run) {
        auto array = cache.getArray(window, DataType::float32);
        benchmark::DoNotOptimize(array->dataPointer());
        cache.returnArray(std::move(array));
    }
}
BENCHMARK(cachedReuse);

void pooledBuffer(benchmark::State& run) {
    norvox::ANEMemoryOptimizer optimizer;
    for (auto _ : run)
        benchmark::DoNotOptimize(optimizer.getPooledBuffer("audio", window, DataType::float32));
}
BENCHMARK(pooledBuffer);

// Same layouts take the block move; a packed source into an aligned destination goes element by element.
void copyData(benchmark::State& run) {
    const MLMultiArray::Shape shape{1, 80, 3000};
    MLMultiArray source(shape, DataType::float32);
    auto destination = run.range(0) ? std::make_shared<MLMultiArray>(shape, DataType::float32)
                                    : ANEMemoryUtils::createAlignedArray(shape, DataType::float32, false);
    for (auto _ : run) {
        norvox::copyData(*destination, source);
        benchmark::ClobberMemory();
    }
    run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations()) * source.count() * 4);
    run.SetLabel(run.range(0) ? "block" : "elementwise");
}
BENCHMARK(copyData)->Arg(1)->Arg(0);

} // namespace
