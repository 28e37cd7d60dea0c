// Speed of the decoder's row kernels on one thread, on stored rows small enough to stay in the
// processor's caches, so that the kernels' own work is measured and not the memory:
//   BM_RowDot/<set>/<type>/<rows>/<columns>  y = W x for rows of the stored type, with each
//   kernel set the processor runs ("portable", "avx2", "avx512", "avx512vnni"), and rows of
//   q5_1_planar with the sets that multiply them themselves;
//   the shapes are those of one decoder step of the base dimensions: a 256-row part of a
//   512-wide matrix and one head's attention scores over 1500 float16 keys of 64 values.
// Counter "gb_per_s": stored bytes read per second.
#include "platform/whisper/RowKernels.hpp"
#include "platform/whisper/TensorType.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace platform::whisper;

std::size_t rowBytesOf(TensorType type, int columns) {
    return static_cast<std::size_t>(columns) / tensorTypeBlockValues(type) * tensorTypeBlockBytes(type);
}

// Random bytes with small half-precision scales: any bits are values the kernels accept.
std::vector<std::byte> randomRows(TensorType type, int rows, int columns) {
    std::mt19937 random(5);
    std::vector<std::byte> stored(rowBytesOf(type, columns) * static_cast<std::size_t>(rows));
    for (auto& byte : stored)
        byte = static_cast<std::byte>(random() & 0x3B);
    return stored;
}

void BM_RowDot(benchmark::State& state, const RowKernels* kernels) {
    const auto type = static_cast<TensorType>(state.range(0));
    const int rows = static_cast<int>(state.range(1)), columns = static_cast<int>(state.range(2));
    const std::size_t rowBytes = rowBytesOf(type, columns);
    const auto stored = randomRows(type, rows, columns);
    std::vector<float> x(static_cast<std::size_t>(columns), 0.5f), y(static_cast<std::size_t>(rows));
    for (auto _ : state) {
        kernels->dot(type, stored.data(), rowBytes, rows, columns, x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["gb_per_s"] =
        benchmark::Counter(static_cast<double>(stored.size()) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Rows of q5_1_planar times a vector split once beforehand, as the decoder multiplies them.
void BM_RowDotPlanar(benchmark::State& state, const RowKernels* kernels) {
    const int rows = static_cast<int>(state.range(0)), columns = static_cast<int>(state.range(1));
    const std::size_t rowBytes = rowBytesOf(TensorType::q5_1_planar, columns);
    const auto stored = randomRows(TensorType::q5_1_planar, rows, columns);
    const auto count = static_cast<std::size_t>(columns);
    std::vector<float> x(count, 0.5f), y(static_cast<std::size_t>(rows)), scales(count / 32), sums(count / 32);
    std::vector<std::int8_t> digits(RowKernels::splitDigits(count));
    kernels->split(x.data(), count, digits.data(), scales.data(), sums.data());
    for (auto _ : state) {
        kernels->dotPlanar(stored.data(), rowBytes, rows, columns, x.data(), digits.data(), scales.data(), sums.data(),
                           y.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["gb_per_s"] =
        benchmark::Counter(static_cast<double>(stored.size()) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

[[maybe_unused]] const bool registered = [] {
    for (const RowKernels* kernels :
         {&RowKernels::portable(), RowKernels::avx2(), RowKernels::avx512(), RowKernels::avx512Vnni()}) {
        if (kernels == nullptr) continue;
        const std::string prefix = "BM_RowDot/" + std::string(kernels->name) + "/";
        std::vector<TensorType> types{TensorType::f16, TensorType::q5_1, TensorType::q8_0, TensorType::q4_0};
        if (kernels->planarProducts) {
            benchmark::RegisterBenchmark((prefix + "q5_1_planar_split").c_str(), BM_RowDotPlanar, kernels)
                ->Args({256, 512});
        }
        for (const auto type : types) {
            benchmark::RegisterBenchmark((prefix + std::string(tensorTypeName(type))).c_str(), BM_RowDot, kernels)
                ->Args({static_cast<int>(type), 256, 512});
        }
        benchmark::RegisterBenchmark((prefix + "f16_scores").c_str(), BM_RowDot, kernels)
            ->Args({static_cast<int>(TensorType::f16), 1500, 64});
    }
    return true;
}();

} // namespace
