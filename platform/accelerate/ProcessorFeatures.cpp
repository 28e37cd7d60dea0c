/*
 * Finds which vector extensions both the processor and the operating system support, and lets an
 * environment variable narrow the answer. `offered` keeps the full set and `detected` the narrowed
 * one, each computed on first use and then fixed, so a later change of the variable has no effect.
 */
#include "platform/accelerate/ProcessorFeatures.hpp"

#include "platform/core/Environment.hpp"

#include <cstdio>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform::accelerate {
namespace {

#if defined(__x86_64__)
ProcessorFeatures detect() {
    ProcessorFeatures found;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return found;
    constexpr unsigned fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28, f16c = 1u << 29;
    // Tested before xgetbv, which is an invalid instruction unless the system has enabled OSXSAVE.
    if ((c & (osxsave | avx)) != (osxsave | avx)) return found;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 0x06u) != 0x06u) return found; // the SSE and 256-bit AVX state
    found.avx = true;
    found.f16c = (c & f16c) != 0;
    found.fma = (c & fma) != 0;
    // __cpuid_count does not check that the leaf exists, so the highest one is asked for first.
    if (__get_cpuid_max(0, nullptr) < 7) return found;
    __cpuid_count(7, 0, a, b, c, d);
    found.avx2 = (b & (1u << 5)) != 0;
    constexpr unsigned f = 1u << 16, dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;
    // The mask registers and both halves of the 512-bit state as well (XCR0 bits 5 to 7).
    found.avx512 = (low & 0xE0u) == 0xE0u && (b & (f | dq | bw | vl)) == (f | dq | bw | vl);
    // c now holds leaf 7's bits, no longer leaf 1's. Building on found.avx512 carries over its
    // check of the register state.
    found.avx512Vnni = found.avx512 && (c & (1u << 11)) != 0;
    found.avx512Vbmi = found.avx512 && (c & (1u << 1)) != 0;
    return found;
}
#else
ProcessorFeatures detect() { return {}; }
#endif

} // namespace

const ProcessorFeatures& ProcessorFeatures::offered() {
    static const ProcessorFeatures features = detect();
    return features;
}

const ProcessorFeatures& ProcessorFeatures::detected() {
    static const ProcessorFeatures features = [] {
        const auto form = Environment::get(limitVariable);
        return offered().limitedTo(form ? std::optional<std::string_view>(*form) : std::nullopt);
    }();
    return features;
}

// Can only take features away: "avx2" clears the AVX-512 flags but does not set avx2 where the
// processor lacks it.
ProcessorFeatures ProcessorFeatures::limitedTo(std::optional<std::string_view> form) const {
    if (!form || form->empty()) return *this;
    if (*form == "portable") return {};
    if (*form == "avx2") {
        ProcessorFeatures limited = *this;
        limited.avx512 = limited.avx512Vnni = limited.avx512Vbmi = false;
        return limited;
    }
    // The length is passed along because a string_view need not end in a null.
    std::fprintf(stderr,
                 "%s: unknown kernel form \"%.*s\" (known: avx2, portable); every form the processor runs is used\n",
                 limitVariable, static_cast<int>(form->size()), form->data());
    return *this;
}

} // namespace platform::accelerate
