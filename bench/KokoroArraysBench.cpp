// The Kokoro array builders on a [1, 512, 768] hidden state: reading it back as floats and
// copying it into a half-precision array, from a contiguous source (block copy, one bulk
// conversion) and from one whose rows are padded (element by element). The bulk paths should
// cost a small fraction per element of the element-by-element ones: compare the items/s.
#include "Norvox/TTS/Kokoro/KokoroAneArrays.hpp"

#include <benchmark/benchmark.h>
#include <vector>

namespace arrays = norvox::KokoroAneArrays;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t tokens = 512;
constexpr std::int64_t width = 768;
const MLMultiArray::Shape shape{1, tokens, width};

// A float32 source, packed (range 0) or with each row padded by 16 elements (range 1).
struct Source {
    explicit Source(bool padded)
        : rowStride(width + (padded ? 16 : 0)), storage(static_cast<std::size_t>(tokens * rowStride), 0.25f),
          array(storage.data(), shape, DataType::float32, {tokens * rowStride, rowStride, 1}) {}
    std::int64_t rowStride;
    std::vector<float> storage;
    MLMultiArray array;
};

void readFloats(benchmark::State& run) {
    const Source source(run.range(0) != 0);
    for (auto _ : run)
        benchmark::DoNotOptimize(arrays::readFloats(source.array));
    run.SetItemsProcessed(run.iterations() * tokens * width);
}
BENCHMARK(readFloats)->ArgName("padded")->Arg(0)->Arg(1);

void float16FromArray(benchmark::State& run) {
    const Source source(run.range(0) != 0);
    for (auto _ : run)
        benchmark::DoNotOptimize(arrays::float16Array(shape, source.array));
    run.SetItemsProcessed(run.iterations() * tokens * width);
}
BENCHMARK(float16FromArray)->ArgName("padded")->Arg(0)->Arg(1);

} // namespace
