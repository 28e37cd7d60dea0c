#pragma once

#include "bench/Measurements.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

// Cost against input length for the text paths (header-only): the same work on 1 KB and on
// 100 KB of text, both timed in every iteration over the same number of bytes (the 1 KB text a
// hundred times). "ns_per_byte_1KB" and "ns_per_byte_100KB" are the times per byte and
// "per_byte_ratio" the second over the first: near 1 for work linear in its input, near 100
// for work that grows with its square. The large text pays for fresh memory that the small
// one, reusing what it freed, does not: on a virtual machine the page faults alone can make
// the ratio 2 to 3 (MALLOC_TOP_PAD_=200000000 MALLOC_TRIM_THRESHOLD_=4000000000 leaves them
// out), and work whose tables outgrow the caches shows more.
namespace bench {

// `stretch` repeated, cut to `bytes` at the last space before.
inline std::string repeatedText(std::string_view stretch, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += stretch;
    text.resize(bytes);
    return text.substr(0, text.rfind(' '));
}

template <typename Work> void linearCost(benchmark::State& state, std::string_view stretch, Work work) {
    constexpr std::size_t smallBytes = 1024;
    constexpr int smallRuns = 100;
    const auto small = repeatedText(stretch, smallBytes);
    const auto large = repeatedText(stretch, smallBytes * smallRuns);
    double smallSeconds = 0;
    double largeSeconds = 0;
    for (auto _ : state) {
        smallSeconds += secondsOf([&] {
            for (int run = 0; run < smallRuns; ++run)
                work(small);
        });
        largeSeconds += secondsOf([&] { work(large); });
    }
    const double smallPerByte = smallSeconds / (static_cast<double>(small.size()) * smallRuns);
    const double largePerByte = largeSeconds / static_cast<double>(large.size());
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["ns_per_byte_1KB"] = smallPerByte / iterations * 1e9;
    state.counters["ns_per_byte_100KB"] = largePerByte / iterations * 1e9;
    state.counters["per_byte_ratio"] = largePerByte / smallPerByte;
}

} // namespace bench
